#include "korvalen/import/profile_content.h"

#include "korvalen/text/bilingual.h"

namespace korvalen::import {

using store::CoreError;

namespace {

constexpr text::Bilingual kInvalidSyntax{
    "Invalid Clash YAML/JSON syntax; supports Clash YAML, sing-box JSON, Base64, and share-link "
    "lists",
    "Clash YAML/JSON 配置语法无效；支持 Clash YAML、sing-box JSON、Base64 与分享链接列表"};
constexpr text::Bilingual kMissingProxies{
    "Unknown config or Clash YAML missing `proxies` list; supports Clash YAML, sing-box JSON, "
    "Base64, and share-link lists",
    "Clash YAML/未知配置：缺少 proxies 列表；支持 Clash YAML、sing-box JSON、Base64 "
    "与分享链接列表"};

// The value of `key` (tags unwrapped) when it is a sequence, else nullptr.
const yaml::Node* sequence_at(const yaml::Node& mapping, std::string_view key) {
  const yaml::Node* value = mapping.find(key);
  if (value == nullptr || !value->untagged().is_sequence()) return nullptr;
  return &value->untagged();
}

// The text under `key` of every element that is a mapping holding a text there.
std::vector<std::string> texts_of(const yaml::Node& sequence, std::string_view key) {
  std::vector<std::string> names;
  for (const yaml::Node& item : sequence.items()) {
    const yaml::Node& element = item.untagged();
    if (!element.is_mapping()) continue;
    const yaml::Node* name = element.find(key);
    if (name != nullptr && name->untagged().is_string()) {
      names.push_back(name->untagged().as_string());
    }
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>, CoreError> list_profile_node_names(std::string_view text) {
  auto document = yaml::read_yaml(text, yaml::kConfigReadLimits);
  if (!document) return unexpected(CoreError::network(text::pick(kInvalidSyntax)));
  return node_names_of_document(*document);
}

Result<std::vector<std::string>, CoreError> node_names_of_document(const yaml::Node& document) {
  const yaml::Node& root = document.untagged();
  if (root.is_mapping()) {
    if (const yaml::Node* outbounds = sequence_at(root, "outbounds")) {
      return texts_of(*outbounds, "tag");
    }
    if (const yaml::Node* proxies = sequence_at(root, "proxies")) {
      return texts_of(*proxies, "name");
    }
  }
  return unexpected(CoreError::network(text::pick(kMissingProxies)));
}

Result<void, CoreError> validate_profile_content(std::string_view text) {
  KV_TRY_VOID(list_profile_node_names(text));
  return {};
}

bool is_yaml_mapping(const Result<yaml::Node, yaml::YamlError>& read) {
  return read && read->untagged().is_mapping();
}

bool has_bad_override_binding(const std::vector<std::string>& override_ids,
                              const std::set<std::string, std::less<>>& known,
                              std::set<std::string, std::less<>>& seen) {
  for (const std::string& id : override_ids) {
    if (!known.contains(id)) return true;
    if (!seen.insert(id).second) return true;
  }
  return false;
}

}  // namespace korvalen::import
