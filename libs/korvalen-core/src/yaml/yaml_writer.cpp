// Block-style YAML writer.
//
// Layout: two spaces per level; a sequence under a mapping key is indented below it
// ("key:\n  - a"); a mapping or sequence inside a sequence item starts on the item's line
// ("- name: a\n  type: ss"); empty collections are "[]" and "{}"; keys that are collections or
// very long are written in the explicit "? key\n: value" form.
//
// Strings: plain only when no YAML 1.1 or 1.2 reader could take the plain text for anything
// else; the test is deliberately broader than either schema (every string that starts with a
// digit, a sign or a dot is quoted, for instance), since a needless quote costs nothing and a
// missing one changes the document's meaning. Otherwise single quotes, or double quotes with
// escapes when the text holds a line break, a tab or a character that is not printable.
// A multi-line string that was read from a literal or folded block is written back as a
// literal block with explicit indentation and chomping, which reads back byte for byte.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "yaml_detail.h"

namespace korvalen::yaml {
namespace {

constexpr std::size_t kIndentStep = 2;
// Implicit keys are limited to 1024 characters; longer ones take the explicit form.
constexpr std::size_t kMaxImplicitKeyBytes = 1000;

YamlError write_error(std::string message) { return YamlError{std::move(message), 0, 0}; }

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters, digits, %-escapes and `also_allowed`.
bool is_tag_text(std::string_view text, std::string_view also_allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_alnum(c) || also_allowed.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Tags are written as kept: "!local", "!!name" or "!<verbatim>".
Result<void, YamlError> check_tag(std::string_view tag) {
  constexpr std::string_view kSuffixChars = "-;/?:@&=+$_.~*'()";
  constexpr std::string_view kVerbatimChars = "-;/?:@&=+$,_.!~*'()[]";
  bool valid = false;
  if (tag.starts_with("!<")) {
    valid = tag.size() > 3 && tag.ends_with(">") &&
            is_tag_text(tag.substr(2, tag.size() - 3), kVerbatimChars);
  } else if (tag.starts_with("!!")) {
    valid = tag.size() > 2 && is_tag_text(tag.substr(2), kSuffixChars);
  } else if (tag.starts_with("!")) {
    valid = tag.size() > 1 && is_tag_text(tag.substr(1), kSuffixChars);
  }
  if (valid) return {};
  return unexpected(write_error("tag `" + detail::describe_key(Node::string(std::string(tag))) +
                                "` cannot be written"));
}

// ---------------------------------------------------------------------------------------------
// Strings

// Printable on one line: what may stand inside single quotes. Tabs, line breaks (including
// the YAML 1.1 ones U+0085, U+2028, U+2029), controls, the byte-order mark and the
// non-characters U+FFFE/U+FFFF are not.
bool is_printable_inline(char32_t c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  if (c < 0xA0) return false;
  return c != 0x2028 && c != 0x2029 && c != 0xFEFF && c != 0xFFFE && c != 0xFFFF;
}

struct StringShape {
  bool printable_inline = true;  // every character passes is_printable_inline
  bool literal_content = true;   // printable, tabs and line feeds only
  bool has_line_feed = false;
  bool only_blanks = true;  // spaces, tabs and line feeds only
};

Result<StringShape, YamlError> inspect(std::string_view text) {
  StringShape shape;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte > 0x20 && byte <= 0x7E) {  // printable on one line, and no blank
      shape.only_blanks = false;
      ++pos;
      continue;
    }
    char32_t c = 0;
    if (!detail::next_code_point(text, pos, c)) {
      return unexpected(write_error("string is not valid UTF-8"));
    }
    if (c != ' ' && c != '\t' && c != '\n') shape.only_blanks = false;
    if (is_printable_inline(c)) continue;
    shape.printable_inline = false;
    if (c == '\n') {
      shape.has_line_feed = true;
    } else if (c != '\t') {
      shape.literal_content = false;
    }
  }
  return shape;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Words that YAML 1.1 or 1.2 read as null, a boolean, a merge key or a value key, in any case
// (1.1 only takes some casings, but quoting the others costs nothing).
bool is_reserved_word(std::string_view text) {
  if (text.size() > 5) return false;  // the longest is "false"
  static constexpr std::string_view kWords[] = {"~",  "null", "true", "false", "yes", "no",
                                                "on", "off",  "y",    "n",     "<<",  "="};
  for (std::string_view word : kWords) {
    if (equals_ignoring_ascii_case(text, word)) return true;
  }
  return false;
}

// can_be_plain without the search for ": " and " #" inside the text.
bool can_be_plain_start_and_end(std::string_view text) {
  if (text.empty() || is_reserved_word(text)) return false;
  // Indicators, and the first characters of every number, date and time form of YAML 1.1
  // and 1.2 (sexagesimal 1:20, 0x1F, 0b101, 0755, 1_000, .5, +1, .inf, 2024-01-01 ...), and
  // of the document markers "---" and "...".
  constexpr std::string_view kFirstCharacters = "-?:,[]{}#&*!|>'\"%@` 0123456789+.";
  if (kFirstCharacters.find(text.front()) != std::string_view::npos) return false;
  if (text.back() == ' ' || text.back() == ':') return false;
  return !text.starts_with("<<");
}

// Whether `text`, already known to be printable on one line, may be written plain.
bool can_be_plain(std::string_view text) {
  return can_be_plain_start_and_end(text) && text.find(": ") == std::string_view::npos &&
         text.find(" #") == std::string_view::npos;
}

void append_single_quoted(std::string_view text, std::string& out) {
  out += '\'';
  std::size_t start = 0;
  for (std::size_t quote = text.find('\''); quote != std::string_view::npos;
       quote = text.find('\'', start)) {
    out += text.substr(start, quote + 1 - start);
    out += '\'';
    start = quote + 1;
  }
  out += text.substr(start);
  out += '\'';
}

std::string single_quoted(std::string_view text) {
  std::string out;
  append_single_quoted(text, out);
  return out;
}

void append_hex_escape(std::string& out, char prefix, char32_t c, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xFu];
}

// Call only on valid UTF-8.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    detail::next_code_point(text, pos, c);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x00:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (is_printable_inline(c)) {
      out.append(text, start, pos - start);
    } else if (c < 0x100) {
      append_hex_escape(out, 'x', c, 2);
    } else {
      append_hex_escape(out, 'u', c, 4);
    }
  }
  out += '"';
  return out;
}

Result<std::string, YamlError> string_scalar(std::string_view text, ScalarStyle style) {
  const StringShape shape = KV_TRY(inspect(text));
  if (!shape.printable_inline || style == ScalarStyle::DoubleQuoted) return double_quoted(text);
  if (style != ScalarStyle::SingleQuoted && can_be_plain(text)) return std::string(text);
  return single_quoted(text);
}

// What one pass over a text of printable ASCII learns for append_string_scalar.
struct AsciiShape {
  bool printable_ascii = true;  // every byte from ' ' to '~'
  bool colon_space = false;     // holds ": "
  bool space_hash = false;      // holds " #"
  bool quote = false;           // holds '\''
};

// The bytes inspect_ascii looks for, as bits of a table; the pass only ORs them together.
enum AsciiByte : std::uint8_t { kOther = 1, kColon = 2, kSpace = 4, kHash = 8, kQuote = 16 };

constexpr std::array<std::uint8_t, 256> kAsciiBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    if (c < 0x20 || c > 0x7E) table[c] = kOther;
  }
  table[':'] = kColon;
  table[' '] = kSpace;
  table['#'] = kHash;
  table['\''] = kQuote;
  return table;
}();

AsciiShape inspect_ascii(std::string_view text) {
  std::uint8_t seen = 0;
  for (const char c : text) seen |= kAsciiBytes[static_cast<unsigned char>(c)];
  AsciiShape shape;
  shape.printable_ascii = (seen & kOther) == 0;
  shape.quote = (seen & kQuote) != 0;
  if ((seen & kSpace) != 0) {
    shape.colon_space = (seen & kColon) != 0 && text.find(": ") != std::string_view::npos;
    shape.space_hash = (seen & kHash) != 0 && text.find(" #") != std::string_view::npos;
  }
  return shape;
}

// string_scalar appended to `out`; plain text, the common case, is copied once.
Result<void, YamlError> append_string_scalar(std::string_view text, ScalarStyle style,
                                             std::string& out) {
  // Printable ASCII, the common case, decided on one pass as below.
  if (style != ScalarStyle::DoubleQuoted) {
    const AsciiShape ascii = inspect_ascii(text);
    if (ascii.printable_ascii) {
      if (style != ScalarStyle::SingleQuoted && !ascii.colon_space && !ascii.space_hash &&
          can_be_plain_start_and_end(text)) {
        out += text;
      } else if (!ascii.quote) {
        out += '\'';
        out += text;
        out += '\'';
      } else {
        append_single_quoted(text, out);
      }
      return {};
    }
  }
  const StringShape shape = KV_TRY(inspect(text));
  if (!shape.printable_inline || style == ScalarStyle::DoubleQuoted) {
    out += double_quoted(text);
  } else if (style != ScalarStyle::SingleQuoted && can_be_plain(text)) {
    out += text;
  } else {
    append_single_quoted(text, out);
  }
  return {};
}

// One line of text for a scalar (any style but the literal block).
Result<std::string, YamlError> inline_scalar(const Node& node) {
  if (node.kind() == NodeKind::String) return string_scalar(node.as_string(), node.style());
  return detail::scalar_text(node);
}

bool is_scalar(const Node& node) {
  switch (node.kind()) {
    case NodeKind::Null:
    case NodeKind::Bool:
    case NodeKind::Int:
    case NodeKind::Float:
    case NodeKind::String:
      return true;
    default:
      return false;
  }
}

bool is_block_collection(const Node& node) {
  return (node.kind() == NodeKind::Sequence && !node.items().empty()) ||
         (node.kind() == NodeKind::Mapping && !node.members().empty());
}

// Where a value stands: after "key:", or after "- ", "? " or ": " where a collection may
// start on the same line.
enum class Placement { MappingValue, Compact };

constexpr std::string_view kSplicedTag =
    "\x01"
    "spliced";

class Writer {
 public:
  explicit Writer(const SplicedLists* lists = nullptr) : lists_(lists) {}

  Result<std::string, YamlError> write(const Node& root) {
    // Spliced lists are most of a text that has them: room for them, their indentation and the
    // rest of the tree, so that the text is not copied at every doubling. Room never written to
    // costs no memory.
    if (lists_ != nullptr) {
      const std::size_t spliced = lists_->text_bytes();
      if (spliced != 0) out_.reserve(spliced + spliced / 4 + (std::size_t{4} << 20));
    }
    if (root.kind() == NodeKind::Tagged) {
      KV_TRY_VOID(check_tag(root.tag()));
      out_ += root.tag();
      const Node& value = root.tagged_value();
      KV_TRY_VOID(check_single_tag(value));
      if (is_block_collection(value)) {
        out_ += '\n';
        KV_TRY_VOID(write_block(value, 0, false, 1));
      } else {
        out_ += ' ';
        out_ += KV_TRY(collection_or_scalar_inline(value));
        out_ += '\n';
      }
    } else if (is_block_collection(root)) {
      KV_TRY_VOID(write_block(root, 0, false, 1));
    } else {
      // A root string is never a literal block: its indentation would have no parent.
      out_ += KV_TRY(collection_or_scalar_inline(root));
      out_ += '\n';
    }
    return std::move(out_);
  }

 private:
  static Result<std::string, YamlError> collection_or_scalar_inline(const Node& node) {
    if (node.kind() == NodeKind::Sequence) return std::string("[]");
    if (node.kind() == NodeKind::Mapping) return std::string("{}");
    return inline_scalar(node);
  }

  static Result<void, YamlError> check_depth(std::size_t depth) {
    if (depth <= detail::kMaxTreeDepth) return {};
    return unexpected(write_error("nesting too deep to write (more than " +
                                  std::to_string(detail::kMaxTreeDepth) + " levels)"));
  }

  void indent(std::size_t columns) { out_.append(columns, ' '); }

  // A non-empty collection whose first line starts at `column` (or, when `first_inline`,
  // right where the output stands).
  Result<void, YamlError> write_block(const Node& node, std::size_t column, bool first_inline,
                                      std::size_t depth) {
    KV_TRY_VOID(check_depth(depth));
    if (node.kind() == NodeKind::Sequence) {
      bool first = true;
      for (const Node& item : node.items()) {
        if (!(first && first_inline)) indent(column);
        first = false;
        out_ += '-';
        KV_TRY_VOID(write_after_indicator(item, column, Placement::Compact, depth));
      }
      return {};
    }
    bool first = true;
    for (const auto& [key, value] : node.members()) {
      if (!(first && first_inline)) indent(column);
      first = false;
      KV_TRY_VOID(write_member(key, value, column, depth));
    }
    return {};
  }

  // A key stands on one line: a scalar as usual, a collection in flow style. Short keys are
  // implicit ("key: value"); longer ones take the explicit form ("? key\n: value"), since
  // implicit keys are limited to 1024 characters. A block collection never stands as a key, so
  // that no explicit key stands inside another.
  Result<void, YamlError> write_member(const Node& key, const Node& value, std::size_t column,
                                       std::size_t depth) {
    const std::string key_text = KV_TRY(key_line(key, depth + 1));
    if (key_text.size() <= kMaxImplicitKeyBytes) {
      out_ += key_text;
      out_ += ':';
      return write_after_indicator(value, column, Placement::MappingValue, depth);
    }
    out_ += "? ";
    out_ += key_text;
    out_ += '\n';
    indent(column);
    out_ += ':';
    return write_after_indicator(value, column, Placement::Compact, depth);
  }

  // `node` on one line: scalars as everywhere, collections in flow style with every string
  // double-quoted, which is safe among flow indicators.
  static Result<void, YamlError> append_flow(const Node& node, std::string& out,
                                             std::size_t depth) {
    KV_TRY_VOID(check_depth(depth));
    switch (node.kind()) {
      case NodeKind::Tagged:
        KV_TRY_VOID(check_tag(node.tag()));
        KV_TRY_VOID(check_single_tag(node.tagged_value()));
        out += node.tag();
        out += ' ';
        return append_flow(node.tagged_value(), out, depth);
      case NodeKind::Sequence: {
        out += '[';
        const char* separator = "";
        for (const Node& item : node.items()) {
          out += separator;
          separator = ", ";
          KV_TRY_VOID(append_flow(item, out, depth + 1));
        }
        out += ']';
        return {};
      }
      case NodeKind::Mapping: {
        out += '{';
        const char* separator = "";
        for (const auto& [key, value] : node.members()) {
          out += separator;
          separator = ", ";
          KV_TRY_VOID(append_flow_key(key, out, depth + 1));
          out += ": ";
          KV_TRY_VOID(append_flow(value, out, depth + 1));
        }
        out += '}';
        return {};
      }
      case NodeKind::String:
        KV_TRY_VOID(inspect(node.as_string()));
        out += double_quoted(node.as_string());
        return {};
      default:
        out += detail::scalar_text(node);
        return {};
    }
  }

  // Inside a flow mapping a collection key, and a key too long to be implicit, is written
  // explicitly: "? [a]: b".
  static Result<void, YamlError> append_flow_key(const Node& key, std::string& out,
                                                 std::size_t depth) {
    std::string text;
    KV_TRY_VOID(append_flow(key, text, depth));
    if (key.untagged().is_sequence() || key.untagged().is_mapping() ||
        text.size() > kMaxImplicitKeyBytes) {
      out += "? ";
    }
    out += text;
    return {};
  }

  static Result<std::string, YamlError> key_line(const Node& key, std::size_t depth) {
    std::string text;
    const Node* value = &key;
    if (key.kind() == NodeKind::Tagged) {
      KV_TRY_VOID(check_tag(key.tag()));
      KV_TRY_VOID(check_single_tag(key.tagged_value()));
      text = key.tag() + " ";
      value = &key.tagged_value();
    }
    if (is_scalar(*value)) {
      text += KV_TRY(inline_scalar(*value));
    } else {
      KV_TRY_VOID(append_flow(*value, text, depth));
    }
    return text;
  }

  // Writes `node` after an indicator that stands in a collection at `column`; the output
  // stands right after the indicator.
  Result<void, YamlError> write_after_indicator(const Node& node, std::size_t column,
                                                Placement placement, std::size_t depth) {
    if (const SplicedLists::List* list = lists_ != nullptr ? lists_->find(node) : nullptr) {
      return write_spliced(*list, column, placement, depth);
    }
    if (node.kind() == NodeKind::Tagged) {
      KV_TRY_VOID(check_tag(node.tag()));
      out_ += ' ';
      out_ += node.tag();
      const Node& value = node.tagged_value();
      KV_TRY_VOID(check_single_tag(value));
      // A collection cannot start on its tag's line.
      if (is_block_collection(value)) {
        out_ += '\n';
        return write_block(value, column + kIndentStep, false, depth + 1);
      }
      return write_scalar_line(value, column);
    }
    if (is_block_collection(node)) {
      if (placement == Placement::MappingValue) {
        out_ += '\n';
        return write_block(node, column + kIndentStep, false, depth + 1);
      }
      out_ += ' ';
      return write_block(node, column + kIndentStep, true, depth + 1);
    }
    return write_scalar_line(node, column);
  }

  // A spliced list as write_after_indicator writes a sequence of its strings: the items copied
  // as they are, each after its indentation, into text sized once.
  Result<void, YamlError> write_spliced(const SplicedLists::List& list, std::size_t column,
                                        Placement placement, std::size_t depth) {
    const std::size_t count = list.ends.size();
    if (count == 0) {
      out_ += " []\n";
      return {};
    }
    KV_TRY_VOID(check_depth(depth + 1));
    if (list.error) return unexpected(*list.error);
    const std::size_t item_column = column + kIndentStep;
    const bool first_indented = placement == Placement::MappingValue;
    const std::size_t bytes =
        1 + list.items.size() + (first_indented ? count : count - 1) * item_column;
    const std::size_t start = out_.size();
    if (out_.capacity() < start + bytes) out_.reserve(std::max(start + bytes, 2 * out_.capacity()));
    out_.resize(start + bytes);
    char* to = out_.data() + start;
    *to++ = first_indented ? '\n' : ' ';
    const char* items = list.items.data();
    std::size_t begin = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0 || first_indented) {
        std::memset(to, ' ', item_column);
        to += item_column;
      }
      const std::size_t size = list.ends[i] - begin;
      std::memcpy(to, items + begin, size);
      to += size;
      begin = list.ends[i];
    }
    return {};
  }

  static Result<void, YamlError> check_single_tag(const Node& tagged_value) {
    if (tagged_value.kind() != NodeKind::Tagged) return {};
    return unexpected(write_error("a value carries two tags"));
  }

  // " text\n", or a literal block whose lines are indented one step below `column`.
  Result<void, YamlError> write_scalar_line(const Node& node, std::size_t column) {
    if (node.kind() == NodeKind::String &&
        (node.style() == ScalarStyle::Literal || node.style() == ScalarStyle::Folded)) {
      const StringShape shape = KV_TRY(inspect(node.as_string()));
      // Blank lines only are written in double quotes, where every space can be seen.
      if (shape.has_line_feed && shape.literal_content && !shape.only_blanks) {
        write_literal(node.as_string(), column + kIndentStep);
        return {};
      }
    }
    out_ += ' ';
    if (node.kind() == NodeKind::String) {
      KV_TRY_VOID(append_string_scalar(node.as_string(), node.style(), out_));
    } else {
      out_ += KV_TRY(collection_or_scalar_inline(node));
    }
    out_ += '\n';
    return {};
  }

  // The indentation indicator is always given, so leading blank lines or spaces cannot
  // mislead the reader; the chomping indicator restores the exact trailing line feeds.
  void write_literal(std::string_view text, std::size_t content_column) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    char chomping = '-';
    if (text.back() == '\n') {
      lines.pop_back();  // the empty text after the final line feed
      chomping = lines.back().empty() ? '+' : '\0';
    }
    out_ += " |";
    out_ += std::to_string(kIndentStep);
    if (chomping != '\0') out_ += chomping;
    out_ += '\n';
    for (std::string_view line : lines) {
      if (!line.empty()) {
        indent(content_column);
        out_.append(line);
      }
      out_ += '\n';
    }
  }

  const SplicedLists* lists_;
  std::string out_;
};

}  // namespace

void SplicedLists::List::append(std::string_view text) {
  if (!error) {
    items += "- ";
    if (auto written = append_string_scalar(text, ScalarStyle::Any, items); !written) {
      // The writer reports the error of a list that holds strings; the strings are not needed.
      error = std::move(written).error();
      items.clear();
    } else {
      items += '\n';
    }
  }
  ends.push_back(items.size());
}

Node SplicedLists::add(const std::vector<std::string>& texts) {
  auto list = std::make_shared<List>();
  list->items.reserve(texts.size() * 32);
  list->ends.reserve(texts.size());
  for (const std::string& text : texts) list->append(text);
  return add(std::move(list));
}

Node SplicedLists::add(std::shared_ptr<const List> list) {
  lists_.push_back(std::move(list));
  return Node::tagged(std::string(kSplicedTag), Node::unsigned_integer(lists_.size() - 1));
}

std::size_t SplicedLists::text_bytes() const {
  constexpr std::size_t kUsualIndentation = 8;
  std::size_t bytes = 0;
  for (const auto& list : lists_)
    bytes += list->items.size() + list->ends.size() * kUsualIndentation;
  return bytes;
}

const SplicedLists::List* SplicedLists::find(const Node& node) const {
  if (node.kind() != NodeKind::Tagged || node.tag() != kSplicedTag) return nullptr;
  const Node& index = node.tagged_value();
  if (index.kind() != NodeKind::Int || index.as_uint() >= lists_.size()) return nullptr;
  return lists_[index.as_uint()].get();
}

Result<std::string, YamlError> write_yaml(const Node& node) { return Writer().write(node); }

Result<std::string, YamlError> write_yaml(const Node& node, const SplicedLists& lists) {
  return Writer(&lists).write(node);
}

}  // namespace korvalen::yaml
