#include "korvalen/import/flag_emoji.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// A node keeps its name when its flagged name is already another node's: two nodes of one name
// would make the engine refuse the configuration.
Renames flag_proxy_names(yaml::Node& proxies) {
  std::unordered_set<std::string> names;
  for (const yaml::Node& item : proxies.items()) {
    const yaml::Node& proxy = item.untagged();
    if (const std::string* name = proxy.is_mapping() ? text_of(proxy.find("name")) : nullptr) {
      names.insert(*name);
    }
  }
  Renames renames;
  for (yaml::Node& item : proxies.items()) {
    yaml::Node& proxy = item.untagged();
    if (!proxy.is_mapping()) continue;
    yaml::Node* name = proxy.find("name");
    const std::string* old_name = text_of(name);
    if (old_name == nullptr) continue;
    std::string flagged = flagged_name(*old_name);
    if (flagged.size() == old_name->size() || names.contains(flagged)) continue;
    names.insert(flagged);
    std::string old_copy = *old_name;
    *name = yaml::Node::string(flagged);
    renames.try_emplace(std::move(old_copy), std::move(flagged));
  }
  return renames;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Where the policy of a rule line is: the field after the payload, which for AND, OR and NOT is
// one parenthesised field holding commas of its own; MATCH has no payload. A SUB-RULE names a
// sub-rule list, not a policy.
std::optional<std::pair<std::size_t, std::size_t>> policy_span(std::string_view rule) {
  std::size_t comma = rule.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view type = trim_spaces(rule.substr(0, comma));
  if (type == "SUB-RULE") return std::nullopt;
  std::size_t start = comma + 1;
  if (type != "MATCH" && type != "FINAL") {
    std::size_t end_of_payload = start;
    if (type == "AND" || type == "OR" || type == "NOT") {
      const std::size_t open = rule.find_first_not_of(" \t", start);
      if (open == std::string_view::npos || rule[open] != '(') return std::nullopt;
      std::size_t depth = 0;
      for (end_of_payload = open; end_of_payload < rule.size(); ++end_of_payload) {
        if (rule[end_of_payload] == '(') ++depth;
        if (rule[end_of_payload] == ')' && --depth == 0) break;
      }
      if (depth != 0) return std::nullopt;
    }
    comma = rule.find(',', end_of_payload);
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
  const std::size_t end = std::min(rule.find(',', start), rule.size());
  return std::pair{start, end};
}

void rename_rule_policy(yaml::Node& value, const Renames& renames) {
  const std::string* rule = text_of(&value);
  if (rule == nullptr) return;
  const auto span = policy_span(*rule);
  if (!span) return;
  const auto renamed = renames.find(std::string(
      trim_spaces(std::string_view(*rule).substr(span->first, span->second - span->first))));
  if (renamed == renames.end()) return;
  std::string changed = *rule;
  changed.replace(span->first, span->second - span->first, renamed->second);
  value = yaml::Node::string(std::move(changed));
}

// A DNS server sent through a proxy: "address#name", options after '&'.
void rename_dns_policy(yaml::Node& value, const Renames& renames) {
  const std::string* server = text_of(&value);
  if (server == nullptr) return;
  const std::size_t hash = server->rfind('#');
  if (hash == std::string::npos) return;
  const std::size_t end = std::min(server->find('&', hash), server->size());
  const auto renamed = renames.find(server->substr(hash + 1, end - hash - 1));
  if (renamed == renames.end()) return;
  std::string changed = *server;
  changed.replace(hash + 1, end - hash - 1, renamed->second);
  value = yaml::Node::string(std::move(changed));
}

void for_each_item(yaml::Node* list, const std::function<void(yaml::Node&)>& change) {
  if (list == nullptr) return;
  yaml::Node& value = list->untagged();
  if (value.is_sequence()) {
    for (yaml::Node& item : value.items()) change(item);
  } else {
    change(*list);
  }
}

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

// Every other place a proxy is named: rules and sub-rules, a node's dialer-proxy, the DNS servers
// sent through a proxy.
void rename_other_references(yaml::Node& root, yaml::Node& proxies, const Renames& renames) {
  const auto rule = [&](yaml::Node& item) { rename_rule_policy(item, renames); };
  for_each_item(sequence_at(root, "rules"), rule);
  if (yaml::Node* sub_rules = root.find("sub-rules"); sub_rules != nullptr) {
    for (auto& [name, list] : sub_rules->untagged().members()) for_each_item(&list, rule);
  }
  for (yaml::Node& item : proxies.items()) {
    yaml::Node& proxy = item.untagged();
    yaml::Node* dialer = proxy.is_mapping() ? proxy.find("dialer-proxy") : nullptr;
    if (dialer != nullptr) replace_if_renamed(*dialer, renames);
  }
  yaml::Node* dns = root.find("dns");
  if (dns == nullptr || !dns->untagged().is_mapping()) return;
  const auto server = [&](yaml::Node& item) { rename_dns_policy(item, renames); };
  for (const char* key :
       {"nameserver", "fallback", "proxy-server-nameserver", "direct-nameserver"}) {
    for_each_item(dns->untagged().find(key), server);
  }
  if (yaml::Node* policy = dns->untagged().find("nameserver-policy"); policy != nullptr) {
    for (auto& [pattern, servers] : policy->untagged().members()) for_each_item(&servers, server);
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
      if (renames.empty()) return;
      if (yaml::Node* proxy_groups = sequence_at(root, "proxy-groups")) {
        rename_group_references(*proxy_groups, renames);
      }
      rename_other_references(root, *proxies, renames);
    }
  }
}

}  // namespace korvalen::import
