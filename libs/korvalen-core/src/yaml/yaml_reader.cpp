// Reads YAML through libyaml's event parser into the ordered tree; JSON text goes to the strict
// JSON reader instead.
//
// libyaml is the parser gopkg.in/yaml.v3 was ported from, and mihomo reads its configuration
// with yaml.v3: the two accept the same shapes, the non-strict ones users paste included (a flow
// sequence whose closing bracket stands at column 0, a comment right after a quoted scalar, a
// continuation line of a quoted string indented less than its key). libyaml only scans and
// parses here: it builds no document, never resolves aliases or merge keys, and keeps its own
// state on heap stacks rather than on the call stack. The builder does the rest.

#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvalen/yaml/yaml.h"
#include "reader_detail.h"
#include "yaml_detail.h"

namespace korvalen::yaml {
namespace {

using detail::Position;

Position position_of(const yaml_mark_t& mark) {
  // libyaml counts lines and columns (in characters) from 0.
  return {static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

std::string_view text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_PLAIN_SCALAR_STYLE:
      return ScalarStyle::Plain;
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::Folded;
    default:
      return ScalarStyle::Any;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, to be given back with yaml_event_delete; false on a syntax error.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

  // yaml.v3 scans two tokens ahead of the one its parser looks at, so when its first document
  // ends it has scanned the two tokens after the one that ends it ("---", "..." or the end of
  // the text): a second document that does not scan there fails the reading, though none of it
  // is parsed. Scans as far after `end`, the first document's end event; false on a scanning
  // error, which error() then describes.
  bool scan_past_document_end(const yaml_event_t& end) {
    // The ending token is still queued after an implicit end; "..." was taken off the queue.
    const std::size_t ending =
        parser_.tokens_parsed - (end.data.document_end.implicit != 0 ? 0 : 1);
    const std::size_t wanted = ending + kTokensAhead + 1;
    while (!queued_stream_end() && parser_.tokens_parsed + queued_tokens() < wanted) {
      yaml_token_t token;
      if (yaml_parser_scan(&parser_, &token) == 0) {
        // libyaml goes on scanning while the token it hands out may be a mapping key; yaml.v3,
        // still looking at the ending token, stopped once it had the tokens wanted.
        return parser_.tokens_parsed + queued_tokens() >= wanted;
      }
      const bool stream_end = token.type == YAML_STREAM_END_TOKEN;
      yaml_token_delete(&token);
      if (stream_end) break;
    }
    return true;
  }

  // "did not find expected ',' or ']' while parsing a flow sequence started at line 1 column 4",
  // at the place of the problem.
  YamlError error() const {
    if (parser_.error == YAML_MEMORY_ERROR) return YamlError{"out of memory while parsing", 0, 0};
    std::string message = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    if (parser_.context != nullptr) {
      const Position started = position_of(parser_.context_mark);
      message += std::string(" ") + parser_.context + " started at line " +
                 std::to_string(started.line) + " column " + std::to_string(started.column);
    }
    return detail::error_at(std::move(message), position_of(parser_.problem_mark));
  }

 private:
  static constexpr std::size_t kTokensAhead = 2;

  std::size_t queued_tokens() const {
    return static_cast<std::size_t>(parser_.tokens.tail - parser_.tokens.head);
  }
  bool queued_stream_end() const {
    if (parser_.stream_end_produced != 0) return true;
    for (const yaml_token_t* token = parser_.tokens.head; token != parser_.tokens.tail; ++token) {
      if (token->type == YAML_STREAM_END_TOKEN) return true;
    }
    return false;
  }

  yaml_parser_t parser_;
};

// yaml.v3 reads YAML 1.1 only: a %YAML directive of any other version is refused.
std::optional<YamlError> incompatible_version(const yaml_event_t& start) {
  const yaml_version_directive_t* version = start.data.document_start.version_directive;
  if (version == nullptr || (version->major == 1 && version->minor == 1)) return std::nullopt;
  return detail::error_at("found incompatible YAML document", position_of(start.start_mark));
}

class EventGuard {
 public:
  explicit EventGuard(yaml_event_t& event) : event_(event) {}
  ~EventGuard() { yaml_event_delete(&event_); }
  EventGuard(const EventGuard&) = delete;
  EventGuard& operator=(const EventGuard&) = delete;

 private:
  yaml_event_t& event_;
};

Result<void, YamlError> on_event(const yaml_event_t& event, detail::DocumentBuilder& builder,
                                 std::size_t& documents) {
  const Position at = position_of(event.start_mark);
  switch (event.type) {
    case YAML_DOCUMENT_START_EVENT:
      if (++documents > 1) return unexpected(detail::error_at("more than one document", at));
      if (auto refused = incompatible_version(event)) return unexpected(std::move(*refused));
      return {};
    case YAML_SCALAR_EVENT: {
      const auto& scalar = event.data.scalar;
      std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
      return builder.scalar(std::move(text), style_of(scalar.style),
                            detail::read_tag(text_of(scalar.tag)), text_of(scalar.anchor), at);
    }
    case YAML_ALIAS_EVENT:
      return builder.alias(text_of(event.data.alias.anchor), at);
    case YAML_SEQUENCE_START_EVENT: {
      const auto& start = event.data.sequence_start;
      return builder.collection_start(false, detail::read_tag(text_of(start.tag)),
                                      text_of(start.anchor), at);
    }
    case YAML_MAPPING_START_EVENT: {
      const auto& start = event.data.mapping_start;
      return builder.collection_start(true, detail::read_tag(text_of(start.tag)),
                                      text_of(start.anchor), at);
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      return builder.collection_end();
    default:
      return {};
  }
}

// YAML text is UTF-8 of printable characters only. libyaml refuses the rest too, but reads
// UTF-16 when the text starts like it, and tells less about the place; the check comes first.
// Whether all eight bytes of `word` are printable ASCII (0x20 to 0x7E).
bool all_printable_ascii(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  // With no byte at 0x80 or above, a byte's high bit is set after subtracting 0x20 only when it
  // was below 0x20, and after adding 0x01 only when it was 0x7F.
  return ((word | (word - 0x20 * kOnes) | (word + kOnes)) & kHigh) == 0;
}

Result<void, YamlError> check_characters(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII and the three line characters, the bulk of any configuration, are
    // passed over without decoding, eight bytes at a time where they are all printable.
    if (pos + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (all_printable_ascii(word)) {
        pos += 8;
        continue;
      }
    }
    const auto byte = static_cast<unsigned char>(text[pos]);
    if ((byte >= 0x20 && byte <= 0x7E) || byte == '\n' || byte == '\t' || byte == '\r') {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    char32_t c = 0;
    if (!detail::next_code_point(text, pos, c)) {
      return unexpected(
          detail::error_at("input is not valid UTF-8", detail::position_of_offset(text, start)));
    }
    if (!detail::is_yaml_printable(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string code = "U+";
      for (int shift = c > 0xFFFF ? 20 : 12; shift >= 0; shift -= 4) {
        code += kHex[(c >> shift) & 0xFu];
      }
      return unexpected(detail::error_at(
          "input holds the control character " + code + ", which YAML allows only as an escape",
          detail::position_of_offset(text, start)));
    }
  }
  return {};
}

// The sorted value of a scalar that is not a string.
nlohmann::json non_string_value(const Node& node) {
  switch (node.kind()) {
    case NodeKind::Bool:
      return node.as_bool();
    case NodeKind::Int:
      if (!node.is_unsigned() && node.as_int() < 0) return node.as_int();
      return node.as_uint();
    case NodeKind::Float:
      return node.as_float();
    default:
      return nullptr;
  }
}

// The keys of one mapping handed over member by member, to tell a repeated one: scanned while
// they are few, searched in a set once there are many.
class EntryKeys {
 public:
  void clear() {
    few_.clear();
    many_.clear();
  }

  // Adds `key` unless the mapping has it already; the added key stays valid until the next one.
  std::optional<std::string_view> add(std::string key) {
    if (many_.empty()) {
      if (std::find(few_.begin(), few_.end(), key) != few_.end()) return std::nullopt;
      if (few_.size() < kScanned) return std::string_view(few_.emplace_back(std::move(key)));
      for (std::string& earlier : few_) many_.insert(std::move(earlier));
      few_.clear();
    }
    const auto [added, is_new] = many_.insert(std::move(key));
    if (!is_new) return std::nullopt;
    return std::string_view(*added);
  }

 private:
  static constexpr std::size_t kScanned = 16;
  std::vector<std::string> few_;
  std::set<std::string, std::less<>> many_;
};

// Reads plain data straight into the sorted tree, as read_plain_sorted tells.
class PlainSortedReader {
 public:
  PlainSortedReader(const ReadLimits& limits, RootEntryTaker* take)
      : max_depth_(std::min(limits.max_depth, detail::kMaxTreeDepth)),
        max_nodes_(limits.max_nodes),
        first_document_(limits.first_document),
        take_(take) {}

  std::optional<nlohmann::json> read(std::string_view text) {
    Parser parser(text);
    for (;;) {
      yaml_event_t event;
      if (!parser.next(event)) return std::nullopt;
      const EventGuard guard(event);
      if (event.type == YAML_STREAM_END_EVENT) return std::move(root_);
      if (first_document_ && event.type == YAML_DOCUMENT_END_EVENT) {
        if (!parser.scan_past_document_end(event)) return std::nullopt;
        return std::move(root_);
      }
      if (!take(event)) return std::nullopt;
    }
  }

 private:
  struct Open {
    nlohmann::json value;
    // A mapping's member whose key was read and whose value is awaited; the key is put in place
    // as it is read, so that finding it already there and placing it is one search.
    nlohmann::json* pending = nullptr;
    const std::string* pending_key = nullptr;
  };

  // Where the entries of a taken sequence open: the root mapping, the sequence, the entry.
  static constexpr std::size_t kTakenEntryDepth = 3;

  bool take(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        return ++documents_ == 1 && !incompatible_version(event);
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        if (scalar.tag != nullptr || scalar.anchor != nullptr) return false;
        const std::string_view view(reinterpret_cast<const char*>(scalar.value), scalar.length);
        const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (awaiting_key()) {
          // A key that reads as no string, and the merge key, take the full reading.
          if (plain && (view == "<<" || detail::resolve_non_string(view))) return false;
          if (!count_node()) return false;
          if (in_taken_entry()) {
            const auto key = entry_keys_.add(std::string(view));
            if (!key) return false;
            entry_key_ = *key;
            return true;
          }
          Open& parent = open_.back();
          auto [member, added] =
              parent.value.get_ref<nlohmann::json::object_t&>().try_emplace(std::string(view));
          if (!added) return false;
          parent.pending = &member->second;
          parent.pending_key = &member->first;
          return true;
        }
        if (!count_node()) return false;
        if (plain) {
          if (auto value = detail::resolve_non_string(view)) {
            return deliver(non_string_value(*value));
          }
        }
        if (in_taken_entry()) {
          take_->member(std::exchange(entry_key_, {}), view);
          return true;
        }
        return deliver(nlohmann::json(std::string(view)));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_mapping = event.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* tag =
            is_mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
        const yaml_char_t* anchor =
            is_mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
        if (tag != nullptr || anchor != nullptr || awaiting_key()) return false;
        if (open_.size() + 1 > max_depth_ || !count_node()) return false;
        if (open_.size() == 1) {
          taking_list_ = !is_mapping && take_ != nullptr && open_.front().value.is_object() &&
                         take_->takes(*open_.front().pending_key);
        }
        if (is_mapping && taking_list_ && open_.size() + 1 == kTakenEntryDepth) {
          open_.emplace_back();
          taking_entry_ = true;
          entry_keys_.clear();
          take_->begin_entry(*open_.front().pending_key);
          return true;
        }
        open_.push_back({is_mapping ? nlohmann::json::object() : nlohmann::json::array()});
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (taking_entry_ && open_.size() == kTakenEntryDepth) {
          open_.pop_back();
          taking_entry_ = false;
          take_->end_entry();
          open_.back().value.get_ref<nlohmann::json::array_t&>().emplace_back();
          return true;
        }
        nlohmann::json value = std::move(open_.back().value);
        open_.pop_back();
        return deliver(std::move(value));
      }
      case YAML_ALIAS_EVENT:
        return false;
      default:
        return true;
    }
  }

  // Whether the innermost open collection is a taken entry, read member by member.
  bool in_taken_entry() const { return taking_entry_ && open_.size() == kTakenEntryDepth; }

  bool awaiting_key() const {
    if (in_taken_entry()) return entry_key_.data() == nullptr;
    return !open_.empty() && open_.back().value.is_object() && open_.back().pending == nullptr;
  }

  bool count_node() { return ++nodes_ <= max_nodes_; }

  bool deliver(nlohmann::json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    if (in_taken_entry()) {
      take_->member(std::exchange(entry_key_, {}), value);
      return true;
    }
    Open& parent = open_.back();
    if (parent.value.is_array()) {
      auto& items = parent.value.get_ref<nlohmann::json::array_t&>();
      items.push_back(std::move(value));
      if (taking_list_ && open_.size() + 1 == kTakenEntryDepth) {
        take_->entry(*open_.front().pending_key, items.back());
      }
    } else {
      *parent.pending = std::move(value);
      parent.pending = nullptr;
    }
    return true;
  }

  std::size_t max_depth_;
  std::size_t max_nodes_;
  bool first_document_;
  RootEntryTaker* take_;
  std::vector<Open> open_;
  std::optional<nlohmann::json> root_;
  std::size_t documents_ = 0;
  std::size_t nodes_ = 0;
  // Whether the sequence open under the root's key is taken, and an entry of it is open.
  bool taking_list_ = false;
  bool taking_entry_ = false;
  // The open taken entry's keys, and the key whose value is awaited (no data while none is).
  EntryKeys entry_keys_;
  std::string_view entry_key_;
};

}  // namespace

std::optional<nlohmann::json> detail::read_plain_sorted(std::string_view text,
                                                        const ReadLimits& limits,
                                                        RootEntryTaker* take) {
  if (text.empty() || !check_characters(text)) return std::nullopt;
  return PlainSortedReader(limits, take).read(text);
}

Result<Node, YamlError> read_yaml(std::string_view text, const ReadLimits& limits) {
  if (auto json = detail::read_json_document(text, limits)) return std::move(*json);
  KV_TRY_VOID(check_characters(text));
  Parser parser(text.empty() ? std::string_view("") : text);
  detail::DocumentBuilder builder(limits);
  std::size_t documents = 0;
  for (;;) {
    yaml_event_t event;
    if (!parser.next(event)) return unexpected(parser.error());
    const EventGuard guard(event);
    // yaml.v3 parses no further than the end of the first document: what follows it, a
    // second document or text that does not parse, is never parsed, only scanned a little.
    if (event.type == YAML_STREAM_END_EVENT) return builder.finish();
    if (limits.first_document && event.type == YAML_DOCUMENT_END_EVENT) {
      if (!parser.scan_past_document_end(event)) return unexpected(parser.error());
      return builder.finish();
    }
    KV_TRY_VOID(on_event(event, builder, documents));
  }
}

}  // namespace korvalen::yaml
