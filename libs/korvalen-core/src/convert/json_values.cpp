/*
 * Small helpers for reading loosely typed JSON values and showing them in messages.
 */
#include "korvalen/convert/json_values.h"

namespace korvalen::convert {

// Compact, on one line. Invalid UTF-8 is replaced instead of throwing, so building an error
// message cannot itself fail on bad input text.
std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view json_kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
  }
  return "null";
}

// Null means a missing key or a value that is not an object; a key set to JSON null still gives a
// pointer.
const nlohmann::json* find_key(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool is_integer_zero(const nlohmann::json& value) {
  // Tested first because is_number_integer is also true for unsigned values. Floats are not
  // accepted, so 0.0 gives false.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  return false;
}

}  // namespace korvalen::convert
