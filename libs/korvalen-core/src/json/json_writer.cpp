#include "korvalen/json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "korvalen/text/utf8.h"

namespace korvalen::json {

JsonWriter::JsonWriter(Layout layout) : layout_(layout) { out_.reserve(128); }

void JsonWriter::new_line() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

// Places the separator and indentation that come before a value (or a key, in an object).
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
  if (layout_ == Layout::Pretty) new_line();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back({});
}

void JsonWriter::close(char bracket) {
  const bool had_members = levels_.back().has_members;
  levels_.pop_back();
  if (had_members && layout_ == Layout::Pretty) new_line();
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  if (layout_ == Layout::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

std::string JsonWriter::take() {
  std::string result = std::move(out_);
  out_.clear();
  levels_.clear();
  after_key_ = false;
  return result;
}

void write_string_array(JsonWriter& writer, const std::vector<std::string>& texts) {
  writer.begin_array();
  for (const std::string& text : texts) writer.string(text);
  writer.end_array();
}

namespace {

// Bytes that cannot stand in a JSON string as they are: the controls, '"' and '\\'.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Appends valid UTF-8 `text` as a string literal.
void append_utf8_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for a long text at once, growing geometrically so many short texts stay linear.
  const std::size_t needed = out.size() + text.size() + 2;
  if (needed > out.capacity()) out.reserve(std::max(needed, out.capacity() * 2));
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run_start));
  out.push_back('"');
}

}  // namespace

// JSON text is UTF-8, and every reader of ours refuses anything else: bytes that are not UTF-8
// (a Linux file name, a system message in an 8-bit locale) are written as U+FFFD instead, so
// that a store or state file never holds what its next load would refuse.
void append_json_string(std::string& out, std::string_view text) {
  if (text::is_valid_utf8(text)) {
    append_utf8_string(out, text);
  } else {
    append_utf8_string(out, text::to_utf8_lossy(text));
  }
}

}  // namespace korvalen::json
