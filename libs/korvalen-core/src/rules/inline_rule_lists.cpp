/*
 * Lets a JSON document carry long rule lists without building a JSON node for each rule. Adding a
 * list stores it and returns a small placeholder value, which the caller puts in the document
 * where the list belongs. Writing then walks the document, and where it meets a placeholder it
 * writes the stored list's rules straight into the output text. The placeholder holds just a
 * position in this object's lists, so a document must be written by the same object that handed
 * out its placeholders.
 */
#include "korvalen/rules/inline_rule_lists.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalen::rules {
namespace {

using Json = nlohmann::json;

constexpr unsigned kIndentStep = 2;

// Writes a tree in the layout of nlohmann's serializer, which writes every scalar and every key
// (their escaping and number forms are its own), and the placeholders' lists itself.
class Writer {
 public:
  Writer(std::string& out, const std::vector<std::shared_ptr<const HeadlessRuleList>>& lists,
         bool indented)
      : out_(out),
        lists_(lists),
        indented_(indented),
        scalars_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict) {}

  // Writes `node` without indenting its first line: the caller has already put the indentation or
  // the key there, and `indent` applies to the lines that follow.
  void value(const Json& node, unsigned indent) {
    switch (node.type()) {
      case Json::value_t::object:
        object(node, indent);
        return;
      case Json::value_t::array:
        array(node, indent);
        return;
      // Binary values are reserved for placeholders: the subtype is the position that add() gave
      // the list. JSON text has no binary form, so parsed documents bring none of their own.
      case Json::value_t::binary:
        rule_list(*lists_.at(static_cast<std::size_t>(node.get_binary().subtype())), indent);
        return;
      default:
        scalars_.dump(node, indented_, false, kIndentStep, indent);
    }
  }

 private:
  void open(char bracket) {
    out_ += bracket;
    if (indented_) out_ += '\n';
  }

  void separate(bool last) {
    if (!last) out_ += ',';
    if (indented_) out_ += '\n';
  }

  void close(char bracket, unsigned indent) {
    if (indented_) out_.append(indent, ' ');
    out_ += bracket;
  }

  void object(const Json& node, unsigned indent) {
    if (node.empty()) {
      out_ += "{}";
      return;
    }
    open('{');
    const unsigned inner = indent + kIndentStep;
    std::size_t left = node.size();
    for (const auto& [key, member] : node.items()) {
      if (indented_) out_.append(inner, ' ');
      // Dumped as a JSON string so that quotes and control characters in a key are escaped.
      scalars_.dump(Json(key), false, false, kIndentStep, 0);
      out_ += indented_ ? ": " : ":";
      value(member, inner);
      // Counting down finds the last member, which takes no comma, without comparing iterators.
      separate(--left == 0);
    }
    close('}', indent);
  }

  void array(const Json& node, unsigned indent) {
    if (node.empty()) {
      out_ += "[]";
      return;
    }
    open('[');
    const unsigned inner = indent + kIndentStep;
    std::size_t left = node.size();
    for (const Json& item : node) {
      if (indented_) out_.append(inner, ' ');
      value(item, inner);
      separate(--left == 0);
    }
    close(']', indent);
  }

  // The bytes rule_list writes for `list` at `indent`, or a little more.
  std::size_t list_bytes(const HeadlessRuleList& list, unsigned indent) const {
    constexpr std::size_t kLongestKey = 16;
    constexpr std::size_t kLongestPort = 5;
    // Brackets, quotes, separators and line breaks, and the indentation of the five lines.
    const std::size_t per_rule =
        kLongestKey + kLongestPort + 16 + (indented_ ? 5 * indent + 8 * kIndentStep : 0);
    return list.size() * per_rule + list.text_bytes() + indent + 4;
  }

  // Room for this list and, the first time, for every list of the document, so that the text
  // grows once rather than being copied at every doubling.
  void reserve_for(const HeadlessRuleList& list, unsigned indent) {
    // Lists still to come are sized with this list's indentation, and half of the text so far plus
    // 4096 bytes is added for the rest of the document. This is only an estimate: too small a
    // guess costs another copy, not correctness.
    if (!sized_) {
      sized_ = true;
      std::size_t all = 0;
      for (const auto& each : lists_) all += list_bytes(*each, indent);
      out_.reserve(out_.size() + all + out_.size() / 2 + 4096);
    }
    const std::size_t needed = out_.size() + list_bytes(list, indent);
    // At least doubles the capacity, since reserving just what is needed could copy the whole text
    // again for every further list.
    if (out_.capacity() < needed) out_.reserve(std::max(needed, 2 * out_.capacity()));
  }

  // [{"key": [value]}, ...]; each rule is the head of its key, its value and the tail.
  void rule_list(const HeadlessRuleList& rules, unsigned indent) {
    if (rules.size() == 0) {
      out_ += "[]";
      return;
    }
    reserve_for(rules, indent);
    const unsigned entry = indent + kIndentStep;
    // The text before a value depends only on the rule's key, so it is built once per key, not
    // once per rule. Without indentation, a key "domain" has the head {"domain":[ and the shared
    // tail ]}, and the text example.com between them gives {"domain":["example.com"]}.
    std::vector<std::string> heads(rules.key_count());
    for (std::size_t k = 0; k < heads.size(); ++k) {
      std::string& head = heads[k];
      if (indented_) head.append(entry, ' ');
      head += '{';
      if (indented_) head.append(1, '\n').append(entry + kIndentStep, ' ');
      head += '"';
      head += rules.key(k);
      head += indented_ ? "\": [" : "\":[";
      if (indented_) head.append(1, '\n').append(entry + 2 * kIndentStep, ' ');
    }
    std::string tail;
    if (indented_) tail.append(1, '\n').append(entry + kIndentStep, ' ');
    tail += ']';
    if (indented_) tail.append(1, '\n').append(entry, ' ');
    tail += '}';
    const std::string_view separator = indented_ ? ",\n" : ",";

    open('[');
    const std::size_t count = rules.size();
    for (std::size_t i = 0; i < count; ++i) {
      const HeadlessRuleList::Rule rule = rules[i];
      out_ += heads[rules.key_index(i)];
      // Ports are written as bare numbers. Text marked plain is copied between quotes as it is, so
      // the mark must be set only on text that needs no escaping; other text goes through the
      // serializer.
      if (rule.port) {
        out_ += std::to_string(*rule.port);
      } else if (rule.plain) {
        out_ += '"';
        out_ += rule.text;
        out_ += '"';
      } else {
        scalars_.dump(Json(rule.text), false, false, kIndentStep, 0);
      }
      out_ += tail;
      if (i + 1 < count) {
        out_ += separator;
      } else if (indented_) {
        out_ += '\n';
      }
    }
    close(']', indent);
  }

  // The writer and its serializer append to this same string, so the order of the calls is the
  // order of the text.
  std::string& out_;
  const std::vector<std::shared_ptr<const HeadlessRuleList>>& lists_;
  bool indented_;
  bool sized_ = false;
  nlohmann::detail::serializer<Json> scalars_;
};

}  // namespace

Json InlineRuleLists::add(const std::vector<HeadlessRule>& rules) {
  auto list = std::make_shared<HeadlessRuleList>();
  for (const HeadlessRule& rule : rules) list->add(rule);
  return add(std::move(list));
}

Json InlineRuleLists::add(std::shared_ptr<const HeadlessRuleList> rules) {
  // Lists are only appended, so the positions held by earlier placeholders stay valid.
  lists_.push_back(std::move(rules));
  return Json::binary({}, lists_.size() - 1);
}

Result<std::string, std::string> InlineRuleLists::write(const Json& document, bool indented) const {
  std::string out;
  try {
    // The strict error handler throws on text that is not valid UTF-8. The partly written output
    // is then dropped and the caller gets the message.
    Writer(out, lists_, indented).value(document, 0);
  } catch (const Json::exception& error) {
    return unexpected(std::string(error.what()));
  }
  return out;
}

}  // namespace korvalen::rules
