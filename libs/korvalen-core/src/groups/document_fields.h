#pragma once

// Lookups in the sorted tree that never throw: an absent key, or a key looked up in something
// that is not a mapping, reads as null.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::groups::detail {

inline const nlohmann::json& field(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json null_value;
  if (!value.is_object()) return null_value;
  const auto found = value.find(std::string(key));
  return found == value.end() ? null_value : *found;
}

inline bool text_equals(const nlohmann::json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Whether `list` is a sequence holding a mapping whose `key` is the text `text`.
inline bool lists_entry_named(const nlohmann::json& list, std::string_view key,
                              std::string_view text) {
  if (!list.is_array()) return false;
  for (const nlohmann::json& entry : list) {
    if (entry.is_object() && text_equals(field(entry, key), text)) return true;
  }
  return false;
}

}  // namespace korvalen::groups::detail
