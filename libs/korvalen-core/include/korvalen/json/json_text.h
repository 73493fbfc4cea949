#pragma once

// nlohmann trees as compact JSON text, for events, replies, requests and logs. Their texts may
// come from the system or the engine: a byte that is not UTF-8 is written as U+FFFD, where
// nlohmann's default dump would throw.

#include <string>

#include <nlohmann/json.hpp>

namespace korvalen::json {

inline std::string dump_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline std::string dump_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvalen::json
