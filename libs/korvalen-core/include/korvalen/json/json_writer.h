#pragma once

// Writes JSON text into one growing buffer, in one of the two layouts the store uses:
// pretty (a member or element per line, two spaces per level, ": " after keys, empty
// containers as {} and [], no final line feed) or compact (no whitespace at all).
// Strings escape only the quotation mark, the backslash and control characters; everything
// else, "/" and non-ASCII included, is written as it is. The output is deterministic.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvalen::json {

enum class Layout { Pretty, Compact };

class JsonWriter {
 public:
  explicit JsonWriter(Layout layout);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts an object member; its value follows with one of the value calls.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);
  void null();

  // Room for `bytes` of text in all, so that a text of about that size is not copied as it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The text written so far; the writer is empty afterwards.
  std::string take();

 private:
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void new_line();

  struct Level {
    bool has_members = false;
  };

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Writes `texts` as an array of strings.
void write_string_array(JsonWriter& writer, const std::vector<std::string>& texts);

// Writes `items` as an array, each element with `write_one(writer, item)`.
template <typename T, typename WriteOne>
void write_array(JsonWriter& writer, const std::vector<T>& items, WriteOne&& write_one) {
  writer.begin_array();
  for (const T& item : items) write_one(writer, item);
  writer.end_array();
}

// `write(writer, record)` in the compact layout, as one text.
template <typename T, typename Write>
std::string to_compact(const T& record, Write&& write) {
  JsonWriter writer(Layout::Compact);
  write(writer, record);
  return writer.take();
}

// Appends `text` as a JSON string literal, quotes included; bytes that are not UTF-8 become
// U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace korvalen::json
