// Reads YAML through libfyaml's event parser into the ordered tree.
//
// libfyaml only scans and parses here: it builds no document, so nothing of it recurses with
// the nesting of the input, and it never resolves aliases or merge keys. The builder keeps its
// own stack of open collections, refuses nesting past max_depth as soon as a collection opens,
// and counts every node the finished tree will hold, aliases and merges included, before any
// of them is made.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <libfyaml.h>

#include "korvalen/yaml/yaml.h"
#include "yaml_detail.h"

namespace korvalen::yaml {
namespace {

struct Position {
  std::uint32_t line = 0;  // 1-based; 0 when unknown
  std::uint32_t column = 0;
};

YamlError error_at(std::string message, Position at) {
  return YamlError{std::move(message), at.line, at.column};
}

std::uint32_t one_based(int zero_based) {
  return zero_based < 0 ? 0 : static_cast<std::uint32_t>(zero_based) + 1;
}

std::uint32_t at_least_zero(int value) { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }

Position position_of(const fy_mark* mark) {
  if (mark == nullptr) return {};
  return {one_based(mark->line), one_based(mark->column)};
}

Position event_position(fy_event* event) { return position_of(fy_event_start_mark(event)); }

// libfyaml marks a quoted scalar and an alias after their opening quote or '*'; messages point
// at the node as written.
Position indicator_position(fy_event* event, bool has_indicator) {
  Position at = event_position(event);
  if (has_indicator && at.column > 1) --at.column;
  return at;
}

// Line and column (in characters) of a byte offset; the text before it is valid UTF-8.
Position position_of_offset(std::string_view text, std::size_t offset) {
  Position at{1, 1};
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0u) != 0x80u) {
      ++at.column;
    }
  }
  return at;
}

std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  std::size_t length = 0;
  const char* text = fy_token_get_text(token, &length);
  if (text == nullptr) return {};
  return std::string(text, length);
}

std::string quoted_for_message(std::string_view text) {
  return "`" + detail::describe_key(Node::string(std::string(text))) + "`";
}

// ---------------------------------------------------------------------------------------------
// Tags

enum class TagKind { None, NonSpecific, Str, Int, Bool, Null, Float, Seq, Map, Other, Empty };

struct Tag {
  TagKind kind = TagKind::None;
  std::string text;  // as kept on a Tagged node, for TagKind::Other
};

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Tag text is kept percent-encoded wherever YAML would not take the character as written, so
// that the writer can put it back verbatim and a second read gives the same text.
std::string percent_encode(std::string_view text, std::string_view also_allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alnum(c) || also_allowed.find(c) != std::string_view::npos) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0Fu];
  }
  return out;
}

// Characters of a tag shorthand's suffix (ns-tag-char) and of a verbatim tag (ns-uri-char),
// besides letters, digits and %-escapes.
constexpr std::string_view kTagSuffixChars = "-#;/?:@&=+$_.~*'()";
constexpr std::string_view kVerbatimTagChars = "-#;/?:@&=+$,_.!~*'()[]";

TagKind core_tag_kind(std::string_view name) {
  if (name == "str") return TagKind::Str;
  if (name == "int") return TagKind::Int;
  if (name == "bool") return TagKind::Bool;
  if (name == "null") return TagKind::Null;
  if (name == "float") return TagKind::Float;
  if (name == "seq") return TagKind::Seq;
  if (name == "map") return TagKind::Map;
  return TagKind::Other;
}

std::string_view tag_handle(fy_token* token) {
  std::size_t length = 0;
  const char* handle = fy_tag_token_handle(token, &length);
  return handle == nullptr ? std::string_view() : std::string_view(handle, length);
}

std::string_view tag_suffix(fy_token* token) {
  std::size_t length = 0;
  const char* suffix = fy_tag_token_suffix(token, &length);
  return suffix == nullptr ? std::string_view() : std::string_view(suffix, length);
}

Tag read_tag(fy_token* token) {
  if (token == nullptr) return {};
  const std::string resolved = token_text(token);
  const std::string_view handle = tag_handle(token);
  const std::string_view suffix = tag_suffix(token);
  if (handle == "!" && suffix.empty()) return {TagKind::NonSpecific, {}};
  // "!<>" names no tag at all; nothing could write it back.
  if (resolved.empty()) return {TagKind::Empty, {}};
  if (std::string_view(resolved).starts_with(kCoreTagPrefix)) {
    const std::string_view name = std::string_view(resolved).substr(kCoreTagPrefix.size());
    const TagKind kind = core_tag_kind(name);
    if (kind != TagKind::Other) return {kind, {}};
    return {TagKind::Other, "!!" + percent_encode(name, kTagSuffixChars)};
  }
  // A local tag under the default primary handle keeps its short form; anything resolved
  // through a %TAG directive is kept verbatim, since the directive is not kept.
  if (handle == "!" && resolved == "!" + std::string(suffix)) {
    return {TagKind::Other, "!" + percent_encode(suffix, kTagSuffixChars)};
  }
  return {TagKind::Other, "!<" + percent_encode(resolved, kVerbatimTagChars) + ">"};
}

std::string_view core_tag_name(TagKind kind) {
  switch (kind) {
    case TagKind::Str:
      return "!!str";
    case TagKind::Int:
      return "!!int";
    case TagKind::Bool:
      return "!!bool";
    case TagKind::Null:
      return "!!null";
    case TagKind::Float:
      return "!!float";
    case TagKind::Seq:
      return "!!seq";
    case TagKind::Map:
      return "!!map";
    default:
      return "!";
  }
}

// ---------------------------------------------------------------------------------------------
// Scalars

ScalarStyle style_of(fy_token* token) {
  if (token == nullptr) return ScalarStyle::Plain;
  switch (fy_token_scalar_style(token)) {
    case FYSS_PLAIN:
      return ScalarStyle::Plain;
    case FYSS_SINGLE_QUOTED:
      return ScalarStyle::SingleQuoted;
    case FYSS_DOUBLE_QUOTED:
      return ScalarStyle::DoubleQuoted;
    case FYSS_LITERAL:
      return ScalarStyle::Literal;
    case FYSS_FOLDED:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Any;
  }
}

// The source text of a scalar token, or nothing when libfyaml's marks do not fit the source.
std::optional<std::string_view> token_source(fy_token* token, std::string_view source) {
  const fy_mark* start = fy_token_start_mark(token);
  const fy_mark* end = fy_token_end_mark(token);
  if (start == nullptr || end == nullptr || start->input_pos > end->input_pos ||
      end->input_pos > source.size()) {
    return std::nullopt;
  }
  return source.substr(start->input_pos, end->input_pos - start->input_pos);
}

// libfyaml 0.7.12 garbles a single-quoted scalar in which two escaped quotes follow each other
// ('a''''b' comes out as a''' instead of a''b), and may leak the buffer it formats it in. A
// single-quoted scalar on one line has no folding to do, so it is decoded here from the
// source without asking libfyaml; one that spans lines keeps libfyaml's text.
std::optional<std::string> single_line_single_quoted(fy_token* token, std::string_view source) {
  const auto raw = token_source(token, source);
  if (!raw || raw->find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string text;
  text.reserve(raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i) {
    text += (*raw)[i];
    if ((*raw)[i] == '\'' && i + 1 < raw->size() && (*raw)[i + 1] == '\'') ++i;
  }
  return text;
}

struct BlockHeader {
  char chomping = ' ';          // '-', '+', or ' ' for none
  std::size_t line_indent = 0;  // leading spaces of the line that holds the header
};

// The header of a block scalar whose content starts at `content_start`, read from the line
// before it; nothing when it cannot be found there.
std::optional<BlockHeader> block_header(std::string_view source, std::size_t content_start) {
  std::size_t header_end = content_start;
  if (header_end > 0 && source[header_end - 1] == '\n') --header_end;
  if (header_end > 0 && source[header_end - 1] == '\r') --header_end;
  const std::size_t line_break = source.rfind('\n', header_end == 0 ? 0 : header_end - 1);
  const std::size_t header_begin =
      line_break == std::string_view::npos || line_break >= header_end ? 0 : line_break + 1;
  const std::string_view line = source.substr(header_begin, header_end - header_begin);
  for (std::size_t at = line.find_first_of("|>"); at != std::string_view::npos;
       at = line.find_first_of("|>", at + 1)) {
    const std::string_view rest = line.substr(at + 1);
    const std::size_t indicators_end =
        std::min(rest.find_first_not_of("0123456789+-"), rest.size());
    const std::string_view indicators = rest.substr(0, indicators_end);
    const std::string_view tail = rest.substr(indicators_end);
    const std::size_t blanks = std::min(tail.find_first_not_of(" \t"), tail.size());
    if (blanks != tail.size() && !(blanks > 0 && tail[blanks] == '#')) continue;
    BlockHeader header;
    if (indicators.find('+') != std::string_view::npos) header.chomping = '+';
    if (indicators.find('-') != std::string_view::npos) header.chomping = '-';
    header.line_indent = std::min(line.find_first_not_of(' '), line.size());
    return header;
  }
  return std::nullopt;
}

// Leading spaces of the first line of `content` that holds more than blanks, or nothing.
std::optional<std::size_t> first_content_indent(std::string_view content) {
  std::size_t line_start = 0;
  while (line_start < content.size()) {
    const std::size_t line_end = std::min(content.find('\n', line_start), content.size());
    const std::string_view line = content.substr(line_start, line_end - line_start);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      return line.find_first_not_of(' ');
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

// libfyaml 0.7.12 decodes two kinds of block scalar from memory it never wrote, or cuts them
// short: one whose lines are all blank ("a: |\n  \n" can come out as "\0"), and one whose
// first line of content is indented no deeper than the line of its header (" |\n x\n  \n  \n
// co", or "--- |\nx ..."). The first holds nothing but the line breaks that keep chomping ('+')
// keeps, and is decoded here without asking libfyaml. The second is refused; a block scalar
// written that way is out of the ordinary (its lines usually sit below a key or an item).
// (With an indentation indicator, spaces beyond it on a blank line would be content; they are
// taken as blank.)
Result<std::optional<std::string>, std::string> checked_block_scalar(fy_token* token,
                                                                     std::string_view source) {
  const fy_mark* start = fy_token_start_mark(token);
  const auto raw = token_source(token, source);
  if (start == nullptr || !raw) return std::optional<std::string>();
  const auto header = block_header(source, start->input_pos);
  if (!header) return std::optional<std::string>();
  if (const auto indent = first_content_indent(*raw)) {
    if (*indent > header->line_indent) return std::optional<std::string>();
    return unexpected(std::string(
        "block scalar lines must be indented deeper than the line that holds its `|` or `>`"));
  }
  if (header->chomping != '+') return std::optional<std::string>(std::string());
  std::size_t line_breaks = 0;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const bool crlf = (*raw)[i] == '\r' && i + 1 < raw->size() && (*raw)[i + 1] == '\n';
    if ((*raw)[i] == '\n' || ((*raw)[i] == '\r' && !crlf)) ++line_breaks;
  }
  return std::optional<std::string>(std::string(line_breaks, '\n'));
}

bool is_blank_or_line_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `a` and `b` hold the same characters once blanks and line breaks are left out.
bool same_non_blank(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < a.size() && is_blank_or_line_break(a[i])) ++i;
    while (j < b.size() && is_blank_or_line_break(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (a[i++] != b[j++]) return false;
  }
}

Result<std::string, std::string> scalar_value(fy_token* token, ScalarStyle style,
                                              std::string_view source) {
  if (style == ScalarStyle::SingleQuoted) {
    if (auto text = single_line_single_quoted(token, source)) return std::move(*text);
  }
  if (style != ScalarStyle::Literal && style != ScalarStyle::Folded) return token_text(token);
  auto blank = KV_TRY(checked_block_scalar(token, source));
  if (blank) return std::move(*blank);
  // Indentation, folding and chomping change only blanks and line breaks: libfyaml 0.7.12 gets
  // some folded scalars with more-indented lines wrong beyond that (a byte of garbage for the
  // last one), and such a scalar is refused rather than read wrong.
  std::string text = token_text(token);
  const auto raw = token_source(token, source);
  if (raw && !same_non_blank(*raw, text)) {
    return unexpected(std::string("block scalar could not be decoded reliably"));
  }
  return text;
}

Node untagged_scalar(std::string text, ScalarStyle style) {
  if (style == ScalarStyle::Plain) return detail::resolve_plain(text);
  return Node::string(std::move(text), style);
}

Result<Node, std::string> coerce_scalar(std::string text, ScalarStyle style, const Tag& tag) {
  const auto refuse = [&](std::string_view what) {
    return unexpected(quoted_for_message(text) + " is not " + std::string(what) + " (tag " +
                      std::string(core_tag_name(tag.kind)) + ")");
  };
  switch (tag.kind) {
    case TagKind::None:
      return untagged_scalar(std::move(text), style);
    case TagKind::NonSpecific:
    case TagKind::Str:
      return Node::string(std::move(text), style);
    case TagKind::Null:
      if (detail::is_core_null(text)) return Node::null();
      return refuse("a null");
    case TagKind::Bool:
      if (const auto value = detail::parse_core_bool(text)) return Node::boolean(*value);
      return refuse("a boolean");
    case TagKind::Int:
      if (auto value = detail::parse_core_int(text)) return std::move(*value);
      return refuse("an integer");
    case TagKind::Float:
      if (const auto value = detail::parse_core_float(text)) return Node::floating(*value);
      if (const auto value = detail::parse_core_int(text)) return Node::floating(value->as_float());
      return refuse("a float");
    case TagKind::Seq:
    case TagKind::Map:
      return unexpected("tag " + std::string(core_tag_name(tag.kind)) +
                        " does not apply to a scalar");
    case TagKind::Other:
      return Node::tagged(tag.text, untagged_scalar(std::move(text), style));
    case TagKind::Empty:
      break;
  }
  return unexpected(std::string("empty tag"));
}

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
  std::unordered_set<std::string> key_identities;
  // "<<": its value, and where its members go among the explicit ones. Explicit keys win
  // wherever they stand, so the members are merged only when the mapping closes.
  bool has_merge = false;
  std::size_t merge_position = 0;
  Node merge_value;
  Position merge_position_in_text;

  bool awaiting_key() const { return is_mapping && !pending_key && !awaiting_merge_value; }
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

class Builder {
 public:
  Builder(std::string_view source, const ReadLimits& limits) : source_(source), limits_(limits) {}

  Result<void, YamlError> on_scalar(fy_event* event) {
    const fy_event_scalar_data& data = event->scalar;
    const ScalarStyle style = style_of(data.value);
    const bool quoted = style == ScalarStyle::SingleQuoted || style == ScalarStyle::DoubleQuoted;
    const Position at = indicator_position(event, quoted);
    auto decoded = scalar_value(data.value, style, source_);
    if (!decoded) return unexpected(error_at(std::move(decoded).error(), at));
    std::string text = std::move(*decoded);
    const Tag tag = read_tag(data.tag);
    const bool is_merge_key = style == ScalarStyle::Plain && tag.kind == TagKind::None &&
                              text == "<<" && !frames_.empty() && frames_.back().awaiting_key();
    if (!is_merge_key) KV_TRY_VOID(count_nodes(1, at));
    auto node = coerce_scalar(std::move(text), style, tag);
    if (!node) return unexpected(error_at(std::move(node).error(), at));
    Value value{std::move(*node), 1, 0, at, false, is_merge_key};
    if (data.anchor != nullptr) anchor(value, token_text(data.anchor));
    return deliver(std::move(value));
  }

  Result<void, YamlError> on_alias(fy_event* event) {
    const Position at = indicator_position(event, true);
    const std::string name = token_text(event->alias.anchor);
    const auto found = anchor_indexes_.find(name);
    if (found == anchor_indexes_.end()) {
      const bool inside_itself = std::any_of(frames_.begin(), frames_.end(),
                                             [&](const Frame& f) { return f.anchor == name; });
      return unexpected(error_at(
          "alias *" + name +
              (inside_itself ? " refers to a node that contains it" : " has no anchor before it"),
          at));
    }
    const std::size_t index = found->second;
    const Anchor& target = anchors_[index];
    // A merge value leaves the tree; the depth of what it brings is checked as it is merged.
    if (!in_merge_value() && frames_.size() + target.height > limits_.max_depth) {
      return unexpected(error_at(too_deep_message(" after expanding aliases"), at));
    }
    KV_TRY_VOID(count_nodes(target.count, at));
    return deliver(Value{make_placeholder(index), target.count, target.height, at, true, false});
  }

  Result<void, YamlError> on_collection_start(fy_event* event, bool is_mapping) {
    const Position at = event_position(event);
    if (frames_.size() + 1 > limits_.max_depth) {
      return unexpected(error_at(too_deep_message(""), at));
    }
    KV_TRY_VOID(count_nodes(1, at));
    fy_token* tag_token = is_mapping ? event->mapping_start.tag : event->sequence_start.tag;
    fy_token* anchor_token =
        is_mapping ? event->mapping_start.anchor : event->sequence_start.anchor;
    Tag tag = read_tag(tag_token);
    KV_TRY_VOID(check_collection_tag(tag, is_mapping, at));
    Frame frame;
    frame.is_mapping = is_mapping;
    frame.in_merge_value = in_merge_value();
    if (tag.kind == TagKind::Other) frame.tag = std::move(tag.text);
    frame.anchor = token_text(anchor_token);
    frame.position = at;
    frames_.push_back(std::move(frame));
    return {};
  }

  Result<void, YamlError> on_collection_end() {
    if (frames_.back().has_merge) KV_TRY_VOID(merge(frames_.back()));
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Node node = frame.is_mapping ? Node::mapping(std::move(frame.members))
                                 : Node::sequence(std::move(frame.items));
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
    return !frames_.empty() &&
           (frames_.back().in_merge_value || frames_.back().awaiting_merge_value);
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
      case TagKind::NonSpecific:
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
    const bool becomes_key = !frames_.empty() && frames_.back().awaiting_key();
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
    if (frames_.empty()) {
      root_ = std::move(value);
      return {};
    }
    Frame& frame = frames_.back();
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
    if (!frame.key_identities.insert(key_identity(value.node)).second) {
      return unexpected(
          error_at("duplicate key `" + detail::describe_key(value.node) + "`", value.position));
    }
    frame.pending_key = std::move(value.node);
    absorb(frame, value.count, value.height, false);
    return {};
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
    if (frames_.size() + height > limits_.max_depth) {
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

  std::string_view source_;
  const ReadLimits& limits_;
  std::vector<Frame> frames_;
  std::vector<Anchor> anchors_;
  std::unordered_map<std::string, std::size_t> anchor_indexes_;
  std::size_t node_count_ = 0;
  std::optional<Value> root_;
  std::vector<std::size_t> references_;
  std::vector<bool> seen_;
  std::vector<bool> expanded_;
};

// ---------------------------------------------------------------------------------------------
// libfyaml plumbing

struct DiagDeleter {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserDeleter {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

class EventGuard {
 public:
  EventGuard(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;
  ~EventGuard() { fy_parser_event_free(parser_, event_); }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

// libfyaml would print its diagnostics to standard error; they are collected instead and the
// first error becomes the YamlError.
void discard_diagnostic_output(fy_diag*, void*, const char*, std::size_t) {}

std::unique_ptr<fy_diag, DiagDeleter> make_collecting_diag() {
  fy_diag_cfg config;
  fy_diag_cfg_default(&config);
  config.fp = nullptr;
  config.output_fn = discard_diagnostic_output;
  config.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&config));
  if (diag) fy_diag_set_collect_errors(diag.get(), true);
  return diag;
}

YamlError first_parser_error(fy_diag* diag) {
  void* iterator = nullptr;
  while (fy_diag_error* error = fy_diag_errors_iterate(diag, &iterator)) {
    if (error->type < FYET_ERROR) continue;
    std::string message = error->msg != nullptr ? error->msg : "invalid YAML";
    // Its lines and columns are 1-based already.
    return YamlError{std::move(message), at_least_zero(error->line), at_least_zero(error->column)};
  }
  return YamlError{"invalid YAML", 0, 0};
}

Result<Node, YamlError> parse_events(fy_parser* parser, fy_diag* diag, std::string_view source,
                                     const ReadLimits& limits) {
  Builder builder(source, limits);
  std::size_t documents = 0;
  for (;;) {
    fy_event* event = fy_parser_parse(parser);
    if (event == nullptr) return unexpected(first_parser_error(diag));
    const EventGuard guard(parser, event);
    switch (event->type) {
      case FYET_STREAM_END:
        if (fy_diag_got_error(diag)) return unexpected(first_parser_error(diag));
        return builder.finish();
      case FYET_DOCUMENT_START:
        if (++documents > 1) {
          return unexpected(error_at("more than one document", event_position(event)));
        }
        break;
      case FYET_SCALAR:
        KV_TRY_VOID(builder.on_scalar(event));
        break;
      case FYET_ALIAS:
        KV_TRY_VOID(builder.on_alias(event));
        break;
      case FYET_SEQUENCE_START:
        KV_TRY_VOID(builder.on_collection_start(event, false));
        break;
      case FYET_MAPPING_START:
        KV_TRY_VOID(builder.on_collection_start(event, true));
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        KV_TRY_VOID(builder.on_collection_end());
        break;
      default:
        break;
    }
  }
}

// YAML text is UTF-8 of printable characters only. libfyaml passes some ill-formed UTF-8
// through or drops it, and reads garbage after a NUL byte, so both are refused before it sees
// them.
Result<void, YamlError> check_characters(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (!detail::next_code_point(text, pos, c)) {
      return unexpected(error_at("input is not valid UTF-8", position_of_offset(text, start)));
    }
    if (!detail::is_yaml_printable(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string code = "U+";
      for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) {
        code += kHex[(c >> shift) & 0xFu];
      }
      return unexpected(error_at(
          "input holds the control character " + code + ", which YAML allows only as an escape",
          position_of_offset(text, start)));
    }
  }
  return {};
}

// libfyaml 0.7.12 frees one of its objects twice, corrupting the heap, on text such as
// "? a:\t- b": inside an explicit key, a ':' followed by blanks that hold a tab and then by
// '-', '?' or ':'. With '|' or '>' there instead it crashes while cleaning up after the error. As
// block structure that text is an error anyway; it is refused here, before libfyaml sees it,
// whenever the text holds both that sequence and a '?' that could open an explicit key. The test
// ignores quoting and comments, so a valid document with such characters inside a string is refused
// too; that takes a tab where none belongs in practice.
Result<void, YamlError> check_parser_hazards(std::string_view text) {
  bool may_have_explicit_key = false;
  for (std::size_t i = 0; i < text.size() && !may_have_explicit_key; ++i) {
    may_have_explicit_key =
        text[i] == '?' && (i + 1 == text.size() || is_blank_or_line_break(text[i + 1]));
  }
  if (!may_have_explicit_key) return {};
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    std::size_t next = colon + 1;
    bool tab = false;
    for (; next < text.size() && (text[next] == ' ' || text[next] == '\t'); ++next) {
      tab = tab || text[next] == '\t';
    }
    if (!tab || next == text.size()) continue;
    if (std::string_view("-?:|>").find(text[next]) != std::string_view::npos) {
      return unexpected(error_at(std::string("a tab between `:` and `") + text[next] +
                                     "` in a document with `?` is not accepted",
                                 position_of_offset(text, next)));
    }
  }
  return {};
}

}  // namespace

Result<Node, YamlError> read_yaml(std::string_view text, const ReadLimits& limits) {
  KV_TRY_VOID(check_characters(text));
  KV_TRY_VOID(check_parser_hazards(text));
  const auto diag = make_collecting_diag();
  if (!diag) return unexpected(YamlError{"cannot start the YAML parser", 0, 0});
  fy_parse_cfg config{};
  config.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  config.diag = diag.get();
  const std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&config));
  if (!parser) return unexpected(YamlError{"cannot start the YAML parser", 0, 0});
  const char* data = text.empty() ? "" : text.data();
  if (fy_parser_set_string(parser.get(), data, text.size()) != 0) {
    return unexpected(YamlError{"cannot start the YAML parser", 0, 0});
  }
  return parse_events(parser.get(), diag.get(), text, limits);
}

}  // namespace korvalen::yaml
