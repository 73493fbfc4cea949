// The sorted tree: the ordered tree as nlohmann::json, whose objects keep their keys in
// ascending byte order.
//
// A scalar key becomes the text the writer gives the scalar: 1 -> "1", true -> "true",
// null -> "null", 1.5 -> "1.5", .inf -> ".inf"; strings stay as they are. Two keys of one
// mapping that become the same text (1 and "1") are refused, like any duplicate key, rather
// than one of them being dropped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "reader_detail.h"
#include "yaml_detail.h"

namespace korvalen::yaml {
namespace {

// Converts the ordered tree to nlohmann::json and back, and offers readers that go from text to
// the sorted form. convert and check_form apply the same depth and key rules, one building the
// json and the other only checking; both get key text from key_text, so they agree on what counts
// as a duplicate. The readers try the direct paths first and fall back to read_yaml followed by
// convert. In the other direction, write_yaml measures the json with json_depth before
// convert_back recurses into it. Errors made here carry line and column 0.
YamlError sorted_error(std::string message) { return YamlError{std::move(message), 0, 0}; }

Result<void, YamlError> check_depth(std::size_t depth) {
  if (depth <= detail::kMaxTreeDepth) return {};
  return unexpected(sorted_error("nesting too deep (more than " +
                                 std::to_string(detail::kMaxTreeDepth) + " levels)"));
}

// Tags on a key are ignored, so two keys that differ only in their tag give the same text and
// count as duplicates.
Result<std::string, YamlError> key_text(const Node& key) {
  const Node& value = key.untagged();
  if (value.kind() == NodeKind::Sequence || value.kind() == NodeKind::Mapping) {
    return unexpected(sorted_error("a mapping key must be a scalar, not a " +
                                   std::string(value.is_sequence() ? "sequence" : "mapping")));
  }
  return detail::scalar_text(value);
}

// `Source` is `const Node` or `Node`; with the latter, each collection is freed once converted,
// so that the two trees never stand whole side by side.
template <typename Source>
Result<nlohmann::json, YamlError> convert(Source& node, std::size_t depth) {
  constexpr bool kMove = !std::is_const_v<Source>;
  Source& value = node.untagged();
  switch (value.kind()) {
    case NodeKind::Null:
      return nlohmann::json(nullptr);
    case NodeKind::Bool:
      return nlohmann::json(value.as_bool());
    case NodeKind::Int:
      // Only negative integers are stored signed; 5 becomes number_unsigned however the node holds
      // it. non_string_value in the reader makes the same choice, so both ways of reading give the
      // same json types.
      if (!value.is_unsigned() && value.as_int() < 0) return nlohmann::json(value.as_int());
      return nlohmann::json(value.as_uint());
    case NodeKind::Float:
      return nlohmann::json(value.as_float());
    case NodeKind::String:
      return nlohmann::json(value.as_string());
    case NodeKind::Sequence: {
      // The root is at depth 1 and only collections are checked, so 1000 nested sequences pass and
      // the next one is refused.
      KV_TRY_VOID(check_depth(depth));
      nlohmann::json array = nlohmann::json::array();
      array.get_ref<nlohmann::json::array_t&>().reserve(value.items().size());
      for (auto& item : value.items()) array.push_back(KV_TRY(convert(item, depth + 1)));
      // Swapping with an empty vector releases the storage, which clear() would keep. If a later
      // sibling fails to convert, the source tree is left with its finished collections already
      // emptied.
      if constexpr (kMove) std::vector<Node>().swap(value.items());
      return array;
    }
    case NodeKind::Mapping: {
      KV_TRY_VOID(check_depth(depth));
      nlohmann::json object = nlohmann::json::object();
      for (auto& [key, member] : value.members()) {
        std::string text = KV_TRY(key_text(key));
        nlohmann::json converted = KV_TRY(convert(member, depth + 1));
        // emplace leaves the object unchanged when the text is already there, and its flag is the
        // duplicate check. The message is built from `key`, since `text` has been moved from.
        if (!object.emplace(std::move(text), std::move(converted)).second) {
          return unexpected(sorted_error("duplicate key `" + detail::describe_key(key) + "`"));
        }
      }
      if constexpr (kMove) Mapping().swap(value.members());
      return object;
    }
    case NodeKind::Tagged:
      break;  // untagged() never stops at a tag
  }
  return nlohmann::json(nullptr);
}

// Recurses once per nesting level and has no depth check of its own; write_yaml makes that check
// before calling in.
Node convert_back(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return Node::boolean(value.get<bool>());
    // Unsigned and signed numbers are kept apart because 18446744073709551615 does not fit in an
    // int64_t.
    case Type::number_unsigned:
      return Node::unsigned_integer(value.get<std::uint64_t>());
    case Type::number_integer:
      return Node::integer(value.get<std::int64_t>());
    case Type::number_float:
      return Node::floating(value.get<double>());
    case Type::string:
      return Node::string(value.get<std::string>());
    case Type::array: {
      std::vector<Node> items;
      items.reserve(value.size());
      for (const nlohmann::json& item : value) items.push_back(convert_back(item));
      return Node::sequence(std::move(items));
    }
    case Type::object: {
      Mapping members;
      members.reserve(value.size());
      // Members arrive in ascending key order and every key becomes a string node, so a round trip
      // through the sorted tree restores neither the first order nor a key's type: the integer key
      // 1 returns as the string "1".
      for (const auto& [key, member] : value.items()) {
        members.emplace_back(Node::string(key), convert_back(member));
      }
      return Node::mapping(std::move(members));
    }
    case Type::binary: {
      // No YAML form of its own: the bytes as a sequence of integers.
      std::vector<Node> bytes;
      for (std::uint8_t byte : value.get_binary()) bytes.push_back(Node::unsigned_integer(byte));
      return Node::sequence(std::move(bytes));
    }
    case Type::null:
    case Type::discarded:
      break;
  }
  return Node::null();
}

// Must refuse the same trees as convert. With several problems in one tree the two may report
// different ones, because here a repeated key is found before its member is entered, while convert
// enters the member first.
Result<void, YamlError> check_form(const Node& node, std::size_t depth) {
  const Node& value = node.untagged();
  if (value.is_sequence()) {
    KV_TRY_VOID(check_depth(depth));
    for (const Node& item : value.items()) KV_TRY_VOID(check_form(item, depth + 1));
    return {};
  }
  if (!value.is_mapping()) return {};
  KV_TRY_VOID(check_depth(depth));
  const Mapping& members = value.members();
  std::unordered_set<std::string> keys;
  // A single member cannot repeat a key, so the set stays unused; key_text still runs to refuse a
  // collection as key.
  if (members.size() > 1) keys.reserve(members.size());
  for (const auto& [key, member] : members) {
    std::string text = KV_TRY(key_text(key));
    if (members.size() > 1 && !keys.insert(std::move(text)).second) {
      return unexpected(sorted_error("duplicate key `" + detail::describe_key(key) + "`"));
    }
    KV_TRY_VOID(check_form(member, depth + 1));
  }
  return {};
}

// Nesting of a JSON value, found without recursion, so that a tree too deep for the writer is
// refused before anything recurses into it.
std::size_t json_depth(const nlohmann::json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    // Counts as check_depth does: a scalar root gives 0, {} gives 1 and [[1]] gives 2.
    deepest = std::max(deepest, depth + 1);
    for (const nlohmann::json& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

Result<nlohmann::json, YamlError> to_sorted(const Node& node) {
  const Node& source = node;
  return convert(source, 1);
}

// `node` is an lvalue here, so Source is deduced as Node and the caller's tree is emptied along
// the way; the const overload leaves its tree untouched.
Result<nlohmann::json, YamlError> to_sorted(Node&& node) { return convert(node, 1); }

Result<void, YamlError> check_sorted_form(const Node& node) { return check_form(node, 1); }

Node from_sorted(const nlohmann::json& value) { return convert_back(value); }

Result<nlohmann::json, YamlError> read_yaml_sorted(std::string_view text,
                                                   const ReadLimits& limits) {
  // A JSON result is final, errors included. read_plain_sorted instead returns nothing for
  // whatever it does not handle, such as tags, anchors or a syntax error, and read_yaml then reads
  // the text again and supplies any error.
  if (auto json = detail::read_json_sorted(text, limits)) return std::move(*json);
  if (auto plain = detail::read_plain_sorted(text, limits)) return std::move(*plain);
  Node node = KV_TRY(read_yaml(text, limits));
  return convert(node, 1);
}

// The flag is true only when the plain reading succeeded with `take` in use; a mapping entry that
// was taken then stands as null in its sequence. The plain reading can give up after `take` has
// already received entries; the tree returned with false holds those entries too.
Result<TakenReading, YamlError> read_yaml_sorted_taking(std::string_view text,
                                                        const ReadLimits& limits,
                                                        RootEntryTaker& take) {
  if (auto json = detail::read_json_sorted(text, limits)) {
    return TakenReading{KV_TRY(std::move(*json)), false};
  }
  if (auto plain = detail::read_plain_sorted(text, limits, &take)) {
    return TakenReading{std::move(*plain), true};
  }
  Node node = KV_TRY(read_yaml(text, limits));
  return TakenReading{KV_TRY(convert(node, 1)), false};
}

Result<std::string, YamlError> write_yaml(const nlohmann::json& value) {
  // Has to come before from_sorted, which would otherwise recurse to whatever depth the json has.
  KV_TRY_VOID(check_depth(json_depth(value)));
  return write_yaml(from_sorted(value));
}

}  // namespace korvalen::yaml
