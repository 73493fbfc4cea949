#pragma once

// Redaction of texts that may carry secrets before they reach a notice, a status line or an
// export. An http(s) URL keeps its host, port and path, which say what was fetched (a public
// download address stays readable), and loses what carries a credential: its user info
// ("[redacted]@"), every query value, its fragment, and each path segment that looks like a token
// (a UUID, a long run of mixed letters and digits, or the segment after one named token, key,
// secret, password or auth), each "[redacted]". Any other URL becomes "[redacted URL]", a bearer
// token "Bearer [redacted]", and the value after token, secret, password, passwd, authorization
// or api key "[redacted]". The result keeps at most 8000 characters.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvalen::desktop {

inline constexpr std::size_t kRedactedTextLimit = 8000;

// Pure and thread-safe; the patterns are compiled once per process.
std::string redact_secrets(std::string_view text);

// `text` cut to its first `limit` characters (Unicode scalar values).
std::string truncate_chars(std::string text, std::size_t limit);

}  // namespace korvalen::desktop
