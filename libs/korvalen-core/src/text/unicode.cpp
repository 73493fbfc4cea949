#include "korvalen/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "korvalen/text/utf8.h"

namespace korvalen::text {

namespace {

// ICU counts in int32_t; longer texts are left as they are rather than cut.
bool fits_icu(std::string_view text) { return text.size() <= INT32_MAX / 2; }

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  if (!fits_icu(text)) return text;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());

  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // Malformed bytes (c < 0) are no white space and end the trim.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    // The last character starts at most three continuation bytes before the end; malformed
    // bytes there end the trim like malformed bytes at the front.
    std::int32_t start = end - 1;
    while (start > begin && end - start < 4 && U8_IS_TRAIL(bytes[start])) --start;
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
    if (c < 0 || next != end || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  if (!fits_icu(text)) return {text};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t word = -1;  // where the current run began
  for (std::int32_t at = 0; at < length;) {
    std::int32_t next = at;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word >= 0) {
      words.push_back(
          text.substr(static_cast<std::size_t>(word), static_cast<std::size_t>(at - word)));
      word = -1;
    } else if (!space && word < 0) {
      word = at;
    }
    at = next;
  }
  if (word >= 0) words.push_back(text.substr(static_cast<std::size_t>(word)));
  return words;
}

std::string to_lower_unicode(std::string_view text) {
  if (text.empty() || !fits_icu(text) || !is_valid_utf8(text)) return std::string(text);

  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, text.data(), static_cast<std::int32_t>(text.size()),
                &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::vector<UChar> utf16(static_cast<std::size_t>(utf16_length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<std::int32_t>(utf16.size()), &utf16_length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);

  // The root locale "": the Turkish and Lithuanian rules must not depend on the user's locale.
  status = U_ZERO_ERROR;
  std::int32_t lower_length = u_strToLower(nullptr, 0, utf16.data(), utf16_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::vector<UChar> lower(static_cast<std::size_t>(lower_length) + 1);
  status = U_ZERO_ERROR;
  lower_length = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), utf16.data(),
                              utf16_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  std::int32_t utf8_length = 0;
  u_strToUTF8(nullptr, 0, &utf8_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::string result(static_cast<std::size_t>(utf8_length), '\0');
  status = U_ZERO_ERROR;
  // One byte more than needed, so that ICU has room for its terminating NUL and says nothing.
  result.resize(result.size() + 1);
  u_strToUTF8(result.data(), static_cast<std::int32_t>(result.size()), &utf8_length, lower.data(),
              lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  result.resize(static_cast<std::size_t>(utf8_length));
  return result;
}

std::string to_lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace korvalen::text
