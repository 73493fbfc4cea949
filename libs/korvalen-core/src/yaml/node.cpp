/*
 * Implements the tree's node as a kind tag over shared storage: a string, a sequence, a mapping,
 * an owned pointer to a tagged value, or 64 raw bits that carry both integers and doubles. The
 * factories start from a null node, build the storage and only then set the kind, which is what
 * later decides how that storage is read, copied and destroyed. Copies and moves all pass through
 * one template. The value accessors, lookup and insertion first step through tags to the value
 * beneath, while equality and the tag accessors look at the node itself.
 */
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "korvalen/yaml/yaml.h"

namespace korvalen::yaml {
namespace {

// The same bits mean different numbers by the flag: all ones is -1 when signed and
// 18446744073709551615 when unsigned, so the sign cannot be told from the bits alone.
bool is_negative_int(bool is_unsigned, std::uint64_t bits) {
  return !is_unsigned && static_cast<std::int64_t>(bits) < 0;
}

// NaN equals NaN so that a tree compares equal to itself and to its written and re-read form;
// zeros of different sign differ because the writer keeps the sign.
bool same_float(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// The accessors return references, so a mismatch needs an object that outlives the call; one
// shared constant serves all nodes.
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

// Holds a Node by value, which is why a node can only point to it. Exactly one node owns each
// Tagged: copying a node clones it, moving hands it over.
struct Node::Tagged {
  std::string tag;
  Node value;
};

Node::Node(const Node& other) : int_bits_(0) { construct_from(other); }

Node::Node(Node&& other) noexcept : int_bits_(0) { construct_from(std::move(other)); }

// Both assignments take `other` whole before letting this node's storage go: `other` may lie
// inside it (a node given its own tagged value, item or member).
Node& Node::operator=(const Node& other) {
  // The copy is made in a temporary first, so if it throws, this node still has its old value.
  if (this != &other) *this = Node(other);
  return *this;
}

Node& Node::operator=(Node&& other) noexcept {
  if (this == &other) return *this;
  Node taken(std::move(other));
  destroy();
  construct_from(std::move(taken));
  return *this;
}

// Ends the life of whichever member the kind names, then leaves a null node, so a second call
// finds nothing to free. The style and the flags stay as they were, since construct_from
// overwrites them.
void Node::destroy_storage() noexcept {
  switch (kind_) {
    case NodeKind::String:
      text_.~basic_string();
      break;
    case NodeKind::Sequence:
      items_.~vector();
      break;
    case NodeKind::Mapping:
      members_.~vector();
      break;
    case NodeKind::Tagged:
      delete tagged_;
      break;
    default:
      break;
  }
  kind_ = NodeKind::Null;
  int_bits_ = 0;
}

// Begins this node's storage as a copy of `other`'s (Source is const Node&) or by taking it over
// (Node). The kind is set only once the storage is whole, so a failed copy leaves a null node.
template <typename Source>
void Node::construct_from_source(Source&& other) {
  constexpr bool kTakes = !std::is_reference_v<Source>;
  switch (other.kind_) {
    case NodeKind::String:
      new (&text_) std::string(std::forward<Source>(other).text_);
      break;
    case NodeKind::Sequence:
      new (&items_) std::vector<Node>(std::forward<Source>(other).items_);
      break;
    case NodeKind::Mapping:
      new (&members_) Mapping(std::forward<Source>(other).members_);
      break;
    case NodeKind::Tagged:
      // A move takes the pointer itself, so until the source is reset below, both nodes refer to
      // one Tagged and both would delete it. A copy clones the whole chain of tags.
      tagged_ = kTakes ? other.tagged_ : new Tagged(*other.tagged_);
      break;
    default:
      int_bits_ = other.int_bits_;
      break;
  }
  // A moved-from string, sequence or mapping keeps its kind and a live, moved-from container,
  // which its own destructor still has to end.
  kind_ = other.kind_;
  style_ = other.style_;
  bool_ = other.bool_;
  unsigned_ = other.unsigned_;
  // Tagged parts that changed hands leave a null node behind.
  if constexpr (kTakes) {
    if (kind_ == NodeKind::Tagged) {
      other.kind_ = NodeKind::Null;
      other.int_bits_ = 0;
    }
  }
}

void Node::construct_from(const Node& other) { construct_from_source<const Node&>(other); }

void Node::construct_from(Node&& other) noexcept { construct_from_source<Node>(std::move(other)); }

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
  // The cast keeps the two's complement pattern, and as_int casts it back: -1 is stored as 64 one
  // bits.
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
  // Placement new starts the string's life in storage that so far held only plain bits, so nothing
  // has to be destroyed first.
  new (&node.text_) std::string(std::move(value));
  node.kind_ = NodeKind::String;
  node.style_ = style;
  return node;
}

Node Node::sequence(std::vector<Node> items) {
  Node node;
  new (&node.items_) std::vector<Node>(std::move(items));
  node.kind_ = NodeKind::Sequence;
  return node;
}

Node Node::mapping(Mapping members) {
  Node node;
  new (&node.members_) Mapping(std::move(members));
  node.kind_ = NodeKind::Mapping;
  return node;
}

Node Node::tagged(std::string tag, Node value) {
  Node node;
  // If this throws, the node is still null and its destructor has no pointer to delete.
  node.tagged_ = new Tagged{std::move(tag), std::move(value)};
  node.kind_ = NodeKind::Tagged;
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
  // Clamps rather than wraps: unsigned 9223372036854775808 gives 9223372036854775807.
  if (value.unsigned_ && value.int_bits_ > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value.int_bits_);
}

std::uint64_t Node::as_uint() const {
  const Node& value = untagged();
  assert(value.kind_ == NodeKind::Int);
  // A negative number clamps to 0, so -5 does not come out as a huge unsigned value.
  if (is_negative_int(value.unsigned_, value.int_bits_)) return 0;
  return value.int_bits_;
}

double Node::as_float() const {
  const Node& value = untagged();
  // Integers are accepted too, converted by their signedness; beyond 2^53 the result may be
  // rounded.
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

// Unlike the mutable overload, this one asserts nothing: a loop over a node of another kind simply
// runs zero times.
const std::vector<Node>& Node::items() const {
  const Node& value = untagged();
  return value.kind_ == NodeKind::Sequence ? value.items_ : empty_items();
}

std::vector<Node>& Node::items() {
  Node& value = untagged();
  assert(value.kind_ == NodeKind::Sequence);
  if (value.kind_ == NodeKind::Sequence) return value.items_;
  // Not a sequence: what is added goes nowhere, and the node stays as it is.
  thread_local std::vector<Node> discarded;
  // Drops whatever an earlier mismatched call on this thread left behind.
  discarded.clear();
  return discarded;
}

const Mapping& Node::members() const {
  const Node& value = untagged();
  return value.kind_ == NodeKind::Mapping ? value.members_ : empty_members();
}

Mapping& Node::members() {
  Node& value = untagged();
  assert(value.kind_ == NodeKind::Mapping);
  if (value.kind_ == NodeKind::Mapping) return value.members_;
  thread_local Mapping discarded;
  discarded.clear();
  return discarded;
}

// Gives only the outermost tag; inner ones are reached through tagged_value, which peels one layer
// at a time.
const std::string& Node::tag() const {
  return kind_ == NodeKind::Tagged ? tagged_->tag : empty_text();
}

const Node& Node::tagged_value() const {
  assert(kind_ == NodeKind::Tagged);
  return kind_ == NodeKind::Tagged ? tagged_->value : *this;
}

Node& Node::tagged_value() {
  assert(kind_ == NodeKind::Tagged);
  return kind_ == NodeKind::Tagged ? tagged_->value : *this;
}

const Node& Node::untagged() const {
  const Node* node = this;
  while (node->kind_ == NodeKind::Tagged) node = &node->tagged_->value;
  return *node;
}

Node& Node::untagged() {
  Node* node = this;
  while (node->kind_ == NodeKind::Tagged) node = &node->tagged_->value;
  return *node;
}

// A linear scan in which the first match wins if a key repeats. Only string keys match, tagged or
// not: an integer key 1 is not found by "1". The pointer holds only until the mapping's vector
// reallocates or the entry goes.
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

// An existing key keeps its position and its key node, and only the value changes; a new key goes
// to the end. A null under a tag becomes a mapping with the tag still around it.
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

// Scalar style is ignored, but tags and the order of mapping entries count: {a: 1, b: 2} differs
// from {b: 2, a: 1}. Integer 1 and float 1.0 differ by kind.
bool Node::operator==(const Node& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case NodeKind::Null:
      return true;
    case NodeKind::Bool:
      return bool_ == other.bool_;
    // The sign test separates signed -1 from unsigned 18446744073709551615, whose bits match.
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
      return tagged_->tag == other.tagged_->tag && tagged_->value == other.tagged_->value;
  }
  return false;
}

}  // namespace korvalen::yaml
