/*
 * Percent-encodes characters for the different parts of a URL and turns raw bytes into well-formed
 * UTF-8. Encoding works on code points: a set decides whether a character is escaped, and an
 * escaped one is written as the escapes of all its UTF-8 bytes. Decoding replaces malformed input
 * by U+FFFD instead of failing, so repairing a text is just decoding it and encoding it again.
 */
#include <cstddef>
#include <cstdint>

#include "url_internal.h"

namespace korvalen::url::detail {

namespace {

// True means the character must be escaped. '/' is in Userinfo and the sets above it but not in
// Path, so a path keeps its slashes.
bool in_set(char32_t c, EncodeSet set) {
  // Controls, DEL and non-ASCII characters are in all sets. What remains is printable ASCII, which
  // lets append_percent_encoded narrow an unescaped character to one char.
  if (c < 0x20 || c > 0x7E) return true;
  // Each set adds its characters to the one above it, so the cases fall through.
  switch (set) {
    case EncodeSet::FormUrlencoded:
      if (c == '!' || c == '\'' || c == '(' || c == ')' || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::Component:
      if (c == '$' || c == '%' || c == '&' || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::Userinfo:
      // The range from '[' to '^' takes in the backslash and ']' as well.
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
          c == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::Path:
      if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
      [[fallthrough]];
    case EncodeSet::Query:
      // The chain of growing sets ends here; the cases below stand alone. SpecialQuery adds the
      // apostrophe, while Fragment lets '#' through and adds the backtick.
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::C0Control:
      return false;
  }
  return false;
}

}  // namespace

// Expects a code point up to 0x10FFFF that is no surrogate, which is what decode_utf8 yields.
// U+20AC takes the three-byte form: E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// '%' itself is in Component and FormUrlencoded alone. With the other sets existing escapes pass
// through unchanged; with those two "%41" becomes "%2541".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (const char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int needed = 0;
  int seen = 0;
  // The range allowed for the next byte. Some lead bytes narrow it for the byte right after them:
  // E0 and F0 to refuse overlong forms, ED to refuse surrogates, F4 to refuse values above
  // 0x10FFFF.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b < 0x80) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 upwards cannot start a
        // sequence; each gives one U+FFFD.
        out.push_back(0xFFFD);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte that broke the sequence may start the next one.
      code_point = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out.push_back(0xFFFD);
      // Reads the byte again as a possible start. The lead byte came before it, so `i` is at least
      // 1, and `needed` is now 0, so the byte is not put back twice. E2 82 41 gives U+FFFD and
      // 'A'.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(code_point);
      code_point = 0;
      needed = seen = 0;
    }
  }
  // A sequence cut off by the end of the input gives one U+FFFD, however many of its bytes were
  // there.
  if (needed != 0) out.push_back(0xFFFD);
  return out;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char32_t c : decode_utf8(bytes)) append_utf8(out, c);
  return out;
}

}  // namespace korvalen::url::detail
