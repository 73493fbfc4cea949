#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "korvalen/yaml/yaml.h"

namespace korvalen::yaml {
namespace {

bool is_negative_int(bool is_unsigned, std::uint64_t bits) {
  return !is_unsigned && static_cast<std::int64_t>(bits) < 0;
}

// NaN equals NaN so that a tree compares equal to itself and to its written and re-read form;
// zeros of different sign differ because the writer keeps the sign.
bool same_float(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

const std::vector<Node>& empty_items() {
  static const std::vector<Node> empty;
  return empty;
}

const Mapping& empty_members() {
  static const Mapping empty;
  return empty;
}

const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::string YamlError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Node Node::null() { return Node(); }

Node Node::boolean(bool value) {
  Node node;
  node.kind_ = NodeKind::Bool;
  node.bool_ = value;
  return node;
}

Node Node::integer(std::int64_t value) {
  Node node;
  node.kind_ = NodeKind::Int;
  node.int_bits_ = static_cast<std::uint64_t>(value);
  return node;
}

Node Node::unsigned_integer(std::uint64_t value) {
  Node node;
  node.kind_ = NodeKind::Int;
  node.unsigned_ = true;
  node.int_bits_ = value;
  return node;
}

Node Node::floating(double value) {
  Node node;
  node.kind_ = NodeKind::Float;
  node.int_bits_ = std::bit_cast<std::uint64_t>(value);
  return node;
}

Node Node::string(std::string value, ScalarStyle style) {
  Node node;
  node.kind_ = NodeKind::String;
  node.text_ = std::move(value);
  node.style_ = style;
  return node;
}

Node Node::sequence(std::vector<Node> items) {
  Node node;
  node.kind_ = NodeKind::Sequence;
  node.items_ = std::move(items);
  return node;
}

Node Node::mapping(Mapping members) {
  Node node;
  node.kind_ = NodeKind::Mapping;
  node.members_ = std::move(members);
  return node;
}

Node Node::tagged(std::string tag, Node value) {
  Node node;
  node.kind_ = NodeKind::Tagged;
  node.text_ = std::move(tag);
  node.items_.push_back(std::move(value));
  return node;
}

// The accessors look through tags: a tagged value counts as the value it tags.

bool Node::as_bool() const {
  const Node& value = untagged();
  assert(value.kind_ == NodeKind::Bool);
  return value.bool_;
}

bool Node::is_unsigned() const {
  const Node& value = untagged();
  return value.kind_ == NodeKind::Int && value.unsigned_;
}

std::int64_t Node::as_int() const {
  const Node& value = untagged();
  assert(value.kind_ == NodeKind::Int);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.unsigned_ && value.int_bits_ > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value.int_bits_);
}

std::uint64_t Node::as_uint() const {
  const Node& value = untagged();
  assert(value.kind_ == NodeKind::Int);
  if (is_negative_int(value.unsigned_, value.int_bits_)) return 0;
  return value.int_bits_;
}

double Node::as_float() const {
  const Node& value = untagged();
  if (value.kind_ == NodeKind::Int) {
    return value.unsigned_ ? static_cast<double>(value.int_bits_)
                           : static_cast<double>(static_cast<std::int64_t>(value.int_bits_));
  }
  assert(value.kind_ == NodeKind::Float);
  return std::bit_cast<double>(value.int_bits_);
}

const std::string& Node::as_string() const {
  const Node& value = untagged();
  assert(value.kind_ == NodeKind::String);
  return value.kind_ == NodeKind::String ? value.text_ : empty_text();
}

ScalarStyle Node::style() const { return untagged().style_; }

const std::vector<Node>& Node::items() const {
  const Node& value = untagged();
  return value.kind_ == NodeKind::Sequence ? value.items_ : empty_items();
}

std::vector<Node>& Node::items() {
  Node& value = untagged();
  assert(value.kind_ == NodeKind::Sequence);
  return value.items_;
}

const Mapping& Node::members() const {
  const Node& value = untagged();
  return value.kind_ == NodeKind::Mapping ? value.members_ : empty_members();
}

Mapping& Node::members() {
  Node& value = untagged();
  assert(value.kind_ == NodeKind::Mapping);
  return value.members_;
}

const std::string& Node::tag() const { return kind_ == NodeKind::Tagged ? text_ : empty_text(); }

const Node& Node::tagged_value() const {
  assert(kind_ == NodeKind::Tagged);
  return kind_ == NodeKind::Tagged ? items_.front() : *this;
}

Node& Node::tagged_value() {
  assert(kind_ == NodeKind::Tagged);
  return kind_ == NodeKind::Tagged ? items_.front() : *this;
}

const Node& Node::untagged() const {
  const Node* node = this;
  while (node->kind_ == NodeKind::Tagged) node = &node->items_.front();
  return *node;
}

Node& Node::untagged() {
  Node* node = this;
  while (node->kind_ == NodeKind::Tagged) node = &node->items_.front();
  return *node;
}

const Node* Node::find(std::string_view key) const {
  for (const auto& [member_key, member_value] : members()) {
    const Node& name = member_key.untagged();
    if (name.kind_ == NodeKind::String && name.text_ == key) return &member_value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

void Node::set(std::string_view key, Node value) {
  Node& target = untagged();
  assert(target.kind_ == NodeKind::Mapping || target.kind_ == NodeKind::Null);
  if (target.kind_ != NodeKind::Mapping) target = Node::mapping();
  if (Node* existing = target.find(key)) {
    *existing = std::move(value);
    return;
  }
  target.members_.emplace_back(Node::string(std::string(key)), std::move(value));
}

bool Node::operator==(const Node& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case NodeKind::Null:
      return true;
    case NodeKind::Bool:
      return bool_ == other.bool_;
    case NodeKind::Int:
      // Equal numbers are equal whether or not they were written with a sign.
      return is_negative_int(unsigned_, int_bits_) ==
                 is_negative_int(other.unsigned_, other.int_bits_) &&
             int_bits_ == other.int_bits_;
    case NodeKind::Float:
      return same_float(std::bit_cast<double>(int_bits_), std::bit_cast<double>(other.int_bits_));
    case NodeKind::String:
      return text_ == other.text_;
    case NodeKind::Sequence:
      return items_ == other.items_;
    case NodeKind::Mapping:
      return members_ == other.members_;
    case NodeKind::Tagged:
      return text_ == other.text_ && items_ == other.items_;
  }
  return false;
}

}  // namespace korvalen::yaml
