#pragma once

// Shared helpers of the record reader and writer tests: read a record from JSON text the way the
// store reader does (repeated keys reach the record reader), and build record texts that differ
// from a valid one in a single member.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/json_writer.h"

namespace korvalen::store::test {

inline Result<json::Value, json::JsonError> parse_keeping_duplicates(std::string_view text) {
  json::ReadOptions options;
  options.keep_duplicate_keys = true;
  return json::parse(text, options);
}

// Parses `text` and reads it with `reader`; a text that is not JSON gives the parser's error.
template <typename Reader>
auto read_text(std::string_view text, Reader&& reader)
    -> decltype(reader(std::declval<json::Value&>())) {
  auto parsed = parse_keeping_duplicates(text);
  if (!parsed) return unexpected(parsed.error());
  return reader(*parsed);
}

// The message of the read error without its position, or "(read)" when the text reads.
template <typename Reader>
std::string read_error(std::string_view text, Reader&& reader) {
  auto result = read_text(text, reader);
  if (result) return "(read)";
  return result.error().message;
}

// The record that `text` reads as; a failed read fails the test and gives a default record.
template <typename Reader>
auto read_ok(std::string_view text, Reader&& reader)
    -> std::decay_t<decltype(*reader(std::declval<json::Value&>()))> {
  auto result = read_text(text, reader);
  if (!result) {
    ADD_FAILURE() << "unexpected read error: " << result.error().to_string() << "\n  in " << text;
    return {};
  }
  return std::move(result).value();
}

// `write(writer)` inside an object that this opens and closes, as one text.
template <typename Write>
std::string write_in_object(json::Layout layout, Write&& write) {
  json::JsonWriter writer(layout);
  writer.begin_object();
  write(writer);
  writer.end_object();
  return writer.take();
}

// `text` without the whitespace between tokens; strings are kept as they are.
inline std::string strip_layout(std::string_view text) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

// An object text built from members whose values are JSON texts, so that a test can state one
// valid record and derive the variants it needs from it.
class ObjectText {
 public:
  ObjectText(std::initializer_list<std::pair<std::string, std::string>> members)
      : members_(members) {}

  // Without the member `key`.
  ObjectText without(std::string_view key) const {
    ObjectText copy = *this;
    std::erase_if(copy.members_, [&](const auto& member) { return member.first == key; });
    return copy;
  }

  // With `key` holding `value`: replaced in place when present, appended otherwise.
  ObjectText with(std::string_view key, std::string value) const {
    ObjectText copy = *this;
    for (auto& member : copy.members_) {
      if (member.first == key) {
        member.second = std::move(value);
        return copy;
      }
    }
    copy.members_.emplace_back(std::string(key), std::move(value));
    return copy;
  }

  // With one more member at the end, also when the key is already there.
  ObjectText plus(std::string_view key, std::string value) const {
    ObjectText copy = *this;
    copy.members_.emplace_back(std::string(key), std::move(value));
    return copy;
  }

  // The values alone, in member order, as a JSON array.
  std::string array() const {
    std::string out = "[";
    for (const auto& member : members_) {
      if (out.size() > 1) out += ',';
      out += member.second;
    }
    return out + "]";
  }

  std::string text() const {
    std::string out = "{";
    for (const auto& member : members_) {
      if (out.size() > 1) out += ',';
      json::append_json_string(out, member.first);
      out += ':';
      out += member.second;
    }
    return out + "}";
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// One input and the message its read must fail with (without position).
struct ErrorCase {
  std::string input;
  std::string message;
};

template <typename Reader>
void expect_errors(const std::vector<ErrorCase>& cases, Reader&& reader) {
  for (const ErrorCase& error_case : cases) {
    EXPECT_EQ(read_error(error_case.input, reader), error_case.message)
        << "  input: " << error_case.input;
  }
}

}  // namespace korvalen::store::test
