#pragma once

// Reading members of a sing-box configuration that has passed the schema (singbox_schema.h):
// what is absent, null or of another shape reads as empty.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvalen::test_engine::singbox {

// The member `key` of `object`, or null.
inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

// A list member, or an empty list.
inline const nlohmann::json& list_of(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const nlohmann::json& found = member(object, key);
  return found.is_array() ? found : kEmpty;
}

inline std::string text_of(const nlohmann::json& object, const char* key,
                           std::string fallback = "") {
  const nlohmann::json& found = member(object, key);
  return found.is_string() ? found.get<std::string>() : fallback;
}

// A text or a list of texts (the engine's "listable" fields).
inline std::vector<std::string> texts_of(const nlohmann::json& object, const char* key) {
  const nlohmann::json& found = member(object, key);
  if (found.is_string()) return {found.get<std::string>()};
  std::vector<std::string> texts;
  for (const nlohmann::json& item : found.is_array() ? found : nlohmann::json::array()) {
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace korvalen::test_engine::singbox
