/*
 * Replays on a parsed configuration the checks an engine makes in two stages, and stops at the
 * first refusal. The build stage looks for geo items in the route rules, gathers the DNS tags into
 * a Build, then goes through DNS, inbounds, outbounds and the Clash API; the Build carries the
 * warnings and the features already reported from step to step. The start stage takes nothing from
 * that Build: it collects the outbound and endpoint tags anew from the same JSON, resolves
 * references against them and downloads remote rule sets. The order of the checks decides which
 * message a configuration with several faults gets, so moving one changes the output.
 */
#include "singbox_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>

#include "singbox_json.h"
#include "text_util.h"

namespace korvalen::test_engine {
namespace {

using Json = nlohmann::json;
using singbox::list_of;
using singbox::member;
using singbox::text_of;
using singbox::texts_of;

// Tells a Go zero value from a real one: null, false, "", [], {} and 0 all count as unset. So an
// old option written out as `false` or left empty does not trip the checks for removed fields.
bool is_set(const Json& object, const char* key) {
  const Json& value = member(object, key);
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  // For a number, 0 and 0.0 are both unset, as the library compares across its number types.
  return value != 0;
}

// An item without a tag goes by its position, so an untagged third outbound is "2" and others can
// refer to it by that. Tag sets and error texts both use this form and have to agree on it.
std::string tag_of(const Json& object, std::size_t index) {
  const std::string tag = text_of(object, "tag");
  return tag.empty() ? std::to_string(index) : tag;
}

// sing's M.IsDomainName: a name that is no address.
bool is_domain_name(const std::string& host) { return !host.empty() && !parse_ip(host); }

// --- removed features due in this release ------------------------------------------------------

struct Deprecation {
  const char* environment;  // after ENABLE_DEPRECATED_
  const char* message;
};

const Deprecation kMissingDomainResolver{
    "MISSING_DOMAIN_RESOLVER",
    "missing `route.default_domain_resolver` or `domain_resolver` in dial fields is deprecated "
    "in sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for "
    "migration: "
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"};
const Deprecation kLegacyDomainStrategy{
    "LEGACY_DOMAIN_STRATEGY_OPTIONS",
    "legacy domain strategy options is deprecated in sing-box 1.12.0 and will be removed in "
    "sing-box 1.14.0, checkout documentation for migration: "
    "https://sing-box.sagernet.org/migration/#migrate-domain-strategy-options"};
const Deprecation kOutboundDnsRuleItem{
    "OUTBOUND_DNS_RULE_ITEM",
    "outbound DNS rule item is deprecated in sing-box 1.12.0 and will be removed in sing-box "
    "1.14.0, checkout documentation for migration: "
    "https://sing-box.sagernet.org/migration/#migrate-outbound-dns-rule-items-to-domain-resolver"};

// Go's strconv.ParseBool, true side.
bool parses_true(const char* text) {
  // std::getenv gives null for an unset variable, and a std::string must not be built from null.
  if (text == nullptr) return false;
  const std::string value = text;
  return value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" ||
         value == "True";
}

// What the build stage carries along. The three DNS fields have to be filled before the first
// check_dialer call, which reads them for DNS servers and outbounds alike.
struct Build {
  SingBoxNotes notes;
  std::set<std::string> reported;  // each feature is reported once
  std::set<std::string> dns_servers;
  // Counted apart from the set, where two servers with the same tag would collapse into one entry.
  std::size_t dns_server_count = 0;
  // The tag from `route.default_domain_resolver`, empty when the route names none.
  std::string default_resolver;

  // A removed feature in use: a warning when the environment asks to keep it, else the stop.
  Result<void, SingBoxRefusal> report(const Deprecation& feature) {
    // A second use of a feature passes in silence. It can only follow a warning, because a stop is
    // handed up by every caller and ends the build.
    if (!reported.insert(feature.environment).second) return {};
    const std::string variable = std::string("ENABLE_DEPRECATED_") + feature.environment;
    if (parses_true(std::getenv(variable.c_str()))) {
      notes.emplace_back("warn", feature.message);
      return {};
    }
    // The earlier warnings are copied in front of the error line, since a refused build returns
    // only the refusal and not `notes`.
    SingBoxNotes lines = notes;
    lines.emplace_back("error", feature.message);
    return unexpected(SingBoxRefusal{
        std::move(lines),
        "to continuing using this feature, set environment variable " + variable + "=true", true});
  }
};

SingBoxRefusal refusal(std::string text) { return SingBoxRefusal{{}, std::move(text), false}; }

// The dialer of an outbound or DNS server whose remote end is a name: its resolver, the route's
// default one, or with several DNS servers none at all (a removed form).
Result<void, SingBoxRefusal> check_dialer(const Json& options, bool remote_is_domain,
                                          bool direct_resolver, const std::string& where,
                                          Build& build) {
  // An address needs no resolving, so neither the resolver's tag nor an old `domain_strategy` is
  // looked at in that case.
  if (!remote_is_domain) return {};
  const Json& resolver = member(options, "domain_resolver");
  // The resolver is written as a bare tag or as an object with the tag in `server`. Both come down
  // to one string, and an empty one means that no resolver is named.
  const std::string server =
      resolver.is_string() ? resolver.get<std::string>() : text_of(resolver, "server");
  const bool legacy_strategy = is_set(options, "domain_strategy");
  // A dialer through another outbound leaves the name to it.
  if (server.empty() && is_set(options, "detour")) return {};
  if (!server.empty()) {
    // For a DNS server (`direct_resolver`) an unknown tag passes here; start_dns finds it later
    // and words it as a dependency that was not found. For an outbound it already ends the build.
    if (!direct_resolver && build.dns_servers.count(server) == 0) {
      return unexpected(refusal(where + "domain resolver not found: " + server));
    }
    // A strategy set in the resolver object takes the place of the old `domain_strategy`, so the
    // old field is then not reported.
    if (legacy_strategy && !is_set(resolver, "strategy")) {
      KV_TRY_VOID(build.report(kLegacyDomainStrategy));
    }
    return {};
  }
  // A DNS server must name its own resolver: it does not fall back on the route's default.
  // Everything below therefore concerns outbounds only.
  if (direct_resolver) {
    return unexpected(refusal(where + "missing domain resolver for domain server address"));
  }
  // The default resolver's tag is checked only when some outbound falls back on it, so an unknown
  // one goes unnoticed here if each dialer names its own or dials an address.
  if (!build.default_resolver.empty()) {
    if (build.dns_servers.count(build.default_resolver) == 0) {
      return unexpected(
          refusal(where + "default domain resolver not found: " + build.default_resolver));
    }
  } else if (build.dns_server_count >= 2) {
    // With no DNS server or a single one there is no choice to make and nothing is reported; from
    // two on, the dialer has to say which one it means.
    KV_TRY_VOID(build.report(kMissingDomainResolver));
  }
  // Comes after the resolver check, so when both old forms are in use and the environment allows
  // neither, the refusal is about the resolver.
  if (legacy_strategy) KV_TRY_VOID(build.report(kLegacyDomainStrategy));
  return {};
}

// The geo databases went with 1.12; the router refuses the items when it is built.
std::optional<std::string> geo_item(const Json& rule) {
  // The order matters when a rule has several of these items: `geosite` is named before `geoip`,
  // and `source_geoip` is reported under the name "geoip".
  if (is_set(rule, "geosite")) return "geosite";
  if (is_set(rule, "geoip") || is_set(rule, "source_geoip")) return "geoip";
  // Logical rules hold further rules under `rules`, to any depth. A rule's own items are found
  // before those of its nested rules.
  for (const Json& sub : list_of(rule, "rules")) {
    if (auto found = geo_item(sub)) return found;
  }
  return std::nullopt;
}

// Looks for the key in the rule itself and then in its nested rules at any depth, so an item
// inside a logical rule counts as the outer rule's.
bool has_item(const Json& rule, const char* key) {
  if (is_set(rule, key)) return true;
  for (const Json& sub : list_of(rule, "rules")) {
    if (has_item(sub, key)) return true;
  }
  return false;
}

std::string geo_refusal(const std::string& database) {
  return database + " database is deprecated in sing-box 1.8.0 and removed in sing-box 1.12.0";
}

std::set<std::string> rule_set_tags(const Json& root) {
  std::set<std::string> tags;
  for (const Json& rule_set : list_of(member(root, "route"), "rule_set")) {
    // `tag` is read as a list, so a rule set that gives several tags adds each of them.
    for (const std::string& tag : texts_of(rule_set, "tag")) tags.insert(tag);
  }
  return tags;
}

// Gives the first referenced tag that is not in `tags`, the rule's own references before nested
// ones; nullopt means that all of them exist. The DNS rules use it while building, the route rules
// only at the start.
std::optional<std::string> missing_rule_set(const Json& rule, const std::set<std::string>& tags) {
  for (const std::string& tag : texts_of(rule, "rule_set")) {
    if (tags.count(tag) == 0) return tag;
  }
  for (const Json& sub : list_of(rule, "rules")) {
    if (auto missing = missing_rule_set(sub, tags)) return missing;
  }
  return std::nullopt;
}

// Checks all servers before any rule, so a bad dialer in the last server is reported ahead of a
// fault in the first rule.
Result<void, SingBoxRefusal> build_dns(const Json& root, Build& build) {
  const Json& dns = member(root, "dns");
  const Json& servers = list_of(dns, "servers");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string where = "initialize DNS server[" + std::to_string(i) + "]: ";
    const std::string type = text_of(servers[i], "type");
    // These types have no remote server to dial, so whatever stands in their `server` is ignored.
    // Any other type, an empty one included, is treated as remote.
    const bool remote = type != "local" && type != "hosts" && type != "fakeip" && type != "dhcp";
    KV_TRY_VOID(check_dialer(servers[i], remote && is_domain_name(text_of(servers[i], "server")),
                             true, where, build));
  }
  // DNS rules refer to the rule sets defined under `route`; there is no separate list for DNS.
  const std::set<std::string> tags = rule_set_tags(root);
  const Json& rules = list_of(dns, "rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string index = std::to_string(i);
    if (auto database = geo_item(rules[i])) {
      return unexpected(refusal("initialize dns router: parse dns rule[" + index +
                                "]: " + geo_refusal(*database)));
    }
    if (auto missing = missing_rule_set(rules[i], tags)) {
      return unexpected(refusal("initialize dns router: dns rule[" + index +
                                "]: rule-set not found: " + *missing));
    }
    // Two rules with an `outbound` item give one notice, because report() remembers the feature.
    // With the environment variable set, the loop goes on and still checks the later rules.
    if (has_item(rules[i], "outbound")) KV_TRY_VOID(build.report(kOutboundDnsRuleItem));
  }
  return {};
}

// Takes no Build, as none of these fields can be kept by an environment variable: the first one
// found ends the build. Only tun inbounds are examined, in the order addresses, `gso`, then the
// old inbound options.
Result<void, SingBoxRefusal> build_inbounds(const Json& root) {
  static const char* const kLegacyAddresses[] = {
      "inet4_address",       "inet6_address",
      "inet4_route_address", "inet6_route_address",
      "inet4_route_exclude_address", "inet6_route_exclude_address"};
  static const char* const kLegacyInbound[] = {"sniff", "sniff_override_destination",
                                               "sniff_timeout", "domain_strategy",
                                               "udp_disable_domain_unmapping"};
  const Json& inbounds = list_of(root, "inbounds");
  for (std::size_t i = 0; i < inbounds.size(); ++i) {
    if (text_of(inbounds[i], "type") != "tun") continue;
    const std::string where = "initialize inbound[" + std::to_string(i) + "]: ";
    for (const char* key : kLegacyAddresses) {
      if (is_set(inbounds[i], key)) {
        return unexpected(refusal(where +
                                  "legacy tun address fields are deprecated in sing-box 1.10.0 "
                                  "and removed in sing-box 1.12.0"));
      }
    }
    if (is_set(inbounds[i], "gso")) {
      return unexpected(refusal(
          where + "GSO option in tun is deprecated in sing-box 1.11.0 and removed in sing-box "
                  "1.12.0"));
    }
    for (const char* key : kLegacyInbound) {
      const Json& value = member(inbounds[i], key);
      // "as_is" and "0s" are the zero values of a strategy and a duration spelled out. is_set sees
      // them as non-empty strings, so they have to be let through here.
      const bool zero = !is_set(inbounds[i], key) ||
                        (value.is_string() && (value == "as_is" || value == "0s"));
      if (!zero) {
        return unexpected(refusal(where +
                                  "legacy inbound fields are deprecated in sing-box 1.11.0 and "
                                  "removed in sing-box 1.13.0, checkout migration: "
                                  "https://sing-box.sagernet.org/migration/"
                                  "#migrate-legacy-inbound-fields-to-rule-actions"));
      }
    }
  }
  return {};
}

Result<void, SingBoxRefusal> build_outbounds(const Json& root, Build& build) {
  const Json& outbounds = list_of(root, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    const std::string where = "initialize outbound[" + std::to_string(i) + "]: ";
    const std::string type = text_of(outbound, "type");
    if (type == "wireguard") {
      return unexpected(refusal(where +
                                "WireGuard outbound is deprecated in sing-box 1.11.0 and "
                                "removed in sing-box 1.13.0, use WireGuard endpoint instead"));
    }
    // A group without members is refused while building; whether the members it does list exist is
    // left to start_outbounds.
    if ((type == "selector" || type == "urltest") && texts_of(outbound, "outbounds").empty()) {
      return unexpected(refusal(where + "missing tags"));
    }
    // Groups hand connections to their members and `block` drops them, so none of these has a
    // dialer to check.
    if (type == "selector" || type == "urltest" || type == "block") continue;
    // A `direct` outbound dials whatever destination the connection has, which may be a name, so
    // it needs a resolver without having a `server`. `naive` is treated the same way, even when
    // its `server` is an address.
    const bool remote_is_domain =
        type == "direct" || type == "naive" || is_domain_name(text_of(outbound, "server"));
    KV_TRY_VOID(check_dialer(outbound, remote_is_domain, false, where, build));
  }
  return {};
}

// One set field is enough to refuse. Because is_set decides, `"store_selected": false` or an empty
// `cache_file` passes.
Result<void, SingBoxRefusal> build_clash_api(const Json& root) {
  const Json& clash_api = member(member(root, "experimental"), "clash_api");
  for (const char* key :
       {"cache_file", "cache_id", "store_mode", "store_selected", "store_fakeip"}) {
    if (is_set(clash_api, key)) {
      return unexpected(refusal(
          "create clash-server: cache_file and related fields in Clash API is deprecated in "
          "sing-box 1.8.0, use experimental.cache_file instead."));
    }
  }
  return {};
}

// --- the start ---------------------------------------------------------------------------------

std::set<std::string> outbound_tags(const Json& root) {
  std::set<std::string> tags;
  const Json& outbounds = list_of(root, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) tags.insert(tag_of(outbounds[i], i));
  // An endpoint can be referred to wherever an outbound can, as a group member, detour or final,
  // so both share one set of tags.
  const Json& endpoints = list_of(root, "endpoints");
  for (std::size_t i = 0; i < endpoints.size(); ++i) tags.insert(tag_of(endpoints[i], i));
  return tags;
}

// Falls back when the text is empty, malformed or a zero such as "0s"; the parser's error text is
// dropped. A negative duration is returned as it is.
std::chrono::nanoseconds duration_or(const std::string& text, std::chrono::nanoseconds fallback) {
  std::string error;
  const auto parsed = parse_go_duration(text, error);
  return parsed && parsed->count() != 0 ? *parsed : fallback;
}

// Goes over the outbounds twice: first every dependency is resolved, then selectors and urltests
// are checked. An unknown member in the last outbound is therefore reported before a bad `default`
// in the first one.
Result<void, std::string> start_outbounds(const Json& root, const std::set<std::string>& tags) {
  const Json& outbounds = list_of(root, "outbounds");
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    const std::string tag = tag_of(outbound, i);
    std::vector<std::string> needed = texts_of(outbound, "outbounds");
    // A detour is a dependency like a group's member, and gets the same message when it points
    // nowhere.
    if (is_set(outbound, "detour")) needed.push_back(text_of(outbound, "detour"));
    for (const std::string& dependency : needed) {
      if (tags.count(dependency) == 0) {
        return unexpected("dependency[" + dependency + "] not found for outbound[" + tag + "]");
      }
    }
  }
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const Json& outbound = outbounds[i];
    const std::string type = text_of(outbound, "type");
    const std::string where = "start outbound/" + type + "[" + tag_of(outbound, i) + "]: ";
    const std::vector<std::string> members = texts_of(outbound, "outbounds");
    const std::string chosen = text_of(outbound, "default");
    // The default has to be among the selector's own members; an outbound that exists elsewhere in
    // the configuration is not enough.
    if (type == "selector" && !chosen.empty() &&
        std::find(members.begin(), members.end(), chosen) == members.end()) {
      return unexpected(where + "default outbound not found: " + chosen);
    }
    if (type != "urltest") continue;
    // Unset or zero, they are 3 minutes and 30 minutes.
    const auto interval = duration_or(text_of(outbound, "interval"), std::chrono::minutes(3));
    const auto idle = duration_or(text_of(outbound, "idle_timeout"), std::chrono::minutes(30));
    // Equal values pass. The defaults take part too: an interval of "45m" with no idle timeout is
    // refused as 45 > 30 minutes, and an idle timeout of "2m" with no interval as 3 > 2.
    if (interval > idle) {
      return unexpected(where + "interval must be less or equal than idle_timeout");
    }
  }
  // Looked at only after all outbounds have passed; an empty `final` leaves the choice to the
  // engine and is accepted.
  const std::string final_tag = text_of(member(root, "route"), "final");
  if (!final_tag.empty() && tags.count(final_tag) == 0) {
    return unexpected("default outbound not found: " + final_tag);
  }
  return {};
}

Result<void, std::string> start_dns(const Json& root, const std::set<std::string>& tags) {
  const Json& dns = member(root, "dns");
  const Json& servers = list_of(dns, "servers");
  std::set<std::string> server_tags;
  // All tags are collected before the first lookup, so a server may name a resolver that stands
  // further down the list.
  for (std::size_t i = 0; i < servers.size(); ++i) server_tags.insert(tag_of(servers[i], i));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Json& server = servers[i];
    const std::string tag = tag_of(server, i);
    const Json& resolver = member(server, "domain_resolver");
    const std::string wanted =
        resolver.is_string() ? resolver.get<std::string>() : text_of(resolver, "server");
    if (!wanted.empty() && server_tags.count(wanted) == 0) {
      return unexpected("dependency[" + wanted + "] not found for server[" + tag + "]");
    }
    // A detour is looked up among the outbounds and endpoints in `tags`, while the resolver above
    // is looked up among the DNS servers.
    const std::string detour = text_of(server, "detour");
    if (!detour.empty() && tags.count(detour) == 0) {
      return unexpected("start dns/" + text_of(server, "type") + "[" + tag +
                        "]: outbound detour not found: " + detour);
    }
  }
  const std::string final_server = text_of(dns, "final");
  if (!final_server.empty() && server_tags.count(final_server) == 0) {
    return unexpected("default DNS server not found: " + final_server);
  }
  return {};
}

// An HTTP GET of a loopback address with a deadline: the body, or Go's client error.
Result<std::string, std::string> http_get(const std::string& url) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  std::string rest = url.substr(std::string("http://").size());
  const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string target = rest.substr(authority.size());
  // An HTTP request target has to begin with a slash, so no path becomes "/" and "?a=1" becomes
  // "/?a=1".
  if (target.empty() || target[0] != '/') target = "/" + target;
  std::string host = authority;
  std::string port = "80";
  // The last colon starts a port only if no bracket closes after it. "[::1]:8080" gives port 8080,
  // while in "[::1]" the last colon belongs to the address and the port stays 80.
  if (const auto colon = authority.rfind(':');
      colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // make_address takes an IPv6 address without its brackets. They are put back below for the dial
  // error, which shows address and port joined.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string quoted = "Get \"" + url + "\": ";
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                              ":" + port;
  // Connecting reports through `error`, to allow the wording of Go's dial errors. Everything else
  // throws (a bad address or port, a failed write or read) and becomes a "Get" error in the catch.
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(10));
    beast::error_code error;
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host),
                                           static_cast<unsigned short>(std::stoi(port))),
                   error);
    // Worded by hand, because the system's own message for this error differs between platforms.
    if (error == asio::error::connection_refused) {
      return unexpected(quoted + "dial tcp " + address + ": connect: connection refused");
    }
    if (error) return unexpected(quoted + "dial tcp " + address + ": " + error.message());
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, authority);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises Beast's default limit for a response body to 64 MiB. A longer body makes http::read
    // throw and so ends as an error, not as a cut-off rule set.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    // Only 200 is accepted and redirects are not followed. This error stands without the "Get"
    // prefix, as the request itself went through: "unexpected status: 404 Not Found".
    if (response.result() != http::status::ok) {
      return unexpected("unexpected status: " + std::to_string(response.result_int()) + " " +
                        std::string(response.reason()));
    }
    return response.body();
  } catch (const std::exception& error) {
    return unexpected(quoted + error.what());
  }
}

Result<void, std::string> fetch_rule_set(const Json& rule_set, const std::set<std::string>& tags) {
  const std::string url = text_of(rule_set, "url");
  const std::string detour = text_of(rule_set, "download_detour");
  // Checked before the URL is looked at, so an unknown detour is refused even for an address that
  // is not going to be fetched.
  if (!detour.empty() && tags.count(detour) == 0) {
    return unexpected("Get \"" + url + "\": outbound detour not found: " + detour);
  }
  if (!url.starts_with("http://")) return {};
  std::string rest = url.substr(7);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const auto address = parse_ip(host);
  // Only a literal loopback address gets past this line, which is what http_get relies on. The
  // name "localhost" does not parse as an address and counts as downloaded.
  if (!address || !address->is_loopback()) return {};
  const std::string body = KV_TRY(http_get(url));
  std::string format = text_of(rule_set, "format");
  // Without a `format` the URL's ending decides: "ads.json" is source, while "ads.srs" and also
  // "ads.json?v=2" are binary.
  if (format.empty()) format = url.ends_with(".json") ? "source" : "binary";
  // Only the three leading letters of a binary set are checked and the rest is not read. An empty
  // body fails in either format.
  if (format == "binary" && !body.starts_with("SRS")) {
    return unexpected(std::string("invalid sing-box rule-set file"));
  }
  // With exceptions turned off, the parser marks bad input as discarded instead of throwing.
  if (format == "source" && Json::parse(body, nullptr, false).is_discarded()) {
    return unexpected(std::string("invalid character in rule-set source"));
  }
  return {};
}

Result<void, std::string> start_rule_sets(const Json& root, const std::set<std::string>& tags,
                                          SingBoxNotes& notes) {
  const Json& rule_sets = list_of(member(root, "route"), "rule_set");
  bool default_client = false;
  bool legacy_detour = false;
  for (std::size_t i = 0; i < rule_sets.size(); ++i) {
    if (text_of(rule_sets[i], "type") != "remote") continue;
    // The download goes through the rule set's HTTP client, its detour (an old form), or the
    // implicit default client (a form due to go); each old form is reported once.
    const bool own_client = is_set(rule_sets[i], "http_client");
    // The three ways exclude each other in this order: a client of its own wins over a detour, and
    // a detour over the default client. So each remote rule set adds to at most one of the two
    // warnings.
    const bool through_detour = !own_client && is_set(rule_sets[i], "download_detour");
    const bool through_default = !own_client && !through_detour;
    if (through_detour && !legacy_detour) {
      notes.emplace_back("warn",
                         "legacy `download_detour` remote rule-set option is deprecated in "
                         "sing-box 1.14.0 and will be removed in sing-box 1.16.0.");
    }
    if (through_default && !default_client) {
      notes.emplace_back("warn",
                         "implicit default HTTP client using default outbound for remote "
                         "rule-sets is deprecated in sing-box 1.14.0 and will be removed in "
                         "sing-box 1.16.0.");
    }
    legacy_detour = legacy_detour || through_detour;
    default_client = default_client || through_default;
    // Runs after the warnings are noted, so they reach the caller even when this download fails.
    auto fetched = fetch_rule_set(rule_sets[i], tags);
    if (!fetched) {
      return unexpected("initialize rule-set[" + std::to_string(i) + "]: initial rule-set: " +
                        texts_of(rule_sets[i], "tag").front() + ": " + fetched.error());
    }
  }
  // The rules' references are checked after all downloads, so a failed download hides a wrong tag
  // in a rule. Local and inline rule sets count here too, although the loop above skips them.
  const std::set<std::string> known = rule_set_tags(root);
  const Json& rules = list_of(member(root, "route"), "rules");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto missing = missing_rule_set(rules[i], known)) {
      return unexpected("initialize rule[" + std::to_string(i) + "]: rule-set not found: " +
                        *missing);
    }
  }
  return {};
}

}  // namespace

Result<SingBoxNotes, SingBoxRefusal> build_singbox_service(const Json& root) {
  Build build;
  const Json& route = member(root, "route");
  const Json& rules = list_of(route, "rules");
  // The geo items of the route rules come before everything else, so they win over any fault in
  // DNS, inbounds or outbounds.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (auto database = geo_item(rules[i])) {
      return unexpected(refusal("initialize router: parse rule[" + std::to_string(i) +
                                "]: " + geo_refusal(*database)));
    }
  }
  const Json& servers = list_of(member(root, "dns"), "servers");
  // These DNS facts must be complete before build_dns and build_outbounds run, as check_dialer
  // looks tags up in them.
  build.dns_server_count = servers.size();
  for (std::size_t i = 0; i < servers.size(); ++i) build.dns_servers.insert(tag_of(servers[i], i));
  const Json& resolver = member(route, "default_domain_resolver");
  build.default_resolver =
      resolver.is_string() ? resolver.get<std::string>() : text_of(resolver, "server");
  KV_TRY_VOID(build_dns(root, build));
  KV_TRY_VOID(build_inbounds(root));
  KV_TRY_VOID(build_outbounds(root, build));
  KV_TRY_VOID(build_clash_api(root));
  return build.notes;
}

// One set of tags serves all three steps. Only the rule sets add to `notes`, and what they add
// stays there when the start is refused.
Result<void, std::string> start_singbox_service(const Json& root, SingBoxNotes& notes) {
  const std::set<std::string> tags = outbound_tags(root);
  KV_TRY_VOID(start_outbounds(root, tags));
  KV_TRY_VOID(start_dns(root, tags));
  KV_TRY_VOID(start_rule_sets(root, tags, notes));
  return {};
}

}  // namespace korvalen::test_engine
