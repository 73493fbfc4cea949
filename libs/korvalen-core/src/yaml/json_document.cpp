// Text that is JSON, read by the strict JSON reader into the two trees: no YAML parsing, the
// same depth cap and node budget. Strings keep the double-quoted style they were written in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "reader_detail.h"

namespace korvalen::yaml::detail {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text without a leading byte-order mark when it opens a JSON object or array; nothing when
// it cannot be JSON of that kind. YAML allows the mark; the JSON reader does not.
std::optional<std::string_view> json_candidate(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (body[first] != '{' && body[first] != '[')) {
    return std::nullopt;
  }
  return body;
}

// Counts nodes as the YAML reader does (every value, every key) and stops at the first one
// past the budget.
class NodeCounter {
 public:
  explicit NodeCounter(std::size_t budget) : budget_(budget) {}

  // The value that crossed the budget, or nullptr.
  const json::Value* over_budget(const json::Value& value) {
    if (++count_ > budget_) return &value;
    for (const json::Value& item : value.items) {
      if (const json::Value* crossed = over_budget(item)) return crossed;
    }
    for (const json::Member& member : value.members) {
      if (++count_ > budget_) return &member.value;
      if (const json::Value* crossed = over_budget(member.value)) return crossed;
    }
    return nullptr;
  }

 private:
  std::size_t budget_;
  std::size_t count_ = 0;
};

template <typename T>
void release(std::vector<T>& items) {
  std::vector<T>().swap(items);
}

// Moves `value` into the ordered tree, freeing each part of it once it is moved, so that the
// two trees never stand whole side by side.
Node to_node(json::Value& value) {
  switch (value.kind) {
    case json::ValueKind::Null:
      return Node::null();
    case json::ValueKind::Bool:
      return Node::boolean(value.boolean);
    case json::ValueKind::Number:
      switch (value.number_kind) {
        case json::NumberKind::Unsigned:
          return Node::unsigned_integer(value.unsigned_number);
        case json::NumberKind::Negative:
          return Node::integer(value.negative_number);
        case json::NumberKind::Float:
          return Node::floating(value.float_number);
      }
      return Node::floating(value.float_number);
    case json::ValueKind::String:
      return Node::string(std::move(value.string), ScalarStyle::DoubleQuoted);
    case json::ValueKind::Array: {
      std::vector<Node> items;
      items.reserve(value.items.size());
      for (json::Value& item : value.items) items.push_back(to_node(item));
      release(value.items);
      return Node::sequence(std::move(items));
    }
    case json::ValueKind::Object: {
      Mapping members;
      members.reserve(value.members.size());
      for (json::Member& member : value.members) {
        members.emplace_back(Node::string(std::move(member.key), ScalarStyle::DoubleQuoted),
                             to_node(member.value));
      }
      release(value.members);
      return Node::mapping(std::move(members));
    }
  }
  return Node::null();
}

// The document read by the JSON reader and checked against the budget; nothing when the text is
// not JSON, so that the YAML reader reads it (and reports what is wrong in YAML's terms).
std::optional<Result<json::Value, YamlError>> parse_json(std::string_view text,
                                                         const ReadLimits& limits) {
  const auto body = json_candidate(text);
  if (!body) return std::nullopt;
  auto parsed = json::parse(*body, {.max_depth = limits.max_depth});
  if (!parsed) return std::nullopt;
  const json::Value* crossed =
      limits.budget_json ? NodeCounter(limits.max_nodes).over_budget(*parsed) : nullptr;
  if (crossed != nullptr) {
    return Result<json::Value, YamlError>(unexpected(YamlError{
        "document has too many nodes (more than " + std::to_string(limits.max_nodes) + ")",
        crossed->begin.line, crossed->begin.column}));
  }
  return Result<json::Value, YamlError>(std::move(parsed).value());
}

}  // namespace

std::optional<Result<Node, YamlError>> read_json_document(std::string_view text,
                                                          const ReadLimits& limits) {
  auto parsed = parse_json(text, limits);
  if (!parsed) return std::nullopt;
  if (!*parsed) return Result<Node, YamlError>(unexpected(std::move(*parsed).error()));
  return Result<Node, YamlError>(to_node(**parsed));
}

std::optional<Result<nlohmann::json, YamlError>> read_json_sorted(std::string_view text,
                                                                  const ReadLimits& limits) {
  auto parsed = parse_json(text, limits);
  if (!parsed) return std::nullopt;
  if (!*parsed) return Result<nlohmann::json, YamlError>(unexpected(std::move(*parsed).error()));
  return Result<nlohmann::json, YamlError>(json::to_nlohmann(std::move(**parsed)));
}

}  // namespace korvalen::yaml::detail
