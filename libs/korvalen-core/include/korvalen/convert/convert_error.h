#pragma once

// The one error of the sing-box conversion. Every text inside it is composed in the message
// language of the moment the error is raised; the display text adds the fixed frame of its
// kind in the language of the moment it is shown.

#include <string>

namespace korvalen::convert {

class ConvertError {
 public:
  enum class Kind {
    UnsupportedProxyType,
    InvalidGroup,
    GroupNotConvertible,
    UnsupportedRuleType,
    MissingProxies,
    Parse,
    DropsResolutionSemantics,
  };

  // A proxy type the converter does not know, or "group type {}" for a proxy group.
  static ConvertError unsupported_proxy_type(std::string subject);
  // A bad proxy-group name, value or member; the finished message.
  static ConvertError invalid_group(std::string message);
  // A proxy-group feature sing-box cannot express; the finished message.
  static ConvertError group_not_convertible(std::string message);
  // The position text of the rule ("rules entry {}").
  static ConvertError unsupported_rule_type(std::string position);
  static ConvertError missing_proxies();
  // Unreadable input and every other refusal; the complete message.
  static ConvertError parse(std::string message);
  // The refused top-level sections, joined, and the hint that follows them.
  static ConvertError drops_resolution_semantics(std::string sections, std::string hint);

  Kind kind() const { return kind_; }
  // The payload: the subject, message or position; the sections of DropsResolutionSemantics;
  // empty for MissingProxies.
  const std::string& text() const { return text_; }
  // The hint of DropsResolutionSemantics; empty otherwise.
  const std::string& hint() const { return hint_; }

  bool operator==(const ConvertError&) const = default;

 private:
  ConvertError(Kind kind, std::string text, std::string hint = {})
      : kind_(kind), text_(std::move(text)), hint_(std::move(hint)) {}

  Kind kind_;
  std::string text_;
  std::string hint_;
};

// What the user reads: "Unsupported proxy type: {}", the payload alone for the two group kinds,
// "Unsupported rule type: {}", "Configuration is missing `proxies`", "Parse failed: {}" and
// "Switching to sing-box would drop resolution semantics for: {}. {}" (or their Chinese forms).
std::string convert_error_message(const ConvertError& error);

}  // namespace korvalen::convert
