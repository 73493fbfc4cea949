#pragma once

// Reading the fields of a sing-box configuration's objects (inbounds, outbounds, rules), shared
// by the runtime settings' parts. Each answers "absent" for a value of another JSON type.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvalen::render::singbox_fields {

using Json = nlohmann::json;

// Whether `object` holds the string `value` at `key`.
inline bool has_string(const Json& object, const char* key, std::string_view value) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == value;
}

inline const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A non-empty string at `key`: an inbound's or outbound's tag, a route's final outbound.
inline const std::string* tag_of(const Json& object, const char* key = "tag") {
  const Json* tag = member(object, key);
  if (tag == nullptr || !tag->is_string() || tag->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &tag->get_ref<const std::string&>();
}

}  // namespace korvalen::render::singbox_fields
