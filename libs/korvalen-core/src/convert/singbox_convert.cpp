#include "korvalen/convert/singbox_convert.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/convert/clash_records.h"
#include "korvalen/convert/dns_server_entry.h"
#include "korvalen/convert/group_conversion.h"
#include "korvalen/convert/json_text_writer.h"
#include "korvalen/convert/json_values.h"
#include "korvalen/convert/outbound_object.h"
#include "korvalen/convert/proxy_conversion.h"
#include "korvalen/convert/route_rule_sets.h"
#include "korvalen/convert/rule_conversion.h"
#include "korvalen/render/dns_settings.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::convert {
namespace {

using Json = nlohmann::json;

// A section of the source whose meaning a sing-box configuration written by the converter would
// lose: it resolves or captures traffic outside the proxies, groups and rules.
struct RefusedSection {
  std::string_view key;
  text::Bilingual label;
  bool (*counts)(const Json& value);
};

bool present(const Json& value) { return !value.is_null(); }

bool non_empty(const Json& value) {
  return !value.is_null() && !(value.is_object() && value.empty());
}

// A switchable section counts unless it is a mapping that does not switch itself on: an
// "enable" that is absent or exactly false.
bool switched_on(const Json& value) {
  if (value.is_null()) return false;
  if (!value.is_object()) return true;
  const Json* enable = find_key(value, "enable");
  return enable != nullptr && !(enable->is_boolean() && !enable->get<bool>());
}

const RefusedSection kRefusedSections[] = {
    {"dns",
     {"dns (custom DNS upstreams & domain routing)", "dns（自定义 DNS 上游与分域名解析）"},
     present},
    {"hosts", {"hosts (local host mappings)", "hosts（本地域名映射）"}, non_empty},
    {"sniffer", {"sniffer (domain sniffing)", "sniffer（域名嗅探）"}, switched_on},
    {"tun", {"tun (inline core TUN config)", "tun（内核自带 TUN 配置）"}, switched_on},
};

Result<void, ConvertError> refuse_sections(const Json& tree) {
  if (!tree.is_object()) return {};
  std::string sections;
  const std::string_view separator = store::english_messages() ? ", " : "、";
  for (const RefusedSection& section : kRefusedSections) {
    const Json* value = find_key(tree, section.key);
    if (value == nullptr || !section.counts(*value)) continue;
    if (!sections.empty()) sections += separator;
    sections += text::pick(section.label);
  }
  if (sections.empty()) return {};
  return unexpected(ConvertError::drops_resolution_semantics(
      std::move(sections), text::pick({"Keep using mihomo, or remove these sections from the "
                                       "profile and retry",
                                       "请保持 mihomo 内核，或在订阅中移除这些段后重试"})));
}

Result<OutboundNames, ConvertError> defined_outbound_names(const ClashProxies& proxies,
                                                           const std::vector<ClashGroup>& groups) {
  OutboundNames names{"DIRECT"};
  names.reserve(proxies.size() + groups.size() + 1);
  for (const ClashProxy& proxy : proxies) {
    if (proxy.name.empty() || proxy.name == "REJECT") {
      return unexpected(ConvertError::parse(text::format(
          {"Proxy name \"{}\" is empty or reserved", "节点名「{}」保留或为空，不能作为出站标识"},
          {proxy.name})));
    }
    if (!names.insert(proxy.name).second) {
      return unexpected(ConvertError::parse(text::format(
          {"Duplicate or reserved proxy name \"{}\"", "重复的节点名称或与保留出站重名「{}」"},
          {proxy.name})));
    }
  }
  for (const ClashGroup& group : groups) {
    if (group.name.empty() || group.name == "REJECT") {
      return unexpected(ConvertError::invalid_group(text::format(
          {"Policy group name \"{}\" is empty or reserved", "策略组名「{}」保留或为空"},
          {group.name})));
    }
    if (!names.insert(group.name).second) {
      return unexpected(ConvertError::invalid_group(text::format(
          {"Duplicate policy group name \"{}\"", "重复的策略组名「{}」"}, {group.name})));
    }
  }
  return names;
}

Result<std::vector<Json>, ConvertError> rule_entries(Json* rules) {
  if (rules == nullptr || rules->is_null()) return std::vector<Json>();
  if (!rules->is_array()) {
    return unexpected(
        ConvertError::parse(text::format({"Invalid `rules` section type: expected list, got {}",
                                          "rules 段类型错误：期望列表，实际 {}"},
                                         {json_kind_name(*rules)})));
  }
  return std::move(rules->get_ref<Json::array_t&>());
}

Json* member_of(Json& tree, std::string_view key) {
  const auto found = tree.find(key);
  return found == tree.end() ? nullptr : &*found;
}

std::string detour_outbound(const ConvertedRules& rules, const std::vector<ClashGroup>& groups) {
  if (!rules.reject_catch_all) return rules.final_outbound;
  return groups.empty() ? "DIRECT" : groups.front().name;
}

Result<Json, ConvertError> dns_section(const store::DnsSettings& dns, const std::string& detour) {
  const auto dns_failure = [](std::string message) {
    return unexpected(ConvertError::parse(std::move(message)));
  };
  if (auto valid = render::validate_dns_settings(dns, store::EngineKind::SingBox); !valid) {
    return dns_failure(std::move(valid).error());
  }
  Json proxy_server;
  Json local_server;
  if (dns.mode == store::DnsMode::Custom) {
    auto proxy = render::validate_dns_upstream(dns.proxy_nameservers.front());
    if (!proxy) return dns_failure(std::move(proxy).error());
    auto direct = render::validate_dns_upstream(dns.direct_nameservers.front());
    if (!direct) return dns_failure(std::move(direct).error());
    proxy_server = dns_server_entry(*proxy, "proxy-dns");
    // A proxy upstream given by name is resolved by the direct one, never by itself.
    if (!render::is_ip_literal_host(proxy->host)) proxy_server["domain_resolver"] = "local-dns";
    local_server = dns_server_entry(*direct, "local-dns");
  } else {
    proxy_server = {{"type", "https"}, {"tag", "proxy-dns"}, {"server", "8.8.8.8"}};
    local_server = {{"type", "udp"}, {"tag", "local-dns"}, {"server", "223.5.5.5"}};
  }
  if (detour != "DIRECT") proxy_server["detour"] = detour;
  return Json{{"servers", Json::array({std::move(proxy_server), std::move(local_server)})},
              {"final", "proxy-dns"},
              {"strategy", "prefer_ipv4"}};
}

// The route with `rules` as its "rules" member.
Json route_section(Json rules, const std::string& final_outbound, std::vector<Json>&& rule_sets) {
  Json route = {{"rules", std::move(rules)},
                {"final", final_outbound},
                {"auto_detect_interface", true},
                {"default_domain_resolver", "local-dns"}};
  if (!rule_sets.empty()) route["rule_set"] = std::move(rule_sets);
  return route;
}

// Parse "json: {}" with the writer's description.
ConvertError json_error_text(const nlohmann::json::exception& error) {
  return ConvertError::parse(std::string("json: ") + error.what());
}

// The records of one list, read entry by entry while the text is read, as read_clash_proxies
// and read_clash_groups read the whole list: in order, stopping at the first entry that cannot be
// read. An entry that is a mapping is read member by member and never becomes a tree.
template <typename Records>
class TakenList {
 public:
  using Record = typename Records::value_type;

  void take(Json& entry, Result<void, std::string> (*read_one)(Json&, Record&)) {
    if (error_) return;
    keep(read_one(entry, records_.emplace_back()));
    entry = nullptr;
  }

  void begin_entry() {
    if (!error_) reader_.emplace(records_.emplace_back());
  }
  template <typename Value>
  void member(std::string_view key, Value&& value) {
    if (reader_) reader_->member(key, std::forward<Value>(value));
  }
  void end_entry() {
    if (!reader_) return;
    keep(reader_->finish());
    reader_.reset();
  }

  Result<Records, std::string> result() && {
    if (error_) return unexpected(std::move(*error_));
    return std::move(records_);
  }

 private:
  void keep(Result<void, std::string> read) {
    if (!read) error_ = std::move(read).error();
  }

  Records records_;
  std::optional<ClashEntryReader<Record>> reader_;
  std::optional<std::string> error_;
};

// The "proxies" and "proxy-groups" lists read while the text is read.
class TakenRecords final : public yaml::RootEntryTaker {
 public:
  TakenList<ClashProxies> proxies;
  TakenList<std::vector<ClashGroup>> groups;

  bool takes(std::string_view key) const override {
    return key == "proxies" || key == "proxy-groups";
  }
  void entry(std::string_view key, Json& entry) override {
    if (key == "proxies") {
      proxies.take(entry, read_clash_proxy);
    } else {
      groups.take(entry, read_clash_group);
    }
  }
  void begin_entry(std::string_view key) override {
    in_proxies_ = key == "proxies";
    if (in_proxies_) {
      proxies.begin_entry();
    } else {
      groups.begin_entry();
    }
  }
  void member(std::string_view key, std::string_view text) override { pass(key, text); }
  void member(std::string_view key, Json& value) override { pass(key, value); }
  void end_entry() override {
    if (in_proxies_) {
      proxies.end_entry();
    } else {
      groups.end_entry();
    }
  }

 private:
  template <typename Value>
  void pass(std::string_view key, Value&& value) {
    if (in_proxies_) {
      proxies.member(key, std::forward<Value>(value));
    } else {
      groups.member(key, std::forward<Value>(value));
    }
  }

  bool in_proxies_ = false;
};

// What the steps before the outbounds read and check: the records, the names outbounds and
// rules may refer to, and the converted rules.
struct CheckedProfile {
  ClashProxies proxies;
  std::vector<ClashGroup> groups;
  OutboundNames defined_outbounds;
  ConvertedRules rules;
};

// `taken`, when given, holds the records of the tree's lists, whose entries were read and left
// in their places.
Result<CheckedProfile, ConvertError> check_profile(Json& tree, TakenRecords* taken = nullptr) {
  KV_TRY_VOID(refuse_sections(tree));
  Json* proxies_value = tree.is_object() ? member_of(tree, "proxies") : nullptr;
  if (proxies_value == nullptr) return unexpected(ConvertError::missing_proxies());

  CheckedProfile profile;
  // A list that is not a sequence handed no entries over, and is refused as the tree's.
  auto proxies = taken != nullptr && proxies_value->is_array()
                     ? std::move(taken->proxies).result()
                     : read_clash_proxies(std::move(*proxies_value));
  if (!proxies) return unexpected(ConvertError::parse("proxies: " + proxies.error()));
  profile.proxies = std::move(*proxies);
  if (Json* groups_value = member_of(tree, "proxy-groups")) {
    auto groups = taken != nullptr && groups_value->is_array()
                      ? std::move(taken->groups).result()
                      : read_clash_groups(std::move(*groups_value));
    if (!groups) return unexpected(ConvertError::parse("proxy-groups: " + groups.error()));
    profile.groups = std::move(*groups);
  }
  profile.defined_outbounds = KV_TRY(defined_outbound_names(profile.proxies, profile.groups));
  const std::vector<Json> entries = KV_TRY(rule_entries(member_of(tree, "rules")));
  profile.rules = KV_TRY(convert_rules(entries, profile.defined_outbounds));
  return profile;
}

// Frees all of a record but its name, which the groups still read.
void release_all_but_name(ClashProxy& proxy) {
  std::string name = std::move(proxy.name);
  proxy = ClashProxy();
  proxy.name = std::move(name);
}

// Every outbound in order (the proxies, the groups, then "DIRECT"), each handed to `take` as
// soon as it is made: an OutboundObject for a proxy, a tree for the others. The first failure
// stops before anything after it is made. What no later step reads of a record is freed once its
// outbound is taken, while the record is still in the cache.
template <typename Take>
Result<void, ConvertError> convert_outbounds(CheckedProfile& profile, Take&& take) {
  for (ClashProxy& proxy : profile.proxies) {
    take(KV_TRY(convert_proxy(proxy)));
    release_all_but_name(proxy);
  }
  std::vector<std::string_view> all_proxy_names = declared_proxy_names(profile.proxies);
  std::stable_sort(all_proxy_names.begin(), all_proxy_names.end());
  for (ClashGroup& group : profile.groups) {
    take(KV_TRY(convert_group(group, profile.defined_outbounds, all_proxy_names)));
    group.proxies = {};
    group.use = {};
    group.extra = nullptr;
  }
  take(Json{{"type", "direct"}, {"tag", "DIRECT"}});
  return {};
}

// The whole configuration around `outbounds` and the route's `rules`.
Result<Json, ConvertError> assemble_configuration(const CheckedProfile& profile, Json outbounds,
                                                  Json rules, std::uint16_t mixed_port,
                                                  bool allow_lan, const store::DnsSettings& dns) {
  const std::string detour = detour_outbound(profile.rules, profile.groups);
  std::vector<Json> rule_sets = KV_TRY(collect_route_rule_sets(profile.rules.rules, detour));
  Json dns_servers = KV_TRY(dns_section(dns, detour));

  return Json{
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"dns", std::move(dns_servers)},
      {"inbounds", Json::array({Json{{"type", "mixed"},
                                     {"tag", "mixed-in"},
                                     {"listen", allow_lan ? "::" : "127.0.0.1"},
                                     {"listen_port", mixed_port}}})},
      {"outbounds", std::move(outbounds)},
      {"route",
       route_section(std::move(rules), profile.rules.final_outbound, std::move(rule_sets))},
      {"experimental", {{"cache_file", {{"enabled", true}, {"store_fakeip", false}}}}},
  };
}

// The "outbounds" array written as dump(2) writes it inside the configuration, one outbound at a
// time. The outbounds are most of the configuration: written as they are made, none of them
// becomes a tree, and the trees of the groups are freed while they are still in the cache.
// Throws the writer's nlohmann::json::exception, as dump does.
class OutboundsText {
 public:
  // Writes into `text`, which is empty and must outlive the writer.
  explicit OutboundsText(std::string& text) : text_(text) {}

  template <typename Outbound>
  void append(const Outbound& outbound) {
    writer_.raw(text_.empty() ? "[\n    " : ",\n    ");
    if constexpr (std::is_same_v<Outbound, OutboundObject>) {
      outbound.write(writer_, 4);
    } else {
      writer_.value(outbound, 4);
    }
  }

  void finish() { writer_.raw(text_.empty() ? "[]" : "\n  ]"); }

 private:
  std::string& text_;
  JsonTextWriter writer_{text_};
};

// The route as dump(2) writes it two spaces deep, with `rules` written in the place of its
// (empty) "rules" member.
void write_route(const Json& route, const std::vector<RouteRule>& rules, JsonTextWriter& out) {
  out.raw("{");
  for (auto member = route.begin(); member != route.end(); ++member) {
    out.raw(member == route.begin() ? "\n    " : ",\n    ");
    out.plain_key(member.key());
    if (member.key() != "rules") {
      out.value(*member, 4);
    } else if (rules.empty()) {
      out.raw("[]");
    } else {
      for (std::size_t i = 0; i < rules.size(); ++i) {
        out.raw(i == 0 ? "[\n      " : ",\n      ");
        rules[i].write(out, 6);
      }
      out.raw("\n    ]");
    }
  }
  out.raw("\n  }");
}

// `config` as dump(2) writes it, with `text` (the "outbounds" array's text) in the place of its
// "outbounds" member and `rules` in the place of its route's "rules". The members before the
// outbounds are put in front of them, which moves the text once within the room it already has,
// and those after it are appended: the text that is most of the configuration is never copied
// into a new one.
void write_configuration(const Json& config, const std::vector<RouteRule>& rules,
                         std::string& text) {
  std::string head;
  JsonTextWriter head_writer(head);
  JsonTextWriter writer(text);
  head_writer.raw("{");
  bool after_outbounds = false;
  for (auto member = config.begin(); member != config.end(); ++member) {
    JsonTextWriter& out = after_outbounds ? writer : head_writer;
    out.raw(member == config.begin() ? "\n  " : ",\n  ");
    out.plain_key(member.key());
    if (member.key() == "outbounds") {
      after_outbounds = true;
    } else if (member.key() == "route") {
      write_route(*member, rules, out);
    } else {
      out.value(*member, 2);
    }
  }
  writer.raw("\n}");
  text.insert(0, head);
}

// Room for the configuration written from `source`: the written configuration of a profile is
// rarely more than three times its text, and the pages reserved but never written cost nothing,
// while growing the text step by step would copy it each time.
std::size_t configuration_capacity(std::string_view source) { return 3 * source.size() + 4096; }

// The configuration text written without ever holding the whole configuration as a tree.
Result<std::string, ConvertError> write_converted(Json tree, TakenRecords* taken,
                                                  std::size_t capacity, std::uint16_t mixed_port,
                                                  bool allow_lan, const store::DnsSettings& dns) {
  CheckedProfile profile = KV_TRY(check_profile(tree, taken));
  std::string text;
  text.reserve(capacity);
  OutboundsText outbounds(text);
  KV_TRY_VOID(
      convert_outbounds(profile, [&](const auto& outbound) { outbounds.append(outbound); }));
  outbounds.finish();
  const Json config = KV_TRY(
      assemble_configuration(profile, Json::array(), Json::array(), mixed_port, allow_lan, dns));
  write_configuration(config, profile.rules.rules, text);
  return text;
}

}  // namespace

Result<std::string, ConvertError> convert_to_singbox(std::string_view source,
                                                     std::uint16_t mixed_port, bool allow_lan,
                                                     const store::DnsSettings& dns) {
  TakenRecords taken;
  auto read = yaml::read_yaml_sorted_taking(source, yaml::kConfigReadLimits, taken);
  if (!read) return unexpected(ConvertError::parse("yaml: " + read.error().to_string()));
  try {
    return write_converted(std::move(read->tree), read->entries_taken ? &taken : nullptr,
                           configuration_capacity(source), mixed_port, allow_lan, dns);
  } catch (const nlohmann::json::exception&) {
    // The writer refused a text. Which error the whole conversion reports then depends on what
    // else fails after it, and on which refused text comes first in the finished tree: the tree
    // is built and written as a whole to find out.
  }
  auto tree = yaml::read_yaml_sorted(source, yaml::kConfigReadLimits);
  if (!tree) return unexpected(ConvertError::parse("yaml: " + tree.error().to_string()));
  const Json config =
      KV_TRY(convert_document_to_singbox(std::move(*tree), mixed_port, allow_lan, dns));
  try {
    return config.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return unexpected(json_error_text(error));
  }
}

Result<nlohmann::json, ConvertError> convert_document_to_singbox(nlohmann::json tree,
                                                                 std::uint16_t mixed_port,
                                                                 bool allow_lan,
                                                                 const store::DnsSettings& dns) {
  CheckedProfile profile = KV_TRY(check_profile(tree));
  Json outbounds = Json::array();
  auto& outbound_list = outbounds.get_ref<Json::array_t&>();
  outbound_list.reserve(profile.proxies.size() + profile.groups.size() + 1);
  KV_TRY_VOID(convert_outbounds(profile, [&](auto&& outbound) {
    if constexpr (std::is_same_v<std::decay_t<decltype(outbound)>, OutboundObject>) {
      outbound_list.push_back(std::move(outbound).to_json());
    } else {
      outbound_list.push_back(std::move(outbound));
    }
  }));
  Json rules = Json::array();
  auto& rule_list = rules.get_ref<Json::array_t&>();
  rule_list.reserve(profile.rules.rules.size());
  for (const RouteRule& rule : profile.rules.rules) rule_list.push_back(rule.to_json());
  return assemble_configuration(profile, std::move(outbounds), std::move(rules), mixed_port,
                                allow_lan, dns);
}

}  // namespace korvalen::convert
