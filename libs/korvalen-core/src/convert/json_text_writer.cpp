/*
 * Appends pieces of pretty-printed JSON directly to a caller's string, which must outlive the
 * writer; commas, braces and line breaks between pieces are left to the caller.
 */
#include "korvalen/convert/json_text_writer.h"

#include <array>
#include <charconv>

namespace korvalen::convert {

JsonTextWriter::JsonTextWriter(std::string& text)
    : text_(text),
      scratch_text_(std::string()),
      serializer_(nlohmann::detail::output_adapter<char, std::string>(text), ' ') {}

void JsonTextWriter::indentation(unsigned indent) { text_.append(indent, ' '); }

// The key is written without escaping, so it must hold no quotes, backslashes or control
// characters.
void JsonTextWriter::plain_key(std::string_view key) {
  text_ += '"';
  text_ += key;
  text_ += "\": ";
}

void JsonTextWriter::value(const nlohmann::json& value, unsigned indent) {
  // Nested lines start at indent plus 2 spaces; the first line gets no indentation.
  serializer_.dump(value, /*pretty_print=*/true, /*ensure_ascii=*/false, 2, indent);
}

void JsonTextWriter::text(std::string_view text) {
  // Reuses one JSON string, and with it its buffer, for each call.
  scratch_text_.get_ref<std::string&>().assign(text);
  value(scratch_text_, 0);
}

void JsonTextWriter::number(std::uint64_t number) {
  // A 64-bit number needs at most 20 characters, so the conversion cannot run out of room.
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  text_.append(digits.data(), written.ptr);
}

void JsonTextWriter::number(std::int64_t number) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  text_.append(digits.data(), written.ptr);
}

}  // namespace korvalen::convert
