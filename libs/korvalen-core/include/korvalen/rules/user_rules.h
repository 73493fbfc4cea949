#pragma once

// The user's own routing rules: checking and normalising their values, the targets a
// configuration offers them, and writing the enabled ones at the top of a mihomo or sing-box
// rule list.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::rules {

inline constexpr std::string_view kUserRulesSerializeFailed = "Serialize failed";

// The value trimmed and normalised: an IP range as its network address with a plain prefix
// ("10.1.2.3/08" -> "10.0.0.0/8", IPv6 by RFC 5952), a domain in lower-case ASCII with
// internationalised labels in Punycode and without one trailing dot. Normalising a normalised
// value changes nothing. The error texts are English only: "CIDR requires a prefix", "Invalid IP
// address", "Invalid CIDR prefix", "Invalid domain", "Use IP-CIDR for IP addresses", "Invalid
// domain label".
Result<std::string, std::string> validate_rule_value(store::UserRuleKind kind,
                                                     std::string_view value);

// "DIRECT", "REJECT", then the "name" of each "proxy-groups" element and the "tag" of each
// "outbounds" element, each text once, in document order. Proxy names are no targets.
std::vector<std::string> list_rule_targets(const nlohmann::json& document);
std::vector<std::string> list_rule_targets(const yaml::Node& document);

// Writes the enabled user rules, in list order, ahead of the rules `config` holds. Rules whose
// value does not validate or whose target the document does not offer are left out silently.
// `singbox`: the text is a sing-box configuration (JSON), otherwise a mihomo one (YAML). An
// empty list returns the text as it is; otherwise the document is rewritten (sing-box with
// sorted keys, mihomo in its own key order).
// Errors: "Invalid configuration", "Invalid rules container", "Invalid route", "Serialize failed"
// (English only) or the bilingual text of make_singbox_route_rule.
Result<std::string, std::string> apply_user_rules(std::string_view config,
                                                  const std::vector<store::UserRule>& rules,
                                                  bool singbox);

// The same, in place: the mihomo form into the ordered tree (its key order kept, "rules" keeping
// its place or coming last), the sing-box form into the sorted tree. True when the tree changed.
Result<bool, std::string> apply_user_rules_mihomo(yaml::Node& document,
                                                  const std::vector<store::UserRule>& rules);
Result<bool, std::string> apply_user_rules_singbox(nlohmann::json& document,
                                                   const std::vector<store::UserRule>& rules);

// One sing-box route rule: `match` and-ed with the two guards that keep the rule out of the
// core's direct and global modes, sent to `target` ("REJECT" becomes the reject action). For
// "DIRECT", appends a direct outbound tagged "DIRECT" to the document's "outbounds" when none
// has that tag. Errors, in the message language of the moment: "Invalid rule target", "Missing
// outbounds", "outbounds must be a list".
Result<nlohmann::json, std::string> make_singbox_route_rule(nlohmann::json& document,
                                                            nlohmann::json match,
                                                            std::string_view target);

}  // namespace korvalen::rules
