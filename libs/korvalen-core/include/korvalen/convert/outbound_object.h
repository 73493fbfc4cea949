#pragma once

// A JSON object that the converter makes by the thousand (one per proxy) and mostly only
// writes. Its members stay in ascending key order as they are set, the order a sorted
// nlohmann::json object has, and texts from the proxy records are borrowed instead of copied;
// to_json gives the same object as a tree where one is wanted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/convert/json_text_writer.h"

namespace korvalen::convert {

class OutboundObject {
 public:
  // A borrowed text (std::string_view) must outlive the object. Signed and unsigned numbers stay
  // apart, as they do in nlohmann::json.
  using Value = std::variant<bool, std::int64_t, std::uint64_t, std::string_view, std::string,
                             nlohmann::json, std::unique_ptr<OutboundObject>>;

  // Sets `key` (a literal: the object keeps the view), replacing an earlier value.
  void set(std::string_view key, Value value);

  // The values are moved into the tree.
  nlohmann::json to_json() &&;
  // As dump(2) writes to_json() when it stands `indent` spaces deep.
  void write(JsonTextWriter& out, unsigned indent) const;

 private:
  std::vector<std::pair<std::string_view, Value>> members_;
};

}  // namespace korvalen::convert
