#pragma once

// Writes JSON text byte for byte as nlohmann's dump(2) writes the same values, piece by piece:
// a configuration can be written while it is being made, without first holding all of it as one
// tree. Texts and nested trees go through nlohmann's own serializer, so escaping and the refusal
// of texts that are not UTF-8 are exactly dump's (it throws nlohmann::json::exception).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::convert {

class JsonTextWriter {
 public:
  // Appends to `text`, which must outlive the writer.
  explicit JsonTextWriter(std::string& text);
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  // Text that is already JSON (punctuation, line breaks, indentation).
  void raw(std::string_view json) { text_.append(json); }
  // `indent` spaces.
  void indentation(unsigned indent);
  // `"key": ` for a key that needs no escaping (the converter's own plain words).
  void plain_key(std::string_view key);
  // `value` as dump(2) writes it when it stands `indent` spaces deep.
  void value(const nlohmann::json& value, unsigned indent);
  void text(std::string_view text);
  void number(std::uint64_t number);
  void number(std::int64_t number);
  void boolean(bool value) { raw(value ? "true" : "false"); }

 private:
  std::string& text_;
  // One string value reused for every text, so that writing a text allocates nothing.
  nlohmann::json scratch_text_;
  nlohmann::detail::serializer<nlohmann::json> serializer_;
};

}  // namespace korvalen::convert
