/*
 * Walks a parsed `Value` tree recursively and builds the matching nlohmann::json tree, finishing
 * the children before their parent is returned. Both public overloads run the same template, and
 * the constness of the argument alone decides between copying and moving, so recursion goes as
 * deep as the input is nested.
 */
#include "korvalen/json/json_to_nlohmann.h"

#include <type_traits>
#include <utility>
#include <vector>

namespace korvalen::json {

namespace {

// `Source` is `const Value&` or `Value&`; with the latter, texts are moved rather than copied and
// each array and object is freed once converted, so the two trees never stand whole side by side.
template <typename Source>
nlohmann::json convert(Source& value) {
  constexpr bool kMove = !std::is_const_v<Source>;
  switch (value.kind) {
    case ValueKind::Null:
      return nlohmann::json(nullptr);
    case ValueKind::Bool:
      return nlohmann::json(value.boolean);
    case ValueKind::Number:
      switch (value.number_kind) {
        case NumberKind::Unsigned:
          return nlohmann::json(value.unsigned_number);
        case NumberKind::Negative:
          return nlohmann::json(value.negative_number);
        case NumberKind::Float:
          return nlohmann::json(value.float_number);
      }
      return nlohmann::json(value.float_number);
    case ValueKind::String:
      if constexpr (kMove) {
        return nlohmann::json(std::move(value.string));
      } else {
        return nlohmann::json(value.string);
      }
    case ValueKind::Array: {
      nlohmann::json array = nlohmann::json::array();
      auto& items = array.get_ref<nlohmann::json::array_t&>();
      items.reserve(value.items.size());
      for (auto& item : value.items) items.push_back(convert(item));
      // Swapping with an empty temporary gives the buffer back at once; clear() would keep its
      // capacity.
      if constexpr (kMove) std::vector<Value>().swap(value.items);
      return array;
    }
    case ValueKind::Object: {
      nlohmann::json object = nlohmann::json::object();
      // A repeated key keeps its last value: {"a":1,"a":2} becomes {"a":2}. The default nlohmann
      // object sorts its keys, so source order is lost.
      for (auto& member : value.members) {
        if constexpr (kMove) {
          object[std::move(member.key)] = convert(member.value);
        } else {
          object[member.key] = convert(member.value);
        }
      }
      if constexpr (kMove) std::vector<Member>().swap(value.members);
      return object;
    }
  }
  return nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_nlohmann(const Value& value) { return convert(value); }

// The named parameter is a non-const lvalue, so convert deduces `Value` and takes the moving
// branches, hollowing out the caller's tree.
nlohmann::json to_nlohmann(Value&& value) { return convert(value); }

}  // namespace korvalen::json
