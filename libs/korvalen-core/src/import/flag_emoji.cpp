#include "korvalen/import/flag_emoji.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "korvalen/text/unicode.h"

namespace korvalen::import {

namespace {

// Old name -> flagged name. Two proxies may share a name; both become the same flagged name,
// so the first pair recorded is as good as any.
using Renames = std::unordered_map<std::string, std::string>;

// U+1F1E6..U+1F1FF are F0 9F 87 A6..BF in UTF-8. A four-byte sequence that begins with F0 is
// always a character of its own, so a byte search cannot match across characters.
bool is_regional_indicator_at(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return false;
  const auto last = static_cast<unsigned char>(text[i + 3]);
  return text.compare(i, 3, "\xF0\x9F\x87") == 0 && last >= 0xA6 && last <= 0xBF;
}

yaml::Node* sequence_at(yaml::Node& mapping, std::string_view key) {
  yaml::Node* value = mapping.find(key);
  if (value == nullptr || !value->untagged().is_sequence()) return nullptr;
  return &value->untagged();
}

// The text held by `value` (tags unwrapped), or nullptr.
const std::string* text_of(const yaml::Node* value) {
  if (value == nullptr || !value->untagged().is_string()) return nullptr;
  return &value->untagged().as_string();
}

// The keywords lower-cased once: names are matched against every keyword of every row.
const std::vector<std::vector<std::string>>& lower_keywords() {
  static const std::vector<std::vector<std::string>> rows = [] {
    std::vector<std::vector<std::string>> lowered;
    for (const RegionFlag& row : REGION_FLAGS) {
      std::vector<std::string>& keywords = lowered.emplace_back();
      for (std::string_view keyword : row.keywords) {
        if (!keyword.empty()) keywords.push_back(text::to_lower_unicode(keyword));
      }
    }
    return lowered;
  }();
  return rows;
}

void replace_if_renamed(yaml::Node& value, const Renames& renames) {
  const std::string* old_name = text_of(&value);
  if (old_name == nullptr) return;
  const auto renamed = renames.find(*old_name);
  if (renamed != renames.end()) value = yaml::Node::string(renamed->second);
}

Renames flag_proxy_names(yaml::Node& proxies) {
  Renames renames;
  for (yaml::Node& item : proxies.items()) {
    yaml::Node& proxy = item.untagged();
    if (!proxy.is_mapping()) continue;
    yaml::Node* name = proxy.find("name");
    const std::string* old_name = text_of(name);
    if (old_name == nullptr) continue;
    std::string flagged = flagged_name(*old_name);
    if (flagged.size() == old_name->size()) continue;
    std::string old_copy = *old_name;
    *name = yaml::Node::string(flagged);
    renames.try_emplace(std::move(old_copy), std::move(flagged));
  }
  return renames;
}

// Rules and providers keep the old names: a rule naming a node directly is rare, and guessing
// at rule syntax here could corrupt rules that merely contain the text.
void rename_group_references(yaml::Node& proxy_groups, const Renames& renames) {
  for (yaml::Node& item : proxy_groups.items()) {
    yaml::Node& group = item.untagged();
    if (!group.is_mapping()) continue;
    if (yaml::Node* members = sequence_at(group, "proxies")) {
      for (yaml::Node& member : members->items()) replace_if_renamed(member, renames);
    }
    if (yaml::Node* selected = group.find("default-selected")) {
      replace_if_renamed(*selected, renames);
    }
  }
}

}  // namespace

bool has_region_flag(std::string_view name) {
  for (std::size_t i = 0; i + 8 <= name.size(); ++i) {
    if (is_regional_indicator_at(name, i) && is_regional_indicator_at(name, i + 4)) return true;
  }
  return false;
}

std::optional<std::string_view> region_flag_for(std::string_view name) {
  const std::string lower_name = text::to_lower_unicode(name);
  const auto& rows = lower_keywords();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (const std::string& keyword : rows[row]) {
      if (lower_name.find(keyword) != std::string::npos) return REGION_FLAGS[row].flag;
    }
  }
  return std::nullopt;
}

std::string flagged_name(std::string_view name) {
  if (has_region_flag(name)) return std::string(name);
  const auto flag = region_flag_for(name);
  if (!flag) return std::string(name);
  std::string flagged(*flag);
  flagged += '|';
  flagged += name;
  return flagged;
}

Result<std::string, yaml::YamlError> enrich_flag_emoji(std::string_view source) {
  yaml::Node document = KV_TRY(yaml::read_yaml(source, yaml::kConfigReadLimits));
  enrich_flag_emoji(document);
  return yaml::write_yaml(document);
}

void enrich_flag_emoji(yaml::Node& document) {
  yaml::Node& root = document.untagged();
  if (root.is_mapping()) {
    if (yaml::Node* proxies = sequence_at(root, "proxies")) {
      const Renames renames = flag_proxy_names(*proxies);
      yaml::Node* proxy_groups = renames.empty() ? nullptr : sequence_at(root, "proxy-groups");
      if (proxy_groups != nullptr) rename_group_references(*proxy_groups, renames);
    }
  }
}

}  // namespace korvalen::import
