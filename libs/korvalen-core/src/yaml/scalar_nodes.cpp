// Tags as read, and the node a scalar stands for.

#include <string>
#include <string_view>
#include <utility>

#include "reader_detail.h"
#include "yaml_detail.h"

namespace korvalen::yaml::detail {
namespace {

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
// besides letters, digits and %-escapes; '#' is left out because libyaml's scanner ends a tag
// there, so a tag holding one is kept escaped.
constexpr std::string_view kTagSuffixChars = "-;/?:@&=+$_.~*'()";
constexpr std::string_view kVerbatimTagChars = "-;/?:@&=+$,_.!~*'()[]";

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

std::string quoted_for_message(std::string_view text) {
  return "`" + describe_key(Node::string(std::string(text))) + "`";
}

}  // namespace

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

YamlError error_at(std::string message, Position at) {
  return YamlError{std::move(message), at.line, at.column};
}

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

Tag read_tag(std::string_view resolved) {
  if (resolved.empty() || resolved == "!") return {};
  // The prefix alone (libyaml ends the tag at a %00 escape: "!!%00") has no shorthand form.
  if (resolved.starts_with(kCoreTagPrefix) && resolved.size() > kCoreTagPrefix.size()) {
    const std::string_view name = resolved.substr(kCoreTagPrefix.size());
    const TagKind kind = core_tag_kind(name);
    if (kind != TagKind::Other) return {kind, {}};
    return {TagKind::Other, "!!" + percent_encode(name, kTagSuffixChars)};
  }
  // A local tag keeps its short form; a global one (named verbatim or through a %TAG
  // directive, which is not kept) is kept verbatim.
  if (resolved.starts_with("!")) {
    return {TagKind::Other, "!" + percent_encode(resolved.substr(1), kTagSuffixChars)};
  }
  return {TagKind::Other, "!<" + percent_encode(resolved, kVerbatimTagChars) + ">"};
}

Result<Node, std::string> scalar_node(std::string text, ScalarStyle style, const Tag& tag) {
  const auto refuse = [&](std::string_view what) {
    return unexpected(quoted_for_message(text) + " is not " + std::string(what) + " (tag " +
                      std::string(core_tag_name(tag.kind)) + ")");
  };
  switch (tag.kind) {
    case TagKind::None:
      if (style == ScalarStyle::Plain) return resolve_plain(std::move(text));
      return Node::string(std::move(text), style);
    case TagKind::Str:
      return Node::string(std::move(text), style);
    case TagKind::Other:
      return Node::tagged(tag.text, Node::string(std::move(text), style));
    case TagKind::Seq:
    case TagKind::Map:
      return unexpected("tag " + std::string(core_tag_name(tag.kind)) +
                        " does not apply to a scalar");
    default:
      break;
  }
  // The standard scalar tags take the text as a plain scalar of their type would be written,
  // whatever its style; !!float takes an integer too.
  Node value = resolve_plain(text);
  switch (tag.kind) {
    case TagKind::Null:
      if (value.is_null()) return value;
      return refuse("a null");
    case TagKind::Bool:
      if (value.kind() == NodeKind::Bool) return value;
      return refuse("a boolean");
    case TagKind::Int:
      if (value.kind() == NodeKind::Int) return value;
      return refuse("an integer");
    case TagKind::Float:
      if (value.kind() == NodeKind::Float) return value;
      if (value.kind() == NodeKind::Int) return Node::floating(value.as_float());
      return refuse("a float");
    default:
      return value;
  }
}

}  // namespace korvalen::yaml::detail
