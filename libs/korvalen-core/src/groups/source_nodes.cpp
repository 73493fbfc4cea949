/*
 * Lists the node names a Clash-format document offers to custom groups, and tells whether a source
 * text is in sing-box form instead. list_source_nodes is all or nothing: the first nameless or
 * repeated entry replaces the whole list with an error, while built-in policies are passed over
 * quietly.
 */
#include "korvalen/groups/source_nodes.h"

#include <algorithm>
#include <set>

#include "document_fields.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::groups {

namespace {

constexpr text::Bilingual kInlineProxiesOnly{"Only Clash-format inline proxies are supported",
                                             "首版仅支持 Clash 格式内联节点"};
constexpr text::Bilingual kNodeHasNoName{"Node has no name", "节点缺少名称"};
constexpr text::Bilingual kDuplicateNodeNames{"Duplicate node names", "来源节点名称重复"};

bool is_builtin_proxy_type(const nlohmann::json& type) {
  // get_ref throws when the value is not a string, so this check has to come first.
  if (!type.is_string()) return false;
  const auto& text = type.get_ref<const std::string&>();
  return std::ranges::find(kBuiltinProxyTypes, text) != kBuiltinProxyTypes.end();
}

}  // namespace

bool is_builtin_policy_name(std::string_view name) {
  return std::ranges::find(kBuiltinPolicyNames, name) != kBuiltinPolicyNames.end();
}

Result<std::vector<std::string>, std::string> list_source_nodes(const nlohmann::json& document) {
  const nlohmann::json& proxies = detail::field(document, "proxies");
  if (!proxies.is_array()) return unexpected(text::pick(kInlineProxiesOnly));

  std::vector<std::string> nodes;
  // Views into the document's own strings, which stay in place during the loop.
  std::set<std::string_view> seen;
  for (const nlohmann::json& proxy : proxies) {
    const nlohmann::json& name = detail::field(proxy, "name");
    if (!name.is_string()) return unexpected(text::pick(kNodeHasNoName));
    const auto& text = name.get_ref<const std::string&>();
    // An empty name cannot be told apart from a missing reference, so it counts as a clash.
    if (text.empty() || !seen.insert(text).second) {
      return unexpected(text::pick(kDuplicateNodeNames));
    }
    // Skipped only after the name is recorded, so a built-in entry and a server sharing a name
    // still count as duplicates. A document with nothing but built-in entries gives an empty list,
    // not an error.
    if (is_builtin_policy_name(text) || is_builtin_proxy_type(detail::field(proxy, "type"))) {
      continue;
    }
    nodes.push_back(text);
  }
  return nodes;
}

bool is_native_singbox_source(std::string_view text) {
  auto document = yaml::read_yaml_sorted(text, yaml::kConfigReadLimits);
  if (!document || !document->is_object()) return false;
  // The key alone decides, even when its value is null or empty.
  if (document->contains("proxies")) return false;
  return detail::field(*document, "outbounds").is_array();
}

}  // namespace korvalen::groups
