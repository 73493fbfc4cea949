#include "korvalen/rules/inline_rule_lists.h"

#include <string_view>
#include <utility>

namespace korvalen::rules {
namespace {

using Json = nlohmann::json;

constexpr unsigned kIndentStep = 2;

// Writes a tree in the layout of nlohmann's serializer, which writes every scalar and every key
// (their escaping and number forms are its own), and the placeholders' lists itself.
class Writer {
 public:
  Writer(std::string& out, const std::vector<std::vector<HeadlessRule>>& lists, bool indented)
      : out_(out),
        lists_(lists),
        indented_(indented),
        scalars_(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict) {}

  void value(const Json& node, unsigned indent) {
    switch (node.type()) {
      case Json::value_t::object:
        object(node, indent);
        return;
      case Json::value_t::array:
        array(node, indent);
        return;
      case Json::value_t::binary:
        rule_list(lists_.at(static_cast<std::size_t>(node.get_binary().subtype())), indent);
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
      scalars_.dump(Json(key), false, false, kIndentStep, 0);
      out_ += indented_ ? ": " : ":";
      value(member, inner);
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

  // Printable ASCII without '"' and '\' is written as it is by the serializer too.
  static bool needs_escaping(std::string_view text) {
    for (const char c : text) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return true;
    }
    return false;
  }

  void text(const std::string& value) {
    if (needs_escaping(value)) {
      scalars_.dump(Json(value), false, false, kIndentStep, 0);
      return;
    }
    out_ += '"';
    out_ += value;
    out_ += '"';
  }

  // [{"key": [value]}, ...]
  void rule_list(const std::vector<HeadlessRule>& rules, unsigned indent) {
    if (rules.empty()) {
      out_ += "[]";
      return;
    }
    open('[');
    const unsigned entry = indent + kIndentStep;
    std::size_t left = rules.size();
    for (const HeadlessRule& rule : rules) {
      if (indented_) out_.append(entry, ' ');
      open('{');
      if (indented_) out_.append(entry + kIndentStep, ' ');
      out_ += '"';
      out_ += rule.key;
      out_ += indented_ ? "\": " : "\":";
      open('[');
      if (indented_) out_.append(entry + 2 * kIndentStep, ' ');
      if (rule.port) {
        out_ += std::to_string(*rule.port);
      } else {
        text(rule.text);
      }
      separate(true);
      close(']', entry + kIndentStep);
      separate(true);
      close('}', entry);
      separate(--left == 0);
    }
    close(']', indent);
  }

  std::string& out_;
  const std::vector<std::vector<HeadlessRule>>& lists_;
  bool indented_;
  nlohmann::detail::serializer<Json> scalars_;
};

}  // namespace

Json InlineRuleLists::add(std::vector<HeadlessRule> rules) {
  lists_.push_back(std::move(rules));
  return Json::binary({}, lists_.size() - 1);
}

Result<std::string, std::string> InlineRuleLists::write(const Json& document, bool indented) const {
  std::string out;
  try {
    Writer(out, lists_, indented).value(document, 0);
  } catch (const Json::exception& error) {
    return unexpected(std::string(error.what()));
  }
  return out;
}

}  // namespace korvalen::rules
