// The builder behind the reader: turns a parser's events into the ordered tree, expanding
// aliases and "<<" merge keys under the node budget and the depth cap.
//
// Aliases stay cheap until the end: an anchored node is stored once, and the tree holds a small
// placeholder for it wherever it was defined or named by an alias. Only when the whole document
// has been read, and so is known to fit the budget, are the placeholders replaced (a node is
// moved to its last use and copied to the others). An alias bomb therefore fails at the alias
// that crosses the budget, having allocated next to nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "reader_detail.h"
#include "yaml_detail.h"

namespace korvalen::yaml::detail {
namespace {

// ---------------------------------------------------------------------------------------------
// Placeholders for anchored nodes: a Tagged node whose tag no input can carry (read tags are
// percent-encoded printable ASCII) around the anchor's index.

constexpr std::string_view kPlaceholderTag =
    "\x01"
    "anchor";

Node make_placeholder(std::size_t index) {
  return Node::tagged(std::string(kPlaceholderTag), Node::unsigned_integer(index));
}

std::optional<std::size_t> placeholder_index(const Node& node) {
  if (node.kind() != NodeKind::Tagged || node.tag() != kPlaceholderTag) return std::nullopt;
  return static_cast<std::size_t>(node.tagged_value().as_uint());
}

// ---------------------------------------------------------------------------------------------
// Key identity: equal keys (by Node::operator==) and only they give equal texts, so a hash set
// of them finds duplicates in one pass.

void append_identity(const Node& node, std::string& out) {
  switch (node.kind()) {
    case NodeKind::Null:
      out += 'n';
      return;
    case NodeKind::Bool:
      out += node.as_bool() ? 't' : 'f';
      return;
    case NodeKind::Int:
      out += 'i';
      out += !node.is_unsigned() && node.as_int() < 0 ? std::to_string(node.as_int())
                                                      : std::to_string(node.as_uint());
      out += ';';
      return;
    case NodeKind::Float:
      out += 'd';
      out += detail::format_float(node.as_float());
      out += ';';
      return;
    case NodeKind::String:
      out += 's';
      out += std::to_string(node.as_string().size());
      out += ':';
      out += node.as_string();
      return;
    case NodeKind::Sequence:
      out += '[';
      for (const Node& item : node.items()) append_identity(item, out);
      out += ']';
      return;
    case NodeKind::Mapping:
      out += '{';
      for (const auto& [key, value] : node.members()) {
        append_identity(key, out);
        append_identity(value, out);
      }
      out += '}';
      return;
    case NodeKind::Tagged:
      out += '!';
      out += std::to_string(node.tag().size());
      out += ':';
      out += node.tag();
      append_identity(node.tagged_value(), out);
      return;
  }
}

std::string key_identity(const Node& key) {
  std::string identity;
  append_identity(key, identity);
  return identity;
}

// Up to this many keys, a mapping finds a duplicate key by comparing it with each earlier one,
// which costs less than hashing a text made for every key.
constexpr std::size_t kKeysComparedInTurn = 16;

// ---------------------------------------------------------------------------------------------
// The builder

// A finished node on its way into its parent.
struct Value {
  Node node;
  std::size_t count = 1;   // nodes of its expanded form
  std::size_t height = 0;  // collection levels of its expanded form
  Position position;
  bool has_placeholders = false;
  bool is_merge_key = false;
};

// An open sequence or mapping.
struct Frame {
  bool is_mapping = false;
  bool in_merge_value = false;
  std::string tag;  // kept on a Tagged node around the collection; empty for none
  std::string anchor;
  Position position;
  std::size_t count = 1;
  std::size_t child_height = 0;
  bool has_placeholders = false;
  std::vector<Node> items;
  Mapping members;
  std::optional<Node> pending_key;
  bool awaiting_merge_value = false;
  // The identities of the explicit keys, kept only once the mapping has grown past
  // kKeysComparedInTurn; a smaller one compares a new key with each earlier one.
  std::unordered_set<std::string> key_identities;
  // "<<": its value, and where its members go among the explicit ones. Explicit keys win
  // wherever they stand, so the members are merged only when the mapping closes.
  bool has_merge = false;
  std::size_t merge_position = 0;
  Node merge_value;
  Position merge_position_in_text;

  bool awaiting_key() const { return is_mapping && !pending_key && !awaiting_merge_value; }

  // Made ready for a new collection, keeping the capacity of `items` and `members`.
  void reset() {
    is_mapping = false;
    in_merge_value = false;
    tag.clear();
    anchor.clear();
    position = {};
    count = 1;
    child_height = 0;
    has_placeholders = false;
    items.clear();
    members.clear();
    pending_key.reset();
    awaiting_merge_value = false;
    if (!key_identities.empty()) std::unordered_set<std::string>().swap(key_identities);
    has_merge = false;
    merge_position = 0;
    merge_value = Node();
    merge_position_in_text = {};
  }
};

struct Anchor {
  Node node;  // as read: it may hold placeholders of earlier anchors
  std::size_t count = 0;
  std::size_t height = 0;
};

struct Measure {
  std::size_t count = 0;
  std::size_t height = 0;
  bool has_placeholders = false;
};

}  // namespace

class DocumentBuilder::Impl {
 public:
  explicit Impl(const ReadLimits& limits) : limits_(limits) {}

  Result<void, YamlError> scalar(std::string text, ScalarStyle style, const Tag& tag,
                                 std::string_view anchor_name, Position at) {
    // yaml.v3 takes a plain "<<" as the merge key, untagged or tagged !!merge.
    const bool is_merge_key =
        style == ScalarStyle::Plain && text == "<<" &&
        (tag.kind == TagKind::None || (tag.kind == TagKind::Other && tag.text == "!!merge")) &&
        open_ != 0 && top().awaiting_key();
    if (!is_merge_key) KV_TRY_VOID(count_nodes(1, at));
    auto node = scalar_node(std::move(text), style, tag);
    if (!node) return unexpected(error_at(std::move(node).error(), at));
    Value value{std::move(*node), 1, 0, at, false, is_merge_key};
    if (!anchor_name.empty()) anchor(value, std::string(anchor_name));
    return deliver(std::move(value));
  }

  Result<void, YamlError> alias(std::string_view alias_name, Position at) {
    const std::string name(alias_name);
    const auto found = anchor_indexes_.find(name);
    if (found == anchor_indexes_.end()) {
      const auto open_end = frames_.begin() + static_cast<std::ptrdiff_t>(open_);
      const bool inside_itself = std::any_of(frames_.begin(), open_end,
                                             [&](const Frame& f) { return f.anchor == name; });
      return unexpected(error_at(
          "alias *" + name +
              (inside_itself ? " refers to a node that contains it" : " has no anchor before it"),
          at));
    }
    const std::size_t index = found->second;
    const Anchor& target = anchors_[index];
    // A merge value leaves the tree; the depth of what it brings is checked as it is merged.
    if (!in_merge_value() && open_ + target.height > limits_.max_depth) {
      return unexpected(error_at(too_deep_message(" after expanding aliases"), at));
    }
    KV_TRY_VOID(count_nodes(target.count, at));
    return deliver(Value{make_placeholder(index), target.count, target.height, at, true, false});
  }

  Result<void, YamlError> collection_start(bool is_mapping, const Tag& tag,
                                           std::string_view anchor_name, Position at) {
    if (open_ + 1 > limits_.max_depth) {
      return unexpected(error_at(too_deep_message(""), at));
    }
    KV_TRY_VOID(count_nodes(1, at));
    KV_TRY_VOID(check_collection_tag(tag, is_mapping, at));
    const bool in_merge = in_merge_value();
    if (open_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[open_++];
    frame.reset();
    frame.is_mapping = is_mapping;
    frame.in_merge_value = in_merge;
    if (tag.kind == TagKind::Other) frame.tag = tag.text;
    frame.anchor = std::string(anchor_name);
    frame.position = at;
    return {};
  }

  Result<void, YamlError> collection_end() {
    Frame& frame = top();
    if (frame.has_merge) KV_TRY_VOID(merge(frame));
    --open_;
    // The collection gets storage of its exact size; the frame keeps its own for the next
    // collection opened at this depth.
    Node node = frame.is_mapping
                    ? Node::mapping(Mapping(std::make_move_iterator(frame.members.begin()),
                                            std::make_move_iterator(frame.members.end())))
                    : Node::sequence(std::vector<Node>(std::make_move_iterator(frame.items.begin()),
                                                       std::make_move_iterator(frame.items.end())));
    frame.members.clear();
    frame.items.clear();
    if (!frame.tag.empty()) node = Node::tagged(std::move(frame.tag), std::move(node));
    Value value{std::move(node),        frame.count, frame.child_height + 1, frame.position,
                frame.has_placeholders, false};
    if (!frame.anchor.empty()) anchor(value, frame.anchor);
    return deliver(std::move(value));
  }

  // The document's root with every alias expanded; null for a stream without a document.
  Node finish() {
    if (!root_) return Node::null();
    Node root = std::move(root_->node);
    if (anchors_.empty()) return root;
    references_.assign(anchors_.size(), 0);
    seen_.assign(anchors_.size(), false);
    expanded_.assign(anchors_.size(), false);
    count_references(root);
    expand(root);
    return root;
  }

 private:
  std::string too_deep_message(std::string_view after) const {
    return "nesting too deep (more than " + std::to_string(limits_.max_depth) + " levels" +
           std::string(after) + ")";
  }

  // Whether the next node is, or lies inside, the value of a "<<" key: that value leaves no
  // node in the tree (the members it brings are counted as they are merged), and its own
  // nodes are bounded by the text or are placeholders.
  bool in_merge_value() const {
    return open_ != 0 && (top().in_merge_value || top().awaiting_merge_value);
  }

  Result<void, YamlError> count_nodes(std::size_t count, Position at) {
    if (in_merge_value()) return {};
    node_count_ += count;
    if (node_count_ <= limits_.max_nodes) return {};
    return unexpected(error_at("document has too many nodes (more than " +
                                   std::to_string(limits_.max_nodes) +
                                   " after expanding aliases and merges)",
                               at));
  }

  static Result<void, YamlError> check_collection_tag(const Tag& tag, bool is_mapping,
                                                      Position at) {
    switch (tag.kind) {
      case TagKind::None:
      case TagKind::Other:
        return {};
      case TagKind::Seq:
        if (!is_mapping) return {};
        break;
      case TagKind::Map:
        if (is_mapping) return {};
        break;
      default:
        break;
    }
    return unexpected(error_at("tag " + std::string(core_tag_name(tag.kind)) +
                                   " does not apply to a " + (is_mapping ? "mapping" : "sequence"),
                               at));
  }

  // Registers `value` under `name`. Outside key position the value itself becomes a
  // placeholder; a key stays whole, since keys are compared as they are read.
  void anchor(Value& value, const std::string& name) {
    const std::size_t index = anchors_.size();
    const bool becomes_key = open_ != 0 && top().awaiting_key();
    if (becomes_key) {
      anchors_.push_back(Anchor{value.node, value.count, value.height});
    } else {
      anchors_.push_back(Anchor{std::move(value.node), value.count, value.height});
      value.node = make_placeholder(index);
      value.has_placeholders = true;
    }
    anchor_indexes_[name] = index;
  }

  Result<void, YamlError> deliver(Value value) {
    if (open_ == 0) {
      root_ = std::move(value);
      return {};
    }
    Frame& frame = top();
    if (!frame.is_mapping) {
      frame.items.push_back(std::move(value.node));
      absorb(frame, value.count, value.height, value.has_placeholders);
      return {};
    }
    if (frame.awaiting_key()) return accept_key(frame, std::move(value));
    if (frame.awaiting_merge_value) return accept_merge(frame, std::move(value));
    frame.members.emplace_back(std::move(*frame.pending_key), std::move(value.node));
    frame.pending_key.reset();
    absorb(frame, value.count, value.height, value.has_placeholders);
    return {};
  }

  static void absorb(Frame& frame, std::size_t count, std::size_t height, bool placeholders) {
    frame.count += count;
    frame.child_height = std::max(frame.child_height, height);
    frame.has_placeholders = frame.has_placeholders || placeholders;
  }

  Result<void, YamlError> accept_key(Frame& frame, Value value) {
    if (value.is_merge_key) {
      if (frame.has_merge) return unexpected(error_at("duplicate key `<<`", value.position));
      frame.has_merge = true;
      frame.awaiting_merge_value = true;
      frame.merge_position = frame.members.size();
      frame.merge_position_in_text = value.position;
      return {};
    }
    if (value.has_placeholders) {
      value.node = materialize(value.node);
      value.has_placeholders = false;
    }
    if (!is_new_key(frame, value.node)) {
      return unexpected(
          error_at("duplicate key `" + detail::describe_key(value.node) + "`", value.position));
    }
    frame.pending_key = std::move(value.node);
    absorb(frame, value.count, value.height, false);
    return {};
  }

  // Whether `key` differs from every explicit key of the mapping so far (which all stand in
  // its members: a key is accepted only once the value of the one before it was).
  static bool is_new_key(Frame& frame, const Node& key) {
    if (frame.members.size() < kKeysComparedInTurn) {
      return std::none_of(frame.members.begin(), frame.members.end(),
                          [&key](const auto& member) { return member.first == key; });
    }
    if (frame.key_identities.empty()) fill_key_identities(frame);
    return frame.key_identities.insert(key_identity(key)).second;
  }

  static void fill_key_identities(Frame& frame) {
    frame.key_identities.reserve(frame.members.size() * 2);
    for (const auto& member : frame.members) frame.key_identities.insert(key_identity(member.first));
  }

  const Node& resolve(const Node& node) const {
    const Node* current = &node;
    while (const auto index = placeholder_index(*current)) current = &anchors_[*index].node;
    return *current;
  }

  static Unexpected<YamlError> invalid_merge(Position at) {
    return unexpected(
        error_at("invalid merge: `<<` takes a mapping or a sequence of mappings", at));
  }

  // The mappings a "<<" value names, in order, or nothing when it is not a mapping or a
  // sequence of mappings.
  std::optional<std::vector<const Node*>> merge_sources(const Node& merge_value) const {
    const Node& value = resolve(merge_value);
    if (value.kind() == NodeKind::Mapping) return std::vector<const Node*>{&value};
    if (value.kind() != NodeKind::Sequence) return std::nullopt;
    std::vector<const Node*> sources;
    for (const Node& item : value.items()) {
      const Node& source = resolve(item);
      if (source.kind() != NodeKind::Mapping) return std::nullopt;
      sources.push_back(&source);
    }
    return sources;
  }

  Result<void, YamlError> accept_merge(Frame& frame, Value value) {
    frame.awaiting_merge_value = false;
    if (value.position.line != 0) frame.merge_position_in_text = value.position;
    if (!merge_sources(value.node)) return invalid_merge(frame.merge_position_in_text);
    frame.merge_value = std::move(value.node);
    return {};
  }

  // Puts the members of the merged mappings where "<<" stood, leaving out keys that the
  // mapping has itself or that an earlier merged mapping brought.
  Result<void, YamlError> merge(Frame& frame) {
    if (frame.key_identities.empty()) fill_key_identities(frame);
    const std::vector<const Node*> sources = *merge_sources(frame.merge_value);
    std::unordered_set<std::string> merged_identities;
    Mapping merged;
    for (const Node* source : sources) {
      for (const auto& [key, value] : source->members()) {
        std::string identity = key_identity(key);
        if (frame.key_identities.contains(identity) ||
            !merged_identities.insert(std::move(identity)).second) {
          continue;
        }
        KV_TRY_VOID(check_merged_member(frame, key, value));
        merged.emplace_back(key, value);
      }
    }
    Mapping members;
    members.reserve(frame.members.size() + merged.size());
    const auto split = frame.members.begin() + static_cast<std::ptrdiff_t>(frame.merge_position);
    std::move(frame.members.begin(), split, std::back_inserter(members));
    std::move(merged.begin(), merged.end(), std::back_inserter(members));
    std::move(split, frame.members.end(), std::back_inserter(members));
    frame.members = std::move(members);
    return {};
  }

  // Counts a merged member against the budget and the depth cap before it is copied.
  Result<void, YamlError> check_merged_member(Frame& frame, const Node& key, const Node& value) {
    const Measure key_measure = measure(key);
    const Measure value_measure = measure(value);
    const std::size_t height = std::max(key_measure.height, value_measure.height);
    if (open_ + height > limits_.max_depth) {
      return unexpected(
          error_at(too_deep_message(" after expanding merges"), frame.merge_position_in_text));
    }
    const std::size_t count = key_measure.count + value_measure.count;
    KV_TRY_VOID(count_nodes(count, frame.merge_position_in_text));
    absorb(frame, count, height, value_measure.has_placeholders);
    return {};
  }

  Measure measure(const Node& node) const {
    if (const auto index = placeholder_index(node)) {
      return {anchors_[*index].count, anchors_[*index].height, true};
    }
    switch (node.kind()) {
      case NodeKind::Tagged:
        return measure(node.tagged_value());
      case NodeKind::Sequence: {
        Measure total{1, 1, false};
        for (const Node& item : node.items()) add_child(total, measure(item));
        return total;
      }
      case NodeKind::Mapping: {
        Measure total{1, 1, false};
        for (const auto& [key, value] : node.members()) {
          add_child(total, measure(key));
          add_child(total, measure(value));
        }
        return total;
      }
      default:
        return {1, 0, false};
    }
  }

  static void add_child(Measure& parent, const Measure& child) {
    parent.count += child.count;
    parent.height = std::max(parent.height, child.height + 1);
    parent.has_placeholders = parent.has_placeholders || child.has_placeholders;
  }

  // A copy of `node` with its placeholders replaced by copies of what they stand for; used for
  // keys, which must be whole to be compared.
  Node materialize(const Node& node) const {
    Node copy = node;
    replace_by_copies(copy);
    return copy;
  }

  void replace_by_copies(Node& node) const {
    if (const auto index = placeholder_index(node)) {
      node = materialize(anchors_[*index].node);
      return;
    }
    for_each_child(node, [this](Node& child) { replace_by_copies(child); });
  }

  template <typename Visit>
  static void for_each_child(Node& node, Visit&& visit) {
    switch (node.kind()) {
      case NodeKind::Tagged:
        visit(node.tagged_value());
        return;
      case NodeKind::Sequence:
        for (Node& item : node.items()) visit(item);
        return;
      case NodeKind::Mapping:
        for (auto& [key, value] : node.members()) {
          visit(key);
          visit(value);
        }
        return;
      default:
        return;
    }
  }

  // How many placeholders of each anchor the finished tree holds, counting those inside
  // anchors that are themselves reached once.
  void count_references(Node& node) {
    if (const auto index = placeholder_index(node)) {
      ++references_[*index];
      if (!seen_[*index]) {
        seen_[*index] = true;
        count_references(anchors_[*index].node);
      }
      return;
    }
    for_each_child(node, [this](Node& child) { count_references(child); });
  }

  void expand(Node& node) {
    if (const auto index = placeholder_index(node)) {
      Anchor& target = anchors_[*index];
      if (!expanded_[*index]) {
        expanded_[*index] = true;
        expand(target.node);
      }
      if (--references_[*index] == 0) {
        node = std::move(target.node);
      } else {
        node = target.node;
      }
      return;
    }
    for_each_child(node, [this](Node& child) { expand(child); });
  }

  const ReadLimits& limits_;
  Frame& top() { return frames_[open_ - 1]; }
  const Frame& top() const { return frames_[open_ - 1]; }

  // The open collections are frames_[0, open_); the frames beyond are kept for reuse.
  std::vector<Frame> frames_;
  std::size_t open_ = 0;
  std::vector<Anchor> anchors_;
  std::unordered_map<std::string, std::size_t> anchor_indexes_;
  std::size_t node_count_ = 0;
  std::optional<Value> root_;
  std::vector<std::size_t> references_;
  std::vector<bool> seen_;
  std::vector<bool> expanded_;
};

DocumentBuilder::DocumentBuilder(const ReadLimits& limits)
    : impl_(std::make_unique<Impl>(limits)) {}

DocumentBuilder::~DocumentBuilder() = default;

Result<void, YamlError> DocumentBuilder::scalar(std::string text, ScalarStyle style, const Tag& tag,
                                                std::string_view anchor, Position at) {
  return impl_->scalar(std::move(text), style, tag, anchor, at);
}

Result<void, YamlError> DocumentBuilder::alias(std::string_view name, Position at) {
  return impl_->alias(name, at);
}

Result<void, YamlError> DocumentBuilder::collection_start(bool is_mapping, const Tag& tag,
                                                          std::string_view anchor, Position at) {
  return impl_->collection_start(is_mapping, tag, anchor, at);
}

Result<void, YamlError> DocumentBuilder::collection_end() { return impl_->collection_end(); }

Node DocumentBuilder::finish() { return impl_->finish(); }

}  // namespace korvalen::yaml::detail
