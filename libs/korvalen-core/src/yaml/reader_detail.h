#pragma once

// The reading side's internals: tags, scalar nodes and the builder that turns a parser's events
// into the ordered tree. Not part of the interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::yaml::detail {

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 when unknown
  std::uint32_t column = 0;
};

YamlError error_at(std::string message, Position at);

// Line and column (in characters) of a byte offset; the text before it is valid UTF-8.
Position position_of_offset(std::string_view text, std::size_t offset);

enum class TagKind { None, Str, Int, Bool, Null, Float, Seq, Map, Other };

struct Tag {
  TagKind kind = TagKind::None;
  std::string text;  // as kept on a Tagged node, for TagKind::Other
};

// "!!str", "!!int" ... for the standard tags.
std::string_view core_tag_name(TagKind kind);

// A tag as the parser reports it, resolved through the tag handles ("tag:yaml.org,2002:str",
// "!local", "tag:example.com,2000:x"). No tag, the empty tag and the non-specific tag "!" are
// None: yaml.v3 reads a plain scalar tagged "!" as if it had no tag, and any other "!" node as a
// string or a collection anyway.
Tag read_tag(std::string_view resolved);

// The node a scalar stands for, by its tag and style, as yaml.v3 reads it: a plain scalar
// without a tag is resolved, a quoted or block one is a string; the standard tags !!str,
// !!null, !!bool, !!int and !!float convert the text or refuse it; any other tag is kept around
// the text as a string. The error is the message without a place.
Result<Node, std::string> scalar_node(std::string text, ScalarStyle style, const Tag& tag);

// Text whose first character (after a byte-order mark and white space) opens an object or an
// array and that the strict JSON reader takes, read into the ordered or the sorted tree under
// the same depth cap and node budget; nothing for any other text, which is left to the YAML
// parser.
std::optional<Result<Node, YamlError>> read_json_document(std::string_view text,
                                                          const ReadLimits& limits);
std::optional<Result<nlohmann::json, YamlError>> read_json_sorted(std::string_view text,
                                                                  const ReadLimits& limits);

// The sorted tree of YAML text that is plain data: one document without anchors, aliases, tags
// or merge keys, whose mapping keys are all strings and never repeat within a mapping, within
// the limits. Read straight into the sorted tree, it is the tree read_yaml_sorted gives. Nothing
// for any other text, which the full reading then takes, with its errors.
// With `take`, the entries of the sequences it takes are handed to it as they are read, even
// when the reading later gives nothing.
std::optional<nlohmann::json> read_plain_sorted(std::string_view text, const ReadLimits& limits,
                                                RootEntryTaker* take = nullptr);

// Builds one document's ordered tree from the events of a parser, in document order. It keeps
// its own stack of open collections, refuses nesting past max_depth as soon as a collection
// opens, and counts every node the finished tree will hold, aliases and merges included,
// before any of them is made.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(const ReadLimits& limits);
  ~DocumentBuilder();
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;

  // `anchor` is empty when the node has none.
  Result<void, YamlError> scalar(std::string text, ScalarStyle style, const Tag& tag,
                                 std::string_view anchor, Position at);
  Result<void, YamlError> alias(std::string_view name, Position at);
  Result<void, YamlError> collection_start(bool is_mapping, const Tag& tag, std::string_view anchor,
                                           Position at);
  Result<void, YamlError> collection_end();

  // The document's root with every alias expanded; null when no node was given.
  Node finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvalen::yaml::detail
