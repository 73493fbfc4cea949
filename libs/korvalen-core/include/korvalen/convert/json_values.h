#pragma once

// Small JSON helpers that every step of the conversion uses for its messages and outputs.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::convert {

// Compact JSON text: no white space, keys in ascending order, texts in double quotes. Bytes that
// are not UTF-8 are shown as U+FFFD, so that a message can always be made.
std::string json_text(const nlohmann::json& value);

// The kind word used in messages: "null", "bool", "number", "string", "array" or "object"
// (the same words in both languages).
std::string_view json_kind_name(const nlohmann::json& value);

// The value of `key` in an object, or nullptr when `object` lacks it or is not an object.
const nlohmann::json* find_key(const nlohmann::json& object, std::string_view key);

// An integer (signed or unsigned) equal to zero.
bool is_integer_zero(const nlohmann::json& value);

}  // namespace korvalen::convert
