/*
 * Turns user rules into engine rules and puts them ahead of the rules a configuration already has.
 * Text enters through apply_user_rules, which reads it as YAML for mihomo or as JSON for sing-box,
 * hands the tree to the matching apply function and writes the result back. Both apply functions
 * send the list through usable_rules, which normalises values, drops the rules that cannot be used
 * and calls back to build the engine's form. On the sing-box path that callback may also change
 * the document, by adding a DIRECT outbound.
 */
#include "korvalen/rules/user_rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include "../url/url_internal.h"
#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_to_nlohmann.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"
#include "korvalen/yaml/yaml.h"
#include "rule_text.h"

namespace korvalen::rules {

using store::UserRule;
using store::UserRuleKind;

namespace {

constexpr std::string_view kCidrNeedsPrefix = "CIDR requires a prefix";
constexpr std::string_view kInvalidIp = "Invalid IP address";
constexpr std::string_view kInvalidPrefix = "Invalid CIDR prefix";
constexpr std::string_view kInvalidDomain = "Invalid domain";
constexpr std::string_view kUseIpCidr = "Use IP-CIDR for IP addresses";
constexpr std::string_view kInvalidLabel = "Invalid domain label";

constexpr std::string_view kInvalidConfiguration = "Invalid configuration";
constexpr std::string_view kInvalidContainer = "Invalid rules container";
constexpr std::string_view kInvalidRoute = "Invalid route";

constexpr text::Bilingual kInvalidTarget{"Invalid rule target", "规则目标无效"};
constexpr text::Bilingual kMissingOutbounds{"Missing outbounds", "缺少 outbounds"};
constexpr text::Bilingual kOutboundsNotList{"outbounds must be a list", "outbounds 必须为列表"};

// DNS limits: 253 bytes for a name written without its final dot, 63 for one label.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

Unexpected<std::string> fail(std::string_view text) { return unexpected(std::string(text)); }

// Groups 0, 0, 0, 0, 0, ffff, c0a8, 0100 come out as ::ffff:192.168.1.0. The caller masks first,
// so a mapped address with a prefix of 80 or less has lost its ffff group by now and takes the
// plain form.
std::string format_ipv6_range(const std::array<std::uint16_t, 8>& address) {
  // IPv4-mapped addresses read best, and are written by RFC 5952, with a dotted tail.
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0 &&
                      address[4] == 0 && address[5] == 0xFFFF;
  if (!mapped) return url::format_ipv6(address);
  return "::ffff:" + url::format_ipv4((std::uint32_t{address[6]} << 16) | address[7]);
}

Result<std::string, std::string> normalise_cidr(std::string_view value) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return fail(kCidrNeedsPrefix);
  const std::string_view address = value.substr(0, slash);
  const auto ipv4 = detail::parse_dotted_ipv4(address);
  const auto ipv6 = ipv4 ? std::nullopt : detail::parse_ipv6_text(address);
  if (!ipv4 && !ipv6) return fail(kInvalidIp);
  const auto prefix = detail::parse_prefix_length(value.substr(slash + 1));
  if (!prefix || *prefix > (ipv4 ? 32u : 128u)) return fail(kInvalidPrefix);

  std::string suffix = "/";
  suffix += std::to_string(*prefix);
  if (ipv4) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. Prefix 20
    // shifts by 12 and gives 0xFFFFF000.
    const std::uint32_t mask = *prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - *prefix);
    return url::format_ipv4(*ipv4 & mask) + suffix;
  }
  std::array<std::uint16_t, 8> network = *ipv6;
  for (std::size_t group = 0; group < 8; ++group) {
    // The number of this group's 16 bits that the prefix covers. For /20 that is 16 for group 0, 4
    // for group 1 and 0 for the rest. Comparing before subtracting keeps the unsigned difference
    // from wrapping.
    const std::uint32_t kept_bits = std::min<std::uint32_t>(
        16, *prefix > group * 16 ? *prefix - static_cast<std::uint32_t>(group * 16) : 0);
    // Four kept bits shift 0xFFFF left by 12, and the cast drops what went above bit 15, leaving
    // 0xF000.
    const auto mask = static_cast<std::uint16_t>(kept_bits == 0 ? 0 : 0xFFFFu << (16 - kept_bits));
    network[group] &= mask;
  }
  return format_ipv6_range(network) + suffix;
}

bool holds_white_space(std::string_view value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves i forward itself and sets c negative for ill-formed bytes, which are passed
    // over here rather than counted as white space. The caller has already limited the text to 253
    // bytes, so the 32-bit length holds it.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  }
  return false;
}

bool is_ldh_label(std::string_view label) {
  // The empty test must come first, because front() and back() need a character to read.
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Filters the raw text, lets the URL host parser bring it to its serialized form, then checks that
// form label by label. A value the parser takes for an IP address is refused with a pointer to
// IP-CIDR, so an address cannot end up in a domain rule. The result is lower case and has no final
// dot from the input.
Result<std::string, std::string> normalise_domain(std::string_view value) {
  if (value.empty() || value.size() > kMaxDomainBytes) return fail(kInvalidDomain);
  // A comma would split the mihomo line, and the other characters belong to wildcards, paths or
  // ports rather than to a host name. The colon also stops IPv6 text here, with the general domain
  // message.
  if (holds_white_space(value) || value.find_first_of("*,/:\\") != std::string_view::npos) {
    return fail(kInvalidDomain);
  }
  if (value.back() == '.') value.remove_suffix(1);
  const auto host = url::detail::parse_host(value, /*is_opaque=*/false);
  if (!host) return fail(kInvalidDomain);
  if (host->kind == url::HostKind::Ipv4 || host->kind == url::HostKind::Ipv6) {
    return fail(kUseIpCidr);
  }
  std::string domain = text::to_lower_ascii(host->serialized);
  // The host parser may return a longer text than it was given, so the limit is tested again on
  // the result.
  if (domain.size() > kMaxDomainBytes) return fail(kInvalidLabel);
  std::string_view rest = domain;
  while (true) {
    const std::size_t dot = rest.find('.');
    // With no dot left, substr takes the whole rest, so the last label is checked before the loop
    // ends: a.example.com is tested as a, example and com. Two dots in a row yield an empty label,
    // which fails.
    if (!is_ldh_label(rest.substr(0, dot))) return fail(kInvalidLabel);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return domain;
}

std::string mihomo_rule_line(UserRuleKind kind, const std::string& value,
                             const std::string& target) {
  switch (kind) {
    case UserRuleKind::Domain:
      return "DOMAIN," + value + "," + target;
    case UserRuleKind::DomainSuffix:
      return "DOMAIN-SUFFIX," + value + "," + target;
    case UserRuleKind::IpCidr:
      break;
  }
  // A normalised IPv4 range has no colon and an IPv6 range has at least one, so this tells them
  // apart without parsing again. The no-resolve flag keeps mihomo from looking up a domain name
  // just to test this rule.
  const bool ipv6 = value.find(':') != std::string::npos;
  return (ipv6 ? "IP-CIDR6," : "IP-CIDR,") + value + "," + target + ",no-resolve";
}

nlohmann::json singbox_match(UserRuleKind kind, const std::string& value) {
  switch (kind) {
    case UserRuleKind::Domain:
      return {{"domain", nlohmann::json::array({value})}};
    // In sing-box a suffix with a leading dot matches subdomains but not the name itself, so the
    // bare name is added as an exact domain. The two fields are alternatives within one rule:
    // example.com gives domain example.com and suffix .example.com.
    case UserRuleKind::DomainSuffix:
      return {{"domain", nlohmann::json::array({value})},
              {"domain_suffix", nlohmann::json::array({"." + value})}};
    case UserRuleKind::IpCidr:
      break;
  }
  return {{"ip_cidr", nlohmann::json::array({value})}};
}

// Looks for the tag alone, so an outbound named DIRECT counts whatever its type, and repeated
// calls add at most one. A missing or non-list "outbounds" is an error; it is not created here.
Result<void, std::string> ensure_direct_outbound(nlohmann::json& document) {
  if (!document.is_object()) return unexpected(text::pick(kMissingOutbounds));
  const auto outbounds = document.find("outbounds");
  if (outbounds == document.end()) return unexpected(text::pick(kMissingOutbounds));
  if (!outbounds->is_array()) return unexpected(text::pick(kOutboundsNotList));
  for (const nlohmann::json& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const auto tag = outbound.find("tag");
    if (tag != outbound.end() && tag->is_string() &&
        tag->get_ref<const std::string&>() == "DIRECT") {
      return {};
    }
  }
  outbounds->push_back({{"type", "direct"}, {"tag", "DIRECT"}});
  return {};
}

// The object that holds a sing-box rule list: the document's "route".
Result<nlohmann::json*, std::string> rules_container(nlohmann::json& document) {
  // A missing route is created, but an existing one of another type, null included, is refused
  // rather than overwritten. The returned pointer leads into `document`, so it holds while the
  // route stays in place.
  if (document.is_null()) document = nlohmann::json::object();
  if (!document.is_object()) return fail(kInvalidRoute);
  if (!document.contains("route")) document["route"] = nlohmann::json::object();
  nlohmann::json& route = document["route"];
  if (!route.is_object()) return fail(kInvalidContainer);
  return &route;
}

}  // namespace

// Returns the text to put into a rule, which can differ from the input: " Example.COM. " as a
// domain gives example.com. Both domain kinds share the same checks, so a suffix is given without
// a leading dot.
Result<std::string, std::string> validate_rule_value(UserRuleKind kind, std::string_view value) {
  const std::string_view trimmed = text::trim_unicode(value);
  if (kind == UserRuleKind::IpCidr) return normalise_cidr(trimmed);
  return normalise_domain(trimmed);
}

// Starts with the two built-in targets, then adds group names and outbound tags in document order.
// Both lists are read whatever the engine, and entries of an unexpected shape are skipped. The
// `seen` set holds the built-ins from the start, so an outbound tagged DIRECT is not listed twice.
std::vector<std::string> list_rule_targets(const nlohmann::json& document) {
  std::vector<std::string> targets = {"DIRECT", "REJECT"};
  if (!document.is_object()) return targets;
  std::unordered_set<std::string> seen(targets.begin(), targets.end());
  const auto take = [&](const char* list, const char* field) {
    const auto entries = document.find(list);
    if (entries == document.end() || !entries->is_array()) return;
    for (const nlohmann::json& entry : *entries) {
      if (!entry.is_object()) continue;
      const auto name = entry.find(field);
      if (name == entry.end() || !name->is_string()) continue;
      const auto& text = name->get_ref<const std::string&>();
      if (seen.insert(text).second) targets.push_back(text);
    }
  };
  take("proxy-groups", "name");
  take("outbounds", "tag");
  return targets;
}

// The same walk over a YAML tree. Nodes go through untagged() before their kind is tested, so a
// tag on a list or name does not hide it.
std::vector<std::string> list_rule_targets(const yaml::Node& document) {
  std::vector<std::string> targets = {"DIRECT", "REJECT"};
  const yaml::Node& root = document.untagged();
  if (!root.is_mapping()) return targets;
  std::unordered_set<std::string> seen(targets.begin(), targets.end());
  const auto take = [&](std::string_view list, std::string_view field) {
    const yaml::Node* entries = root.find(list);
    if (entries == nullptr || !entries->untagged().is_sequence()) return;
    for (const yaml::Node& entry : entries->untagged().items()) {
      if (!entry.untagged().is_mapping()) continue;
      const yaml::Node* name = entry.untagged().find(field);
      if (name == nullptr || !name->untagged().is_string()) continue;
      const std::string& text = name->untagged().as_string();
      if (seen.insert(text).second) targets.push_back(text);
    }
  };
  take("proxy-groups", "name");
  take("outbounds", "tag");
  return targets;
}

namespace {

// The enabled rules whose value validates and whose target `document` offers, each made into
// its engine's form by `make`, in list order.
template <typename Rule, typename Make>
Result<std::vector<Rule>, std::string> usable_rules(const std::vector<UserRule>& rules,
                                                    const std::vector<std::string>& target_list,
                                                    const Make& make) {
  // The set holds views into target_list, so the list must stay alive and unchanged while the loop
  // runs.
  const std::unordered_set<std::string_view> targets(target_list.begin(), target_list.end());
  std::vector<Rule> made;
  for (const UserRule& rule : rules) {
    if (!rule.enabled) continue;
    auto value = validate_rule_value(rule.kind, rule.value);
    if (!value) continue;
    // A document may itself define a name with a comma, such as "US, fast". It is listed as a
    // target, but a rule aimed at it is dropped, for both engines.
    if (!targets.contains(rule.target) || detail::holds_comma_or_control(rule.target)) continue;
    // An error from `make` ends the whole call, unlike an unusable rule, which is passed over.
    made.push_back(KV_TRY(make(rule, *value)));
  }
  return made;
}

}  // namespace

Result<bool, std::string> apply_user_rules_mihomo(yaml::Node& document,
                                                  const std::vector<UserRule>& rules) {
  // False means the document was left alone. With a non-empty list the result is true even if no
  // rule was usable.
  if (rules.empty()) return false;
  if (!yaml::check_sorted_form(document)) return fail(kInvalidConfiguration);
  std::vector<yaml::Node> new_rules = KV_TRY(usable_rules<yaml::Node>(
      rules, list_rule_targets(document),
      [](const UserRule& rule, const std::string& value) -> Result<yaml::Node, std::string> {
        return yaml::Node::string(mihomo_rule_line(rule.kind, value, rule.target));
      }));
  yaml::Node& root = document.untagged();
  if (!root.is_mapping()) return fail(kInvalidContainer);
  yaml::Node* existing = root.find("rules");
  // Rules are tried from the top, so the new ones go in front, in list order, to win over those
  // already there. A missing "rules", or one that is not a list, is replaced by the new list.
  if (existing != nullptr && existing->untagged().is_sequence()) {
    auto& items = existing->untagged().items();
    items.insert(items.begin(), std::make_move_iterator(new_rules.begin()),
                 std::make_move_iterator(new_rules.end()));
  } else {
    root.set("rules", yaml::Node::sequence(std::move(new_rules)));
  }
  return true;
}

Result<bool, std::string> apply_user_rules_singbox(nlohmann::json& document,
                                                   const std::vector<UserRule>& rules) {
  if (rules.empty()) return false;
  // The target list is complete before the first rule is built, so the callback is free to add an
  // outbound to the document. On a null document a REJECT rule can be built, while a DIRECT rule
  // fails for want of outbounds.
  std::vector<nlohmann::json> made = KV_TRY(usable_rules<nlohmann::json>(
      rules, list_rule_targets(document), [&](const UserRule& rule, const std::string& value) {
        return make_singbox_route_rule(document, singbox_match(rule.kind, value), rule.target);
      }));
  nlohmann::json new_rules = nlohmann::json::array();
  // Moves the vector in as the array's storage instead of copying the rules. new_rules must
  // already be an array, or get_ref throws.
  new_rules.get_ref<nlohmann::json::array_t&>() = std::move(made);

  nlohmann::json& container = *KV_TRY(rules_container(document));
  auto existing = container.find("rules");
  if (existing != container.end() && existing->is_array()) {
    auto& items = new_rules.get_ref<nlohmann::json::array_t&>();
    // Old rules move in behind the new ones. This leaves the old list with emptied items until the
    // assignment below replaces it.
    for (nlohmann::json& item : *existing) items.push_back(std::move(item));
  }
  container["rules"] = std::move(new_rules);
  return true;
}

Result<std::string, std::string> apply_user_rules(std::string_view config,
                                                  const std::vector<UserRule>& rules,
                                                  bool singbox) {
  // With no rules the text comes back byte for byte, unparsed. Otherwise it is written anew from
  // the tree, so its layout may change.
  if (rules.empty()) return std::string(config);
  if (!singbox) {
    auto document = yaml::read_yaml(config, yaml::kConfigReadLimits);
    if (!document) return fail(kInvalidConfiguration);
    KV_TRY_VOID(apply_user_rules_mihomo(*document, rules));
    auto text = yaml::write_yaml(*document);
    if (!text) return fail(kUserRulesSerializeFailed);
    return std::move(*text);
  }
  // A sing-box text is JSON written by the earlier steps; reading it as JSON keeps a large
  // configuration (rule sets hold up to 50,000 entries each) clear of the YAML node budget.
  nlohmann::json document;  // an empty text is a null document, which becomes an object
  if (!text::trim_white_space(config).empty()) {
    auto read = json::parse(config);
    if (!read) return fail(kInvalidConfiguration);
    document = json::to_nlohmann(std::move(*read));
  }
  KV_TRY_VOID(apply_user_rules_singbox(document, rules));
  auto text = detail::dump_compact(document);
  if (!text) return fail(kUserRulesSerializeFailed);
  return std::move(*text);
}

// Wraps the match in an "and" with two inverted mode conditions, so the rule applies when the
// Clash mode is neither direct nor global. It does not check that the target exists in the
// document, but it does refuse a target with a comma or control character, as callers may come
// here without usable_rules.
Result<nlohmann::json, std::string> make_singbox_route_rule(nlohmann::json& document,
                                                            nlohmann::json match,
                                                            std::string_view target) {
  if (detail::holds_comma_or_control(target)) return unexpected(text::pick(kInvalidTarget));
  // nlohmann reads a brace list of string-keyed pairs as an object; json::array forces a list
  // where one is meant.
  nlohmann::json rule = {
      {"type", "logical"},
      {"mode", "and"},
      {"rules", nlohmann::json::array({std::move(match),
                                       {{"clash_mode", "direct"}, {"invert", true}},
                                       {{"clash_mode", "global"}, {"invert", true}}})},
  };
  // Rejecting is a rule action in sing-box, so it needs no outbound of that name.
  if (target == "REJECT") {
    rule["action"] = "reject";
  } else {
    rule["outbound"] = std::string(target);
  }
  // DIRECT is offered as a target even when the document lacks it, so the outbound is added on
  // demand; without it the rule would name a missing tag.
  if (target == "DIRECT") KV_TRY_VOID(ensure_direct_outbound(document));
  return rule;
}

}  // namespace korvalen::rules
