#pragma once

// Redaction of texts that may carry secrets before they reach a notice, a status line or an
// export: an http(s) URL without credentials keeps only its origin ("{origin}/[redacted]"),
// any other URL becomes "[redacted URL]", a bearer token "Bearer [redacted]", and the value
// after token, secret, password, passwd, authorization or api key "[redacted]". The result
// keeps at most 8000 characters.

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
