#pragma once

// Pieces shared by the URL parser and the host parser.

#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/url/url.h"

namespace korvalen::url::detail {

// The percent-encode sets of the URL Standard, each a superset of the one before it.
enum class EncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
  FormUrlencoded,
};

// Appends `c` as UTF-8, each byte percent-encoded when `c` is in `set`.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set);

// Appends the scalar value `c` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// UTF-8 decoding as the Encoding Standard does it: each maximal ill-formed subsequence becomes
// one U+FFFD. No byte order mark is removed.
std::u32string decode_utf8(std::string_view bytes);

// `bytes` with the same replacement, as UTF-8 again.
std::string replace_invalid_utf8(std::string_view bytes);

struct Host {
  std::string serialized;
  HostKind kind = HostKind::Empty;
};

// The host parser; `input` is UTF-8. `is_opaque` for the hosts of non-special schemes.
Result<Host, UrlError> parse_host(std::string_view input, bool is_opaque);

}  // namespace korvalen::url::detail
