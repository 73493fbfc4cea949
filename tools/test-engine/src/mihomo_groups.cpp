// Proxies, proxy providers and proxy groups of a mihomo configuration, read in the engine's
// order and with its texts.

#include <algorithm>
#include <array>
#include <deque>
#include <regex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "korvalen/platform/files.h"
#include "mihomo_parts.h"
#include "text_util.h"
#include "yaml_json.h"

namespace korvalen::test_engine::mihomo {
namespace {

// Pairs the text a configuration writes in `type` with the text stored in ProxyDef::type or
// GroupDef::type. Both views point at string literals, so a Spelling can be copied or pointed to
// without regard to lifetime.
struct Spelling {
  std::string_view config;
  std::string_view controller;
};

// Lookup by the first column is exact and case-sensitive: `ss` is found, `SS` is refused as
// unsupported. The second column is also what `exclude-type` is compared with, so `shadowsocks`
// excludes a node written as `type: ss`, while `ss` does not.
constexpr std::array kProxyTypes = {
    Spelling{"ss", "Shadowsocks"},
    Spelling{"ssr", "ShadowsocksR"},
    Spelling{"socks5", "Socks5"},
    Spelling{"http", "Http"},
    Spelling{"vmess", "Vmess"},
    Spelling{"vless", "Vless"},
    Spelling{"snell", "Snell"},
    Spelling{"trojan", "Trojan"},
    Spelling{"hysteria", "Hysteria"},
    Spelling{"hysteria2", "Hysteria2"},
    Spelling{"wireguard", "WireGuard"},
    Spelling{"tuic", "Tuic"},
    Spelling{"shadowquic", "ShadowQuic"},
    Spelling{"gost-relay", "GostRelay"},
    Spelling{"direct", "Direct"},
    Spelling{"dns", "Dns"},
    Spelling{"reject", "Reject"},
    Spelling{"rematch", "Rematch"},
    Spelling{"ssh", "Ssh"},
    Spelling{"mieru", "Mieru"},
    Spelling{"anytls", "AnyTLS"},
    Spelling{"sudoku", "Sudoku"},
    Spelling{"masque", "Masque"},
    Spelling{"trusttunnel", "TrustTunnel"},
    Spelling{"openvpn", "OpenVPN"},
    Spelling{"tailscale", "Tailscale"},
    Spelling{"zerotier", "ZeroTier"},
};

// The ciphers of the engine's Shadowsocks library.
constexpr std::array<std::string_view, 39> kShadowsocksCiphers = {
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "rabbit128-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "aez-384",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
    "ascon128",
    "ascon128a",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305",
    "2022-blake3-aes-128-ccm",
    "2022-blake3-aes-256-ccm",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
    "chacha20",
};

// `relay` has no entry here; read_group answers it with a text of its own before it reports an
// unknown type.
constexpr std::array kGroupTypes = {
    Spelling{"select", "Selector"},   Spelling{"url-test", "URLTest"},
    Spelling{"fallback", "Fallback"}, Spelling{"load-balance", "LoadBalance"},
};

// Returns a pointer into `table`, or null when nothing matches, so the table must outlive the
// result. The callers pass the constant tables above.
template <std::size_t N>
const Spelling* find_spelling(const std::array<Spelling, N>& table, std::string_view config) {
  for (const Spelling& spelling : table) {
    if (spelling.config == config) return &spelling;
  }
  return nullptr;
}

// Go's name for the type of an untyped value, as the engine's decoder reports it.
std::string go_type_name(const Json& value) {
  if (value.is_boolean()) return "bool";
  // Floats go first because is_number() is also true for them; the other way round 1.5 would be
  // reported as "int".
  if (value.is_number_float()) return "float64";
  if (value.is_number()) return "int";
  if (value.is_array()) return "[]interface {}";
  if (value.is_object()) return "map[string]interface {}";
  // Strings end up here, and so would null, which read_proxy turns away before it asks for a type
  // name.
  return "string";
}

// net.JoinHostPort.
std::string join_host_port(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// A Shadowsocks node whose cipher the engine does not know fails as its constructor fails. (The
// engine also refuses a node without server, port, cipher or password; the test engine takes
// such bare nodes, which the tests use as placeholders.)
Result<void, std::string> check_shadowsocks_cipher(const Json& mapping) {
  if (!mapping.contains("cipher") || mapping["cipher"].is_null()) return {};
  // A cipher that cannot be decoded as text becomes the empty text, which is not in the list, so
  // it is refused like an unknown method.
  const std::string cipher = weak_text(mapping["cipher"]).value_or("");
  if (std::find(kShadowsocksCiphers.begin(), kShadowsocksCiphers.end(), cipher) !=
      kShadowsocksCiphers.end()) {
    return {};
  }
  // The defaults serve the message alone. With cipher `foo` and neither server nor port it reads
  // "ss :0 cipher: foo initialize error: unknown method: foo".
  const std::string server = text_member(mapping, "server", "").value_or("");
  const std::string port = text_member(mapping, "port", "0").value_or("0");
  return unexpected("ss " + join_host_port(server, port) + " cipher: " + cipher +
                    " initialize error: unknown method: " + cipher);
}

// One proxy mapping: its name and type, or the engine's complaint.
Result<ProxyDef, std::string> read_proxy(const Json& mapping) {
  // contains() is false for a value that is not an object, so a list entry that is a plain text or
  // number also ends here. Past this check the mapping is known to be an object and may be
  // indexed.
  if (!mapping.contains("type") || !mapping["type"].is_string()) {
    return unexpected(std::string("missing type"));
  }
  const std::string type = mapping["type"];
  const Spelling* spelling = find_spelling(kProxyTypes, type);
  if (spelling == nullptr) return unexpected("unsupport proxy type: " + type);
  if (!mapping.contains("name") || mapping["name"].is_null()) {
    return unexpected(std::string("key 'name' missing"));
  }
  // Weak decoding accepts an integer name, so `name: 123` becomes "123"; a list or a mapping is
  // reported with its Go type.
  const auto name = weak_text(mapping["name"]);
  if (!name) {
    return unexpected("'name' expected type 'string', got unconvertible type '" +
                      go_type_name(mapping["name"]) + "'");
  }
  // Runs after the name checks, so a node with both a bad name and a bad cipher is reported for
  // its name.
  if (type == "ss") KV_TRY_VOID(check_shadowsocks_cipher(mapping));
  ProxyDef proxy;
  proxy.name = *name;
  proxy.type = std::string(spelling->controller);
  // The engine's own kinds carry UDP whatever the mapping says.
  proxy.udp = type == "direct" || type == "dns" || type == "reject" ||
              flag_member(mapping, "udp", false).value_or(false);
  return proxy;
}

// The proxies of one provider: an inline payload or a file already on disk.
std::vector<Json> provider_mappings(const std::string& name, const std::string& type,
                                    const Json& mapping, const MihomoReadContext& context,
                                    EngineConfig& config) {
  if (type == "inline") {
    // The conditional yields a temporary copy whose life the reference extends, so `payload` stays
    // valid in both cases. A payload that is missing or not a list gives no proxies and no note.
    const Json& payload = mapping.contains("payload") ? mapping["payload"] : Json();
    return payload.is_array() ? std::vector<Json>(payload.begin(), payload.end())
                              : std::vector<Json>();
  }
  // For `file`, and for `http` with a path, read_providers has already replaced this member with
  // the resolved path, so it is opened as it stands.
  const std::filesystem::path path = text_member(mapping, "path", "").value_or("");
  // An `http` provider without a path arrives here. As with the failures below, it leaves a note
  // and an empty provider instead of failing the whole configuration.
  if (path.empty()) {
    config.notes.emplace_back("error", "initial proxy provider " + name + " error: no file");
    return {};
  }
  auto text = platform::read_file(path);
  if (!text) {
    config.notes.emplace_back(
        "error", "initial proxy provider " + name + " error: " + text.error().to_string());
    return {};
  }
  auto file = read_mihomo_yaml(*text, YamlDocument::Provider, context.version);
  // Unreadable YAML and a document without a `proxies` list share this branch; the note tells them
  // apart by its last words.
  if (!file || !(*file)["proxies"].is_array()) {
    config.notes.emplace_back("error", "initial proxy provider " + name +
                                           " error: " + (file ? "no proxies" : file.error()));
    return {};
  }
  const Json& proxies = (*file)["proxies"];
  return std::vector<Json>(proxies.begin(), proxies.end());
}

Result<void, std::string> read_providers(const Json& raw, const MihomoReadContext& context,
                                         EngineConfig& config) {
  const Json& providers = raw["proxy-providers"];
  if (!providers.is_object()) return {};
  // nlohmann::json keeps object keys sorted, so providers are handled by name and not in the order
  // written: `alpha` comes before `zeta` even if listed later. config.providers, and with it
  // `include-all-providers`, inherits that order.
  for (const auto& [name, mapping] : providers.items()) {
    if (name == "default") {
      return unexpected(std::string("can not defined a provider called `default`"));
    }
    const std::string where = "parse proxy provider " + name + " error: ";
    const auto type = text_member(mapping, "type", "");
    if (!type || type->empty()) return unexpected(where + "key 'type' missing");
    // The keys are the accepted `type` texts, matched exactly; the values go into ProviderDef.
    static const std::map<std::string, std::string> kVehicles = {
        {"http", "HTTP"}, {"file", "File"}, {"inline", "Inline"}};
    const auto vehicle = kVehicles.find(*type);
    if (vehicle == kVehicles.end()) return unexpected(where + "unsupport vehicle type: " + *type);
    ProviderDef provider{name, vehicle->second, {}};
    // `raw` is const, so the resolved path goes into a copy of the mapping, which
    // provider_mappings then reads.
    Json resolved = mapping;
    const std::string written = text_member(mapping, "path", "").value_or("");
    // A `file` provider has its path checked even when it is empty. An `http` provider is checked
    // when a path is written, and an `inline` one needs no file.
    if (*type == "file" || (*type == "http" && !written.empty())) {
      auto path = provider_file(written, context);
      if (!path) return unexpected(where + path.error());
      resolved["path"] = path->string();
    }
    // Entries that read_proxy rejects, and repeats of a name within this provider, are dropped
    // without a message, the first one winning. This differs from read_proxies, where the same
    // problems end the read. Two providers may still hold proxies of the same name.
    for (const Json& proxy_mapping : provider_mappings(name, *type, resolved, context, config)) {
      auto proxy = read_proxy(proxy_mapping);
      const bool listed = proxy && std::find(provider.proxies.begin(), provider.proxies.end(),
                                             proxy->name) != provider.proxies.end();
      if (!proxy || listed) continue;
      // The provider's name marks where the proxy came from. read_groups relies on it being empty
      // for proxies of the configuration itself.
      proxy->provider = name;
      provider.proxies.push_back(proxy->name);
      config.proxies.push_back(std::move(*proxy));
    }
    // Added even when no proxy was read, so that a group's `use` still finds the provider.
    config.providers.push_back(std::move(provider));
  }
  return {};
}

}  // namespace

Result<void, std::string> read_proxies(const Json& raw, const MihomoReadContext& context,
                                       EngineConfig& config) {
  // `raw` is const and indexing it does not add a missing key, so the caller must supply a
  // document that has `proxies`; a null value is fine and gives no proxies.
  const Json& list = raw["proxies"];
  // Seeding the set with the built-in names makes a node called DIRECT fail as a duplicate.
  std::set<std::string> seen = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "PASS-RULE",
                                "COMPATIBLE"};
  for (std::size_t index = 0; list.is_array() && index < list.size(); ++index) {
    auto proxy = read_proxy(list[index]);
    if (!proxy) return unexpected("proxy " + std::to_string(index) + ": " + proxy.error());
    if (!seen.insert(proxy->name).second) {
      return unexpected("proxy " + proxy->name + " is the duplicate name");
    }
    // Entries pushed before a later error stay in `config`, so a failed call leaves it partly
    // filled.
    config.proxies.push_back(std::move(*proxy));
  }
  // Providers come second, so the configuration's own proxies precede provider proxies in
  // config.proxies and their errors are reported first.
  return read_providers(raw, context, config);
}

namespace {

// --- group order ------------------------------------------------------------------------------

struct GraphNode {
  // How many mentions by groups not yet placed still point at this node; at zero it can be placed.
  int indegree = 0;
  // Filled in after the sort has got stuck: mentions of nodes not yet shown to lie outside a loop.
  int outdegree = 0;
  std::optional<std::size_t> group;   // index in `proxy-groups`; empty for a plain proxy
  std::vector<std::string> children;  // the group's `proxies`
  // The groups that mention this node, with one entry per mention so that it matches how
  // `outdegree` is counted.
  std::vector<std::string> from;
};

// The engine sorts the groups so that every group comes after the groups it names, filling the
// list from its end, and reports the groups of a loop. Nodes are visited in the order they were
// first seen where the engine's own map order would be random.
Result<std::vector<std::size_t>, std::string> sort_groups(const Json& groups) {
  std::map<std::string, GraphNode> graph;
  std::vector<std::string> order;
  // Finds or creates a node. try_emplace leaves an existing node's counts alone, and `order`
  // receives a name at its first sight, which makes the result repeatable.
  const auto node = [&](const std::string& name) -> GraphNode& {
    auto [it, inserted] = graph.try_emplace(name);
    if (inserted) order.push_back(name);
    return it->second;
  };
  for (std::size_t index = 0; index < groups.size(); ++index) {
    // The conversion throws unless the name is a string, which read_groups checks for the whole
    // list beforehand.
    const std::string name = groups[index]["name"];
    std::vector<std::string> children;
    if (groups[index].contains("proxies") && !groups[index]["proxies"].is_null()) {
      auto listed = weak_text_list(groups[index]["proxies"]);
      if (!listed) return unexpected("ProxyGroup " + name + ": 'proxies' is not a list of names");
      children = std::move(*listed);
    }
    GraphNode& group = node(name);
    // A node that was first seen as somebody's child has no group index yet, so this catches two
    // groups of one name and not a forward reference.
    if (group.group) return unexpected("ProxyGroup " + name + ": duplicate group name");
    group.group = index;
    group.children = children;
    // A child listed twice is counted twice here and taken off twice below, so repeats balance
    // out.
    for (const std::string& child : children) ++node(child).indegree;
  }

  std::vector<std::size_t> sorted(groups.size());
  std::size_t filled = 0;
  std::deque<std::string> queue;
  for (const std::string& name : order) {
    if (graph[name].indegree == 0) queue.push_back(name);
  }
  std::set<std::string> done;
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    GraphNode& current = graph[name];
    if (current.group) {
      ++filled;
      // A group is placed once nothing unplaced names it, starting from the last slot. If group 0
      // (A) names B and group 1 (B) names DIRECT, A is popped first and takes slot 1, B then takes
      // slot 0, and the result is {1, 0}: B is read before A.
      sorted[groups.size() - filled] = *current.group;
      for (const std::string& child : current.children) {
        if (--graph[child].indegree == 0) queue.push_back(child);
      }
    }
    done.insert(name);
  }
  // Nodes on a loop, and those reachable from one, keep a count above zero and do not get into
  // `done`, so equal sizes mean that the groups are fully sorted.
  if (done.size() == graph.size()) return sorted;

  // What is left holds a loop: drop every node that leads out of it, then name the rest.
  std::vector<std::string> left;
  for (const std::string& name : order) {
    if (done.count(name) == 0) left.push_back(name);
  }
  for (const std::string& name : left) {
    GraphNode& current = graph[name];
    if (!current.group) continue;
    for (const std::string& child : current.children) {
      if (done.count(child) != 0) continue;
      ++current.outdegree;
      graph[child].from.push_back(name);
    }
  }
  std::deque<std::string> leaves;
  for (const std::string& name : left) {
    // Plain proxies and groups that list no `proxies` have nothing to follow, so the trimming
    // starts from them.
    if (graph[name].outdegree == 0) leaves.push_back(name);
  }
  std::set<std::string> outside;
  while (!leaves.empty()) {
    const std::string name = leaves.front();
    leaves.pop_front();
    outside.insert(name);
    // Removing a node takes one mention off its parents, and a parent left with none is removed in
    // turn. If A names B, and B names A and DIRECT, DIRECT goes first and B drops from 2 to 1, so
    // [A B] is reported. A group between two loops is reported as well.
    for (const std::string& parent : graph[name].from) {
      if (--graph[parent].outdegree == 0) leaves.push_back(parent);
    }
  }
  std::string names;
  for (const std::string& name : left) {
    if (outside.count(name) != 0) continue;
    names += (names.empty() ? "" : " ") + name;
  }
  return unexpected("loop is detected in ProxyGroup, please check following ProxyGroups: [" +
                    names + "]");
}

// --- one group --------------------------------------------------------------------------------

// The engine's filters are backtick-separated regular expressions.
Result<std::vector<std::regex>, std::string> compile_filters(const std::string& text,
                                                             const std::string& key) {
  std::vector<std::regex> filters;
  // An empty setting gives no filters, and the callers read that in opposite ways: `filter` then
  // lets names through, `exclude-filter` then drops none.
  if (text.empty()) return filters;
  // The text "HK`US" becomes two patterns, and a name passes if it matches either.
  for (const std::string& pattern : split(text, '`')) {
    try {
      filters.emplace_back(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
      return unexpected("invalid " + key + " `" + pattern + "`: " + error.what());
    }
  }
  return filters;
}

// Searches within the name, so "HK" matches "HK-01". Without filters the answer is false, hence
// the separate empty() tests at the call sites for `filter`.
bool matches_any(const std::vector<std::regex>& filters, const std::string& name) {
  return std::any_of(filters.begin(), filters.end(),
                     [&](const std::regex& filter) { return std::regex_search(name, filter); });
}

// Accepts nothing, "*", or numbers and ranges joined by slashes, such as "200/204/400-499". A part
// with three bounds, such as "1-2-3", is refused.
bool valid_expected_status(const std::string& text) {
  const std::string trimmed = trim_spaces(text);
  if (trimmed.empty() || trimmed == "*") return true;
  for (const std::string& part : split(trimmed, '/')) {
    const auto bounds = split(part, '-');
    if (bounds.size() > 2) return false;
    for (const std::string& bound : bounds) {
      // The tests before std::stoul keep it from throwing: it sees one to five digits, at most
      // 99999. "65536" then fails on the range.
      if (bound.empty() || bound.find_first_not_of("0123456789") != std::string::npos ||
          bound.size() > 5 || std::stoul(bound) > 65535) {
        return false;
      }
    }
  }
  return true;
}

struct GroupContext {
  // read_group takes the providers' proxy names from here, so the providers must have been read
  // before the groups.
  EngineConfig& config;
  std::set<std::string> known;  // config proxies, built-ins, groups read so far
  // The configuration's own proxies in its order, without built-ins and without provider proxies;
  // `include-all-proxies` draws on it.
  std::vector<std::string> all_proxies;
  std::vector<std::string> all_providers;
  // The types of the configuration's proxies by name, for exclude-type.
  std::unordered_multimap<std::string_view, std::string_view> proxy_types;
};

Result<GroupDef, std::string> read_group(const Json& mapping, GroupContext& context) {
  const auto name = text_member(mapping, "name", "");
  const auto type = text_member(mapping, "type", "");
  if (!name || !type || name->empty() || type->empty()) {
    return unexpected(std::string("format error"));
  }
  const std::string where = *name + ": ";
  const bool include_all = flag_member(mapping, "include-all", false).value_or(false);
  const bool all_providers =
      include_all || flag_member(mapping, "include-all-providers", false).value_or(false);
  const bool all_proxies =
      include_all || flag_member(mapping, "include-all-proxies", false).value_or(false);
  std::vector<std::string> use;
  std::vector<std::string> proxies;
  if (mapping.contains("use") && !mapping["use"].is_null()) {
    // A `use` that cannot be decoded counts as empty, so the group may fail below for having no
    // members.
    use = weak_text_list(mapping["use"]).value_or(std::vector<std::string>{});
  }
  if (mapping.contains("proxies") && !mapping["proxies"].is_null()) {
    proxies = weak_text_list(mapping["proxies"]).value_or(std::vector<std::string>{});
  }
  // Including the providers replaces a written `use`, whereas including the proxies below adds to
  // the written `proxies`.
  if (all_providers) use = context.all_providers;
  const std::string filter_text = text_member(mapping, "filter", "").value_or("");
  const auto filters = compile_filters(filter_text, "filter");
  if (!filters) return unexpected(where + filters.error());
  if (all_proxies) {
    for (const std::string& proxy : context.all_proxies) {
      // The filter is applied to included names and not to those written under `proxies`, which
      // are already in the list.
      if (filters->empty() || matches_any(*filters, proxy)) proxies.push_back(proxy);
    }
    // Including proxies may select none, for instance filter "JP" over HK and US. The placeholder
    // keeps such a group from failing the next check.
    if (proxies.empty() && use.empty()) proxies = {"COMPATIBLE"};
  }
  if (proxies.empty() && use.empty()) return unexpected(where + "`use` or `proxies` missing");
  const std::string expected = text_member(mapping, "expected-status", "").value_or("");
  if (!valid_expected_status(expected)) {
    return unexpected(where + "invalid expected-status: " + expected);
  }
  for (const std::string& provider : use) {
    if (std::find(context.all_providers.begin(), context.all_providers.end(), provider) ==
        context.all_providers.end()) {
      return unexpected(where + "'" + provider + "' not found");
    }
  }
  for (const std::string& proxy : proxies) {
    // `known` holds the groups read so far, which is enough because sort_groups puts the groups
    // that this one names before it. Provider proxies are not in it, so a group reaches them
    // through `use` and not by name.
    if (context.known.count(proxy) == 0) return unexpected(where + "'" + proxy + "' not found");
  }
  const Spelling* spelling = find_spelling(kGroupTypes, *type);
  // Comes after the member checks, so a group with both an unknown type and an unknown member is
  // reported for the member.
  if (*type == "relay") {
    return unexpected("unsupported type: The group [" + *name +
                      "] with relay type was removed, please using dialer-proxy instead");
  }
  if (spelling == nullptr) return unexpected("unsupported type: " + *type);

  GroupDef group;
  group.name = *name;
  group.type = std::string(spelling->controller);
  group.members = proxies;
  // Keeps a provider proxy from being added under a name that the group already has. With proxies
  // [HK], a provider holding HK, JP and US, and filter "HK|JP", the members become [HK, JP].
  std::unordered_set<std::string> listed(group.members.begin(), group.members.end());
  for (const std::string& provider_name : use) {
    for (const ProviderDef& provider : context.config.providers) {
      if (provider.name != provider_name) continue;
      for (const std::string& proxy : provider.proxies) {
        if (!listed.contains(proxy) && (filters->empty() || matches_any(*filters, proxy))) {
          group.members.push_back(proxy);
          listed.insert(proxy);
        }
      }
    }
  }
  // The exclusions apply to the complete member list, so they can remove names written under
  // `proxies` too.
  const auto excluded =
      compile_filters(text_member(mapping, "exclude-filter", "").value_or(""), "exclude-filter");
  if (!excluded) return unexpected(where + excluded.error());
  const std::vector<std::string> excluded_types =
      split(text_member(mapping, "exclude-type", "").value_or(""), '|');
  std::erase_if(group.members, [&](const std::string& member) {
    if (matches_any(*excluded, member)) return true;
    // One name can belong to proxies of several providers; a single one with an excluded type
    // removes the member. A member without an entry in the map is kept.
    const auto [first, last] = context.proxy_types.equal_range(member);
    for (auto proxy = first; proxy != last; ++proxy) {
      for (const std::string& type_name : excluded_types) {
        // Empty pieces are skipped so that an unset `exclude-type` excludes nothing.
        if (!type_name.empty() && iequals_ascii(type_name, proxy->second)) return true;
      }
    }
    return false;
  });
  // The exclusions may have emptied the list after the earlier checks passed, so the placeholder
  // is applied again.
  if (group.members.empty()) group.members = {"COMPATIBLE"};
  group.test_url = text_member(mapping, "url", "").value_or("");
  group.expected_status = trim_spaces(expected).empty() ? "*" : trim_spaces(expected);
  group.hidden = flag_member(mapping, "hidden", false).value_or(false);
  group.icon = text_member(mapping, "icon", "").value_or("");
  return group;
}

}  // namespace

Result<void, std::string> read_groups(const Json& raw, EngineConfig& config) {
  const Json& groups = raw["proxy-groups"];
  if (!groups.is_array() || groups.empty()) return {};
  // Checks the names of the whole list first, because sort_groups converts them without a check.
  // An entry that is not a mapping fails here too.
  for (std::size_t index = 0; index < groups.size(); ++index) {
    if (!groups[index].contains("name") || !groups[index]["name"].is_string()) {
      return unexpected("proxy group " + std::to_string(index) + ": missing name");
    }
  }
  const std::vector<std::size_t> sorted = KV_TRY(sort_groups(groups));
  GroupContext context{
      config, {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "PASS-RULE", "COMPATIBLE"}, {}, {}, {}};
  for (const ProxyDef& proxy : config.proxies) {
    // The map stores views into the strings of config.proxies, so that vector must not change
    // while `context` is in use.
    context.proxy_types.emplace(proxy.name, proxy.type);
    // Provider proxies contribute their type for `exclude-type` but do not become names that
    // `proxies` may refer to.
    if (!proxy.provider.empty()) continue;
    context.known.insert(proxy.name);
    context.all_proxies.push_back(proxy.name);
  }
  for (const ProviderDef& provider : config.providers)
    context.all_providers.push_back(provider.name);

  // Groups are read in dependency order but stored by their configuration index, so the final loop
  // restores the written order.
  std::vector<std::optional<GroupDef>> read(groups.size());
  for (std::size_t position = 0; position < sorted.size(); ++position) {
    auto group = read_group(groups[sorted[position]], context);
    if (!group) {
      // The number is the position in dependency order. In the case where group 0 names group 1, a
      // fault in group 1 is reported as "proxy group[0]".
      return unexpected("proxy group[" + std::to_string(position) + "]: " + group.error());
    }
    // sort_groups has already refused two groups of one name, so this finds a group named like one
    // of the configuration's proxies or a built-in.
    if (context.known.count(group->name) != 0) {
      return unexpected("proxy group " + group->name + ": the duplicate name");
    }
    context.known.insert(group->name);
    read[sorted[position]] = std::move(*group);
  }
  // `sorted` holds each index once, so the slots are filled by now. config.groups stays untouched
  // if a group fails.
  for (auto& group : read) config.groups.push_back(std::move(*group));
  return {};
}

}  // namespace korvalen::test_engine::mihomo
