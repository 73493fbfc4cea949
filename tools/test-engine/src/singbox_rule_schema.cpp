/*
 * Builds the checks for route rules, DNS rules and rule-set entries out of small field checks.
 * Lists of named fields are joined with +, and a finished check takes a JSON value and its path
 * and returns nothing on success or a Fault whose text starts with that path. Route and DNS rules
 * share one builder: it takes the conditions from the rule's type and the options from its action,
 * tests the rule's members against the joined list in one pass, then runs what the action asks for
 * on the whole rule. Rule sets choose their fields by type and hold simpler rules that have
 * conditions but no action.
 */
#include "singbox_rule_schema.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvalen::test_engine::singbox {
namespace {

// These must stay above the two listable() constants, which copy or use S and U16 while the file's
// constants are initialized from top to bottom. The integer checks carry the engine's type name
// and inclusive bounds: a uint16 runs from 0 to 65535.
const Check S = text();
const Check B = flag();
const Check D = duration();
const Check U16 = integer("uint16", 0, 0xFFFF);
const Check U32 = integer("uint32", 0, 0xFFFFFFFFu);
const Check I32 = integer("int32", INT32_MIN, INT32_MAX);
const Check INT = integer("int", INT64_MIN, INT64_MAX);
const Check LS = listable(S);
const Check LU16 = listable(U16);

// The conditions route rules, DNS rules and rule-set rules share.
Fields shared_items() {
  return {{"network", LS},
          {"domain", LS},
          {"domain_suffix", LS},
          {"domain_keyword", LS},
          {"domain_regex", LS},
          {"source_ip_cidr", LS},
          {"ip_cidr", LS},
          {"source_port", LU16},
          {"source_port_range", LS},
          {"port", LU16},
          {"port_range", LS},
          {"process_name", LS},
          {"process_path", LS},
          {"process_path_regex", LS},
          {"package_name", LS},
          {"package_name_regex", LS},
          {"network_type", LS},
          {"network_is_expensive", B},
          {"network_is_constrained", B},
          {"wifi_ssid", LS},
          {"wifi_bssid", LS},
          {"network_interface_address", map_of(anything())},
          {"default_interface_address", LS},
          {"invert", B}};
}

// The conditions of a route rule and a DNS rule beyond the shared ones. The geo items are still
// decoded: the router refuses them when it is built.
Fields rule_items(bool dns) {
  // Joined on top of the shared conditions, so a condition added here is accepted in route and DNS
  // rules but not in the rules of a rule set. One to be accepted there too belongs in
  // shared_items().
  Fields items = shared_items() + Fields{{"inbound", LS},
                                         {"ip_version", INT},
                                         {"auth_user", LS},
                                         {"protocol", LS},
                                         {"geosite", LS},
                                         {"source_geoip", LS},
                                         {"geoip", LS},
                                         {"source_ip_is_private", B},
                                         {"user", LS},
                                         {"user_id", listable(I32)},
                                         {"clash_mode", S},
                                         {"interface_address", map_of(anything())},
                                         {"source_mac_address", LS},
                                         {"source_hostname", LS},
                                         {"preferred_by", LS},
                                         {"rule_set", LS},
                                         {"rule_set_ip_cidr_match_source", B},
                                         {"rule_set_ipcidr_match_source", B}};
  if (!dns) {
    return items + Fields{{"client", LS}, {"ip_is_private", B}};
  }
  // For a DNS rule "outbound" is a condition that takes a list. In a route rule the same name is
  // the target of the route action and takes a single string, which is why it is missing from the
  // route branch above.
  return items + Fields{{"query_type", listable(anything())},
                        {"query_client_subnet", LS},
                        {"query_dnssec", B},
                        {"outbound", LS},
                        {"match_response", anything()},
                        {"ip_is_private", B},
                        {"ip_accept_any", B},
                        {"response_rcode", anything()},
                        {"response_answer", listable(anything())},
                        {"response_ns", listable(anything())},
                        {"response_extra", listable(anything())},
                        {"rule_set_ip_cidr_accept_empty", B}};
}

// Used in three places: the route and bypass actions, the route-options action, and
// action_names(). A field added here is therefore also forbidden in nested route rules and counts
// as an option that keeps route-options from being empty. Note that fallback_delay is a plain
// uint32, while tls_fragment_fallback_delay is a duration.
Fields route_options() {
  return {{"override_address", S},
          {"override_port", U16},
          {"network_strategy", S},
          {"fallback_delay", U32},
          {"udp_disable_domain_unmapping", B},
          {"udp_connect", B},
          {"udp_timeout", D},
          {"tls_fragment", B},
          {"tls_fragment_fallback_delay", D},
          {"tls_record_fragment", B},
          {"tls_spoof", S},
          {"tls_spoof_method", S}};
}

// The DNS counterpart of route_options(), with the same three uses: the route and evaluate
// actions, the DNS route-options action, and the names that nested DNS rules may not contain.
Fields dns_route_options() {
  return {{"timeout", D},
          {"strategy", domain_strategy()},
          {"disable_cache", B},
          {"disable_optimistic_cache", B},
          {"rewrite_ttl", U32},
          {"client_subnet", S},
          {"remove_client_subnet", B}};
}

// What an action adds to the rule that carries it. An action's options sit in the same JSON object
// as the rule's conditions, so rule() merges these fields with the conditions and applies the
// lenient flag to the whole object. If `after` is set, its result is final and empty_message is
// not looked at, so an action should use one or the other.
struct Action {
  Fields fields;
  bool lenient = false;  // decoded without refusing unknown names
  // The engine refuses the action when none of these is set ("empty route option action").
  std::string empty_message;
  Check after;  // a check of the whole rule once its members passed
};

// A reject action's method, checked by the action itself: the fault names the rule.
Outcome check_reject(const Json& value, const std::string& path) {
  // Runs only once the member check has passed, so the method has already been through the text
  // check. A missing method passes like "default".
  const std::string method = member_text(value, "method");
  if (!method.empty() && method != "default" && method != "drop" && method != "reply") {
    return Fault{path + ": unknown reject method: " + method};
  }
  // Only "drop" conflicts with no_drop: {"method": "drop", "no_drop": true} is refused, while
  // no_drop with "reply" or without a method passes.
  if (method == "drop" && !is_zero_member(value, "no_drop")) {
    return Fault{path + ": no_drop is not available in current context"};
  }
  return std::nullopt;
}

Action strict(Fields fields) { return Action{std::move(fields), false, "", nullptr}; }
Action lenient(Fields fields, std::string empty_message = "") {
  return Action{std::move(fields), true, std::move(empty_message), nullptr};
}
// Shared by route and DNS rules. Unknown names pass because the action is lenient, but the
// method's value is still tested by check_reject.
Action reject_action() {
  return Action{{{"method", S}, {"no_drop", B}}, true, "", check_reject};
}

// The actions of a route rule (`dns` false) or a DNS rule, each with the fields it takes.
std::map<std::string, Action> actions(bool dns) {
  if (dns) {
    // The evaluate action takes the route options plus a tag, so both are built from this one
    // list. An action with an empty list, such as respond, adds no options of its own to the
    // rule's fields.
    const Fields route = Fields{{"server", S}, {"speculative", B}} + dns_route_options();
    return {{"route", strict(route)},
            {"evaluate", strict(route + Fields{{"tag", S}})},
            {"respond", strict({})},
            {"route-options", lenient(dns_route_options(), "empty DNS route option action")},
            {"reject", reject_action()},
            {"predefined", strict({{"rcode", anything()},
                                   {"answer", listable(anything())},
                                   {"ns", listable(anything())},
                                   {"extra", listable(anything())}})}};
  }
  // The direct action takes the dialer's options except "detour". Since the action is strict and
  // no route condition has that name, a detour given here is refused as an unknown name.
  Fields direct;
  for (const auto& field : dial_fields()) {
    if (field.first != "detour") direct.push_back(field);
  }
  const Fields route = Fields{{"outbound", S}} + route_options();
  return {{"route", strict(route)},
          {"route-options", lenient(route_options(), "empty route option action")},
          {"direct", strict(direct)},
          {"bypass", strict(route)},
          {"reject", reject_action()},
          {"hijack-dns", strict({})},
          {"sniff", strict({{"sniffer", LS}, {"timeout", D}})},
          {"resolve", strict({{"server", S},
                              {"timeout", D},
                              {"strategy", domain_strategy()},
                              {"disable_cache", B},
                              {"disable_optimistic_cache", B},
                              {"rewrite_ttl", U32},
                              {"client_subnet", S}})}};
}

// The names whose presence makes a nested rule carry an action.
std::vector<std::string> action_names(bool dns) {
  // Covers the action member itself and the options of the route action, which are what a rule may
  // carry without naming an action. Options of other actions, such as "sniffer", are not listed:
  // in a nested rule they fail later as unknown names, because the action then defaults to the
  // strict route.
  std::vector<std::string> names = {"action"};
  if (dns) {
    names.insert(names.end(), {"race", "server", "speculative", "tag"});
    for (const auto& field : dns_route_options()) names.push_back(field.first);
  } else {
    names.push_back("outbound");
    for (const auto& field : route_options()) names.push_back(field.first);
  }
  return names;
}

std::set<std::string> names_of(const Fields& fields) {
  std::set<std::string> names;
  for (const auto& field : fields) names.insert(field.first);
  return names;
}

// Depth is 0 for a rule directly in the rules list and grows by one inside each logical rule; only
// its being above 0 matters. A null rule passes at any depth.
Check rule(bool dns, int depth) {
  return [dns, depth](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return type_error(value, path, dns ? "option.DNSRule" : "option.Rule");
    // Presence alone is enough, whatever the value: a nested route rule with "udp_connect": false
    // is refused. This comes before the type is read, so a nested rule with both an action and an
    // unknown type reports the action.
    if (depth > 0) {
      for (const std::string& name : action_names(dns)) {
        if (value.contains(name)) {
          return Fault{path + (dns ? ": DNS rule action is not supported in nested rules"
                                   : ": rule action is not supported in nested rules")};
        }
      }
    }
    const std::string type = member_text(value, "type");
    Fields fields = {{"type", S}};
    if (type.empty() || type == "default") {
      fields = fields + rule_items(dns);
    } else if (type == "logical") {
      // The nested check is created here, while a logical rule is being checked, and not when the
      // outer check is built. The recursion therefore ends with the document's own nesting;
      // building it up front would never finish. A logical rule takes none of the other
      // conditions: "domain" beside "rules" is an unknown name.
      fields = fields + Fields{{"mode", S}, {"rules", list(rule(dns, depth + 1))}, {"invert", B}};
    } else {
      return Fault{path + ": unknown rule type: " + type};
    }
    std::string action_name = member_text(value, "action");
    if (action_name.empty()) action_name = "route";
    // The map has to stay alive until the end of the check, because the iterator found in it is
    // used for the fields, the lenient flag and the final checks.
    const std::map<std::string, Action> known = actions(dns);
    const auto action = known.find(action_name);
    if (action == known.end()) {
      return Fault{path + (dns ? ": unknown DNS rule action: " : ": unknown rule action: ") +
                   action_name};
    }
    fields = fields + Fields{{"action", S}};
    if (dns) fields = fields + Fields{{"race", B}};
    // Conditions and options end up in one list, since the rule holds both in one object. With a
    // lenient action the tolerance for unknown names covers that whole object, so a misspelt
    // condition passes there as well.
    fields = fields + action->second.fields;
    MemberRules rules{names_of(fields), action->second.lenient};
    if (auto fault = check_members(value, path, fields, "option.Rule", rules)) return fault;
    if (action->second.after) return action->second.after(value, path);
    if (action->second.empty_message.empty()) return std::nullopt;
    // One option that is set is enough. A rule with "action": "route-options" and "port": 443
    // alone reaches the fault, since a condition is not an option; adding "override_port": 8443
    // makes it pass.
    for (const auto& [name, unused] : action->second.fields) {
      if (!is_zero_member(value, name)) return std::nullopt;
    }
    return Fault{path + ": " + action->second.empty_message};
  };
}

// A rule of a rule set: conditions only.
Check headless_rule() {
  // No depth is passed along, as there is no action to forbid in nested rules: an action member is
  // an unknown name at every level. As in rule(), the check for nested rules is created only when
  // a logical rule is met.
  return [](const Json& value, const std::string& path) -> Outcome {
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) return type_error(value, path, "option.HeadlessRule");
    const std::string type = member_text(value, "type");
    Fields fields = {{"type", S}};
    if (type.empty() || type == "default") {
      fields = fields + shared_items() + Fields{{"query_type", listable(anything())}};
    } else if (type == "logical") {
      fields = fields + Fields{{"mode", S}, {"rules", list(headless_rule())}, {"invert", B}};
    } else {
      return Fault{path + ": unknown rule type: " + type};
    }
    return check_members(value, path, fields, "option.HeadlessRule", MemberRules{{"type"}, false});
  };
}

// A local or remote rule set's format, or the one its file name implies.
std::string rule_set_format(const Json& value, const std::string& location) {
  // `location` is the name of the member that holds the file name, "path" or "url". A format that
  // is given wins over the file name, even if it is not a known one; the caller then refuses it.
  const std::string format = member_text(value, "format");
  if (!format.empty()) return format;
  std::string name = member_text(value, location);
  // Cuts a URL's query and fragment so that the ending can be seen: "list.srs?v=2" becomes
  // "list.srs" and gives "binary". Without either sign the whole name is kept. The endings are
  // compared with case, so "list.SRS" implies no format.
  name = name.substr(0, name.find_first_of("?#"));
  if (name.ends_with(".json")) return "source";
  if (name.ends_with(".srs")) return "binary";
  return "";
}

Check rule_set_format_check(std::string location) {
  return [location](const Json& value, const std::string& path) -> Outcome {
    // An implied format is either "source" or "binary", so the unknown-format fault can only come
    // from a format written in the entry.
    const std::string format = rule_set_format(value, location);
    if (format.empty()) return Fault{path + ": missing format"};
    if (format != "source" && format != "binary") {
      return Fault{path + ": unknown rule-set format: " + format};
    }
    return std::nullopt;
  };
}

}  // namespace

Check route_rule() { return rule(false, 0); }
Check dns_rule() { return rule(true, 0); }

Check rule_set() {
  auto spec = std::make_shared<Typed>();
  spec->what = "rule-set";
  spec->fallback = "inline";
  // A rule set's tag may be a list, unlike the single-string tag of outbounds and inbounds. The
  // format is accepted for an inline set too, but only the local and remote types get a format
  // check below.
  const Fields common = {{"type", S}, {"tag", LS}, {"format", S}};
  spec->types = {
      {"inline", common + Fields{{"rules", list(headless_rule())}}},
      {"local", common + Fields{{"path", S}}},
      {"remote", common + Fields{{"url", S},
                                 {"initial_path", S},
                                 {"http_client", anything()},
                                 {"update_interval", D},
                                 {"download_detour", S}}},
  };
  // The keys must match the names in `types`, and the argument must name the member that type
  // keeps its file name in: "path" for local, "url" for remote.
  spec->after = {{"local", rule_set_format_check("path")},
                 {"remote", rule_set_format_check("url")}};
  return typed(spec);
}

}  // namespace korvalen::test_engine::singbox
