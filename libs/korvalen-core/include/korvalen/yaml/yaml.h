#pragma once

// YAML documents in two trees:
// - the ordered tree (yaml::Node): mappings keep their keys in the order read or added, values
//   may carry tags, scalars remember their style; used where a document is written back with
//   its key order;
// - the sorted tree (nlohmann::json): objects keep their keys in ascending byte order; used
//   where a document is treated as plain data.
// Reading takes what gopkg.in/yaml.v3 (the library mihomo reads its configuration with) takes
// and resolves plain scalars as it does (012 is 10, 1_000 is 1000), expands aliases and "<<"
// merge keys under a node budget and a depth cap, and accepts exactly one document (or, as
// configurations are read, takes the first document as yaml.v3's Unmarshal does). Text that
// is JSON is read by the strict JSON reader into the same trees. The writer emits block style
// and quotes every string that yaml.v3 or a YAML 1.1 or 1.2 reader would take for something
// else, so what it writes reads back with the same types.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::yaml {

struct YamlError {
  std::string message;
  std::uint32_t line = 0;    // 1-based; 0 when no place in the input applies
  std::uint32_t column = 0;  // 1-based
  // The message, followed by " at line {} column {}" when the place is known.
  std::string to_string() const;
  bool operator==(const YamlError&) const = default;
};

struct ReadLimits {
  // Nodes in the tree after aliases and merges are expanded: an alias bomb fails instead of
  // taking gigabytes.
  std::size_t max_nodes = 5'000'000;
  // Nesting of sequences and mappings, in the text and after expansion.
  std::size_t max_depth = 128;
  // Whether text that is JSON counts against max_nodes too. JSON has no aliases or merge keys,
  // so its size alone bounds its tree: false reads a JSON document of any size the caller's own
  // caps allow (a large sing-box configuration), YAML text still within the budget.
  bool budget_json = true;
  // Whether the first document of a stream is read and the text after its end left unread, as
  // mihomo reads its configuration (yaml.v3's Unmarshal): a subscription that ends in a lone
  // "---" or holds a second document reads as its first. Otherwise a second document fails.
  bool first_document = false;
};

// How configurations are read (profiles, rendered configurations): YAML within the budget and as
// the engine reads it, JSON by its size alone, which the callers' size caps bound.
inline constexpr ReadLimits kConfigReadLimits{.budget_json = false, .first_document = true};

enum class NodeKind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };
enum class ScalarStyle : std::uint8_t { Any, Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

class Node;
using Mapping = std::vector<std::pair<Node, Node>>;

// One value of the ordered tree. Integers keep their sign: Int holds either a signed or an
// unsigned 64-bit value.
class Node {
 public:
  Node() noexcept : int_bits_(0) {}  // null
  Node(const Node& other);
  Node(Node&& other) noexcept;
  Node& operator=(const Node& other);
  Node& operator=(Node&& other) noexcept;
  ~Node() { destroy(); }

  static Node null();
  static Node boolean(bool value);
  static Node integer(std::int64_t value);
  static Node unsigned_integer(std::uint64_t value);
  static Node floating(double value);
  static Node string(std::string value, ScalarStyle style = ScalarStyle::Any);
  static Node sequence(std::vector<Node> items = {});
  static Node mapping(Mapping members = {});
  static Node tagged(std::string tag, Node value);

  NodeKind kind() const { return kind_; }
  bool is_null() const { return kind_ == NodeKind::Null; }
  bool is_string() const { return kind_ == NodeKind::String; }
  bool is_sequence() const { return kind_ == NodeKind::Sequence; }
  bool is_mapping() const { return kind_ == NodeKind::Mapping; }

  bool as_bool() const;
  bool is_unsigned() const;  // an Int that was written without a minus sign
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  double as_float() const;
  const std::string& as_string() const;
  ScalarStyle style() const;

  const std::vector<Node>& items() const;
  std::vector<Node>& items();
  const Mapping& members() const;
  Mapping& members();

  const std::string& tag() const;  // of a Tagged node, "!name" as written
  const Node& tagged_value() const;
  Node& tagged_value();

  // This node with every tag around it removed.
  const Node& untagged() const;
  Node& untagged();

  // In a mapping: the value of the first member whose key is the string `key`, or nullptr.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
  // Sets the value of `key`, appending the member when it is absent.
  void set(std::string_view key, Node value);

  bool operator==(const Node& other) const;

 private:
  struct Tagged;  // a tag and the value it tags

  // Ends the lifetime of the kind's storage; the node is left without any.
  void destroy() noexcept {
    if (kind_ >= NodeKind::String) destroy_storage();
  }
  void destroy_storage() noexcept;
  // Begins the storage of `other`'s kind, copied or moved from it; this node has none.
  void construct_from(const Node& other);
  void construct_from(Node&& other) noexcept;
  template <typename Source>
  void construct_from_source(Source&& other);

  // A tree holds millions of nodes, so a node keeps only its own kind's storage: every move of
  // a member or an item moves 40 bytes, not one of each kind's.
  NodeKind kind_ = NodeKind::Null;
  ScalarStyle style_ = ScalarStyle::Any;
  bool bool_ = false;
  bool unsigned_ = false;
  union {
    std::uint64_t int_bits_;   // Null, Bool: 0; Int: its value; Float: its bits
    std::string text_;         // String
    std::vector<Node> items_;  // Sequence
    Mapping members_;          // Mapping
    Tagged* tagged_;           // Tagged: owned, never null
  };
};

// Reads one YAML (or JSON) document into the ordered tree.
Result<Node, YamlError> read_yaml(std::string_view text, const ReadLimits& limits = {});

// Reads one document into the sorted tree: tags are unwrapped, mapping keys become texts
// (a scalar key by its text, anything else refused), integers stay integers.
Result<nlohmann::json, YamlError> read_yaml_sorted(std::string_view text,
                                                   const ReadLimits& limits = {});

// Takes the entries of the sequences under chosen keys of the root mapping as soon as they are
// read. An entry that is a mapping is handed over member by member, in document order, and is
// never built as a tree; any other entry is handed over whole. A caller that takes each entry
// apart as it is read never holds the entries as trees.
class RootEntryTaker {
 public:
  virtual ~RootEntryTaker() = default;

  // Whether the entries of the sequence under the root's `key` are taken.
  virtual bool takes(std::string_view key) const = 0;
  // A taken entry that is not a mapping, once it is whole; it may be moved out of the tree.
  virtual void entry(std::string_view key, nlohmann::json& entry) = 0;
  // A taken entry that is a mapping: begin_entry, then each member, then end_entry. The keys of
  // one entry never repeat. A string value comes as its text, valid for the call only; any
  // other value as its sorted tree, which the taker may move from.
  virtual void begin_entry(std::string_view key) = 0;
  virtual void member(std::string_view key, std::string_view text) = 0;
  virtual void member(std::string_view key, nlohmann::json& value) = 0;
  virtual void end_entry() = 0;
};

struct TakenReading {
  nlohmann::json tree;
  // Whether every entry of every taken sequence went to the taker in document order; the tree
  // then holds a null in the place of each of them. When false, the tree holds every entry as
  // read, and the taker may have seen entries of a reading that was dropped: what it kept of
  // them must be dropped too.
  bool entries_taken = false;
};

// Reads the text as read_yaml_sorted does, to the same tree (but for the taken entries) or the
// same error, handing the entries of the taken sequences to `take` while the text is read when
// the text is plain data (one document without anchors, aliases, tags or merge keys, all of
// whose mapping keys are strings).
Result<TakenReading, YamlError> read_yaml_sorted_taking(std::string_view text,
                                                        const ReadLimits& limits,
                                                        RootEntryTaker& take);

Result<nlohmann::json, YamlError> to_sorted(const Node& node);
// The same, taking the tree over and freeing each part of it once converted.
Result<nlohmann::json, YamlError> to_sorted(Node&& node);
// Whether to_sorted would take the tree: every mapping key a scalar, no two keys of one mapping
// of the same text, nesting within the sorted tree's cap. Nothing is copied.
Result<void, YamlError> check_sorted_form(const Node& node);
Node from_sorted(const nlohmann::json& value);

// Sequences of strings held beside an ordered tree, which has a placeholder in place of each,
// and written straight into the tree's text: a sequence of 50,000 strings costs more to build
// and free as nodes than to write. A list is immutable once made, so trees and renders may share
// one.
class SplicedLists {
 public:
  // The strings, each as the writer puts it in a block sequence ("- text\n", quoted as
  // needed), one after another; or, when one of them cannot be written, the writer's error.
  struct List {
    std::string items;
    std::vector<std::size_t> ends;  // where each item ends in `items`; one per string
    std::optional<YamlError> error;

    // Adds one string at the end.
    void append(std::string_view text);
  };

  // Keeps a copy of `texts`; the value to put in the tree where their sequence goes. No reader
  // makes such a value (its tag holds a control character).
  Node add(const std::vector<std::string>& texts);
  // The same for a list made before, shared rather than copied.
  Node add(std::shared_ptr<const List> list);

  // The list a placeholder of these lists stands for, or nullptr for any other node.
  const List* find(const Node& node) const;
  // About the bytes the lists take in a text, indentation included.
  std::size_t text_bytes() const;

 private:
  std::vector<std::shared_ptr<const List>> lists_;
};

// Block-style YAML text ending with a line feed.
Result<std::string, YamlError> write_yaml(const Node& node);
// The same, each placeholder of `lists` written as the block sequence of its strings.
Result<std::string, YamlError> write_yaml(const Node& node, const SplicedLists& lists);
Result<std::string, YamlError> write_yaml(const nlohmann::json& value);

}  // namespace korvalen::yaml
