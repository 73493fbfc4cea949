/*
 * Keeps conversion failures as a kind plus detail text, and words them for the user only when a
 * message is asked for. The named constructors move their argument in unchanged, and
 * convert_error_message later picks the English and Chinese sentence by kind and fills the detail
 * in. Group errors differ, because their text is already a whole sentence.
 */
#include "korvalen/convert/convert_error.h"

#include "korvalen/text/bilingual.h"

namespace korvalen::convert {

ConvertError ConvertError::unsupported_proxy_type(std::string subject) {
  return ConvertError(Kind::UnsupportedProxyType, std::move(subject));
}
ConvertError ConvertError::invalid_group(std::string message) {
  return ConvertError(Kind::InvalidGroup, std::move(message));
}
ConvertError ConvertError::group_not_convertible(std::string message) {
  return ConvertError(Kind::GroupNotConvertible, std::move(message));
}
ConvertError ConvertError::unsupported_rule_type(std::string position) {
  return ConvertError(Kind::UnsupportedRuleType, std::move(position));
}
// No detail is stored, since the message for this kind is fixed.
ConvertError ConvertError::missing_proxies() { return ConvertError(Kind::MissingProxies, {}); }
ConvertError ConvertError::parse(std::string message) {
  return ConvertError(Kind::Parse, std::move(message));
}
ConvertError ConvertError::drops_resolution_semantics(std::string sections, std::string hint) {
  return ConvertError(Kind::DropsResolutionSemantics, std::move(sections), std::move(hint));
}

std::string convert_error_message(const ConvertError& error) {
  switch (error.kind()) {
    case ConvertError::Kind::UnsupportedProxyType:
      return text::format({"Unsupported proxy type: {}", "不支持的代理类型：{}"}, {error.text()});
    // group_conversion.cpp formats these two before building the error, group name included, so
    // another template here would wrap a sentence in a sentence.
    case ConvertError::Kind::InvalidGroup:
    case ConvertError::Kind::GroupNotConvertible:
      return error.text();
    case ConvertError::Kind::UnsupportedRuleType:
      return text::format({"Unsupported rule type: {}", "不支持的规则类型：{}"}, {error.text()});
    case ConvertError::Kind::MissingProxies:
      return text::pick({"Configuration is missing `proxies`", "配置缺少 proxies 段"});
    case ConvertError::Kind::Parse:
      return text::format({"Parse failed: {}", "解析失败：{}"}, {error.text()});
    case ConvertError::Kind::DropsResolutionSemantics:
      return text::format({"Switching to sing-box would drop resolution semantics for: {}. {}",
                           "切换到 sing-box 会丢失以下配置的解析语义：{}。{}"},
                          {error.text(), error.hint()});
  }
  // Reached only when kind() matches none of the cases, since each case returns.
  return {};
}

}  // namespace korvalen::convert
