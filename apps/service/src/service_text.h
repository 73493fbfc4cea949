#pragma once

// Small text helpers shared by the service's parts: the system's error text, and the ASCII-only
// case folding and trimming that the HTTP and YAML rules ask for (never locale-dependent).

#include <string>
#include <string_view>

#include "korvalen/platform/io_error.h"

namespace korvalen::service {

// "{system message} (os error {code})".
inline std::string os_error(int code) { return platform::IoError::from_errno(code).to_string(); }

inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Without the spaces and tabs around it (HTTP's optional white space).
inline std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace korvalen::service
