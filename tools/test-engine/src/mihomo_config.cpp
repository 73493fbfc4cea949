/*
 * Turns a mihomo YAML document into an EngineConfig, or into an error text worded like the
 * engine's own. The path starts in parse_mihomo_config: a helper yields JSON, then general
 * settings, proxies, groups, rule providers and rules are read in that order into one shared
 * config. The order matters because a rule is accepted only if its target and its rule set were
 * stored by an earlier step. Fatal faults travel back as the error side of Result, while a
 * provider whose file can't be loaded only leaves an entry in the config's notes. Paths taken from
 * the document go through a check against the home directory and the SAFE_PATHS list before they
 * are opened.
 */
#include "mihomo_config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "korvalen/platform/files.h"
#include "mihomo_parts.h"
#include "text_util.h"
#include "yaml_json.h"

namespace korvalen::test_engine {

// The comparison is exact, so the caller must lower-case first: "Rule" is rejected here.
bool is_mihomo_mode(const std::string& lower_mode) {
  return lower_mode == "rule" || lower_mode == "global" || lower_mode == "direct";
}

bool is_mihomo_log_level(const std::string& lower_level) {
  return lower_level == "debug" || lower_level == "info" || lower_level == "warning" ||
         lower_level == "error" || lower_level == "silent";
}

namespace mihomo {

// Integers become their decimal text, so 443 gives "443". Booleans, fractions, null and containers
// give nullopt, which callers treat as a value of the wrong type.
std::optional<std::string> weak_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// Any non-zero integer is true, but text counts only in the spellings listed below. Something like
// "yes" or "tRUE" gives nullopt rather than false.
std::optional<bool> weak_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// All or nothing: one item that weak_text can't convert rejects the whole list. An empty array is
// a valid, empty list and differs from nullopt.
std::optional<std::vector<std::string>> weak_text_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& item : value) {
    auto text = weak_text(item);
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

// A missing key and an explicit null both give the fallback, so nullopt means exactly that the key
// holds a value of the wrong type. A `mapping` that is not an object acts as if it had no keys,
// because find then returns end().
std::optional<std::string> text_member(const Json& mapping, const char* key, std::string fallback) {
  const auto found = mapping.find(key);
  if (found == mapping.end() || found->is_null()) return fallback;
  return weak_text(*found);
}

// Same contract as text_member, with weak_flag doing the conversion: fallback for missing or null,
// nullopt for something that can't be read as a flag.
std::optional<bool> flag_member(const Json& mapping, const char* key, bool fallback) {
  const auto found = mapping.find(key);
  if (found == mapping.end() || found->is_null()) return fallback;
  return weak_flag(*found);
}

// Names that are valid targets without being defined in the configuration. The match is
// case-sensitive, so "direct" is an ordinary name.
bool is_builtin_proxy(const std::string& name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" ||
         name == "PASS-RULE" || name == "COMPATIBLE";
}

}  // namespace mihomo

namespace {

// Go's strconv.ParseBool, true side.
bool parses_true(const std::string& text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable becomes empty text
  // and can't be told apart from one set to nothing.
  return value == nullptr ? "" : value;
}

// filepath.Rel followed by filepath.IsLocal: `path` lies at or below `directory`.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& directory) {
  // Purely lexical, so neither path has to exist. Against /srv/a, the path /srv/a/x gives "x" and
  // /srv/a itself gives ".", both accepted; /srv/ab gives "../ab" and is refused, which a plain
  // text prefix test would get wrong.
  const std::filesystem::path relative =
      path.lexically_normal().lexically_relative(directory.lexically_normal());
  // The relative path comes out empty when one side is absolute and the other is not, so a
  // relative SAFE_PATHS entry can't match an absolute path.
  if (relative.empty() || relative.is_absolute()) return false;
  // Compares the whole first component, so a file whose name merely begins with two dots is still
  // inside.
  return *relative.begin() != "..";
}

}  // namespace

Result<std::filesystem::path, std::string> safe_path(const std::string& written,
                                                     const std::filesystem::path& home) {
  // An absolute path is kept as written, while a relative one is joined to the home directory and
  // normalized: "x/../y" becomes y directly under home.
  const std::filesystem::path path = std::filesystem::path(written).is_absolute()
                                         ? std::filesystem::path(written)
                                         : (home / written).lexically_normal();
  if (parses_true(environment_value("SKIP_SAFE_PATH_CHECK"))) return path;
  std::vector<std::filesystem::path> allowed = {home};
  // Blank entries are dropped, so an unset variable or a doubled colon adds no directory. Home
  // stays first in the list and is always allowed.
  for (const std::string& entry : split(environment_value("SAFE_PATHS"), ':')) {
    if (!trim_spaces(entry).empty()) allowed.emplace_back(trim_spaces(entry));
  }
  // Collects the directories tried so far; it is complete only when none matched, which is the one
  // case that uses it.
  std::string shown;
  for (const std::filesystem::path& directory : allowed) {
    if (lies_within(path, directory)) return path;
    shown += (shown.empty() ? "" : " ") + directory.string();
  }
  return unexpected("path is not subpath of home directory or SAFE_PATHS: " + path.string() +
                    " \n allowed paths: [" + shown + "]");
}

namespace mihomo {

Result<std::filesystem::path, std::string> provider_file(const std::string& written,
                                                         const MihomoReadContext& context) {
  return safe_path(written, context.home);
}

namespace {

// Pairs the word written in a rule line with the type name stored in RuleDef::type.
struct Spelling {
  std::string_view word;
  std::string_view controller;
};

// This table also decides which rule kinds are accepted: read_rules rejects a word that isn't
// here. Words must be upper case, because the line's word is upper-cased before the lookup. Two
// words may share one type name, as IP-CIDR and IP-CIDR6 do.
constexpr std::array kRuleTypes = {
    Spelling{"DOMAIN", "Domain"},
    Spelling{"DOMAIN-SUFFIX", "DomainSuffix"},
    Spelling{"DOMAIN-KEYWORD", "DomainKeyword"},
    Spelling{"DOMAIN-REGEX", "DomainRegex"},
    Spelling{"DOMAIN-WILDCARD", "DomainWildcard"},
    Spelling{"GEOSITE", "GeoSite"},
    Spelling{"GEOIP", "GeoIP"},
    Spelling{"SRC-GEOIP", "SrcGeoIP"},
    Spelling{"IP-ASN", "IPASN"},
    Spelling{"SRC-IP-ASN", "SrcIPASN"},
    Spelling{"IP-CIDR", "IPCIDR"},
    Spelling{"IP-CIDR6", "IPCIDR"},
    Spelling{"SRC-IP-CIDR", "SrcIPCIDR"},
    Spelling{"IP-SUFFIX", "IPSuffix"},
    Spelling{"SRC-IP-SUFFIX", "SrcIPSuffix"},
    Spelling{"SRC-PORT", "SrcPort"},
    Spelling{"DST-PORT", "DstPort"},
    Spelling{"IN-PORT", "InPort"},
    Spelling{"IN-USER", "InUser"},
    Spelling{"IN-NAME", "InName"},
    Spelling{"IN-TYPE", "InType"},
    Spelling{"PROCESS-NAME", "ProcessName"},
    Spelling{"PROCESS-PATH", "ProcessPath"},
    Spelling{"PROCESS-NAME-REGEX", "ProcessNameRegex"},
    Spelling{"PROCESS-PATH-REGEX", "ProcessPathRegex"},
    Spelling{"MATCH", "Match"},
    Spelling{"RULE-SET", "RuleSet"},
    Spelling{"NETWORK", "Network"},
    Spelling{"DSCP", "DSCP"},
    Spelling{"UID", "Uid"},
    Spelling{"SUB-RULE", "SubRules"},
    Spelling{"AND", "AND"},
    Spelling{"OR", "OR"},
    Spelling{"NOT", "NOT"},
};

// Changes only the bytes a to z, so the result does not depend on the locale and multi-byte
// characters pass through intact.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// --- geodata ---------------------------------------------------------------------------------

// The first file in the home directory whose name is one of `names`, compared without case.
std::optional<std::filesystem::path> find_home_file(const std::filesystem::path& home,
                                                    const std::vector<std::string_view>& names) {
  // The names form the outer loop, so their order sets the preference: Country.mmdb wins over
  // geoip.db whatever order the directory lists them in.
  for (const std::string_view wanted : names) {
    std::error_code error;
    // With the error_code overload, a home directory that can't be opened yields an empty range,
    // so the file counts as not found instead of raising an exception.
    for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
      if (iequals_ascii(entry.path().filename().string(), wanted)) return entry.path();
    }
  }
  return std::nullopt;
}

// A MaxMind database ends with its metadata, which starts with this marker.
bool is_valid_mmdb(const std::filesystem::path& path) {
  // Opening with `ate` puts the position at the end, which is why tellg gives the file size
  // straight away.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  // Only the last 131072 bytes are searched, so a large database isn't loaded whole: for 1000000
  // bytes, reading starts at offset 868928. A smaller file is read completely, and an empty one
  // fails the search.
  const std::streamoff tail = std::min<std::streamoff>(size, 128 * 1024);
  std::string bytes(static_cast<std::size_t>(tail), '\0');
  in.seekg(size - tail);
  in.read(bytes.data(), tail);
  return bytes.find("\xAB\xCD\xEFMaxMind.com") != std::string::npos;
}

bool is_non_empty(const std::filesystem::path& path) {
  std::error_code error;
  // On failure file_size returns the largest value of its type, which also passes the > 0 test, so
  // the error has to be checked as well.
  return std::filesystem::file_size(path, error) > 0 && !error;
}

// What the engine's HTTP client says when the download cannot even start: the test engine
// never reaches the network.
std::string download_failure(const std::string& url) {
  std::string host = url;
  // Drops the scheme, then cuts at the first slash or colon, so that port and path don't end up in
  // the host name of the message.
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  host = host.substr(0, host.find_first_of("/:"));
  return "Get \"" + url + "\": dial tcp: lookup " + host + ": no such host";
}

// Describes one database file and the wording of its messages. `names` is in order of preference,
// and `valid` is applied only to the file that find_home_file picks.
struct GeoDatabase {
  std::vector<std::string_view> names;
  bool (*valid)(const std::filesystem::path&);
  const char* shown;    // the name in the engine's messages
  const char* url_key;  // its download address under `geox-url`
  const char* initial;  // the error line's subject
};

const GeoDatabase kMmdb{
    {"Country.mmdb", "geoip.db", "geoip.metadb"}, is_valid_mmdb, "MMDB", "mmdb", "GeoIP"};
// Alternative to kMmdb for the same rules, chosen by geodata-mode. Both use the subject "GeoIP" in
// the error line, so only the file name tells them apart.
const GeoDatabase kGeoIpDat{{"GeoIP.dat"}, is_non_empty, "GeoIP.dat", "geoip", "GeoIP"};
const GeoDatabase kGeoSite{{"GeoSite.dat"}, is_non_empty, "GeoSite.dat", "geosite", "GeoSite"};
const GeoDatabase kAsn{{"ASN.mmdb"}, is_valid_mmdb, "ASN.mmdb", "asn", "ASN"};

// Succeeds only if the preferred file exists and passes its check. Otherwise it adds two notes,
// one for the missing or invalid file and one for the failed download, and returns the same
// download error to the caller.
Result<void, std::string> require_database(const GeoDatabase& database, const Json& raw,
                                           const MihomoReadContext& context, EngineConfig& config) {
  const auto found = find_home_file(context.home, database.names);
  if (found && database.valid(*found)) return {};
  config.notes.emplace_back(found ? "warning" : "info",
                            found
                                ? std::string(database.shown) + " invalid, remove and download"
                                : "Can't find " + std::string(database.shown) + ", start download");
  // `raw` is const, so indexing it can't create the key: geox-url must already be present. Only
  // the address inside it may be absent, and it is then empty.
  const std::string url = raw["geox-url"].value(database.url_key, "");
  const std::string error =
      "can't download " + std::string(database.shown) + ": " + download_failure(url);
  config.notes.emplace_back("error",
                            "can't initial " + std::string(database.initial) + ": " + error);
  return unexpected(error);
}

// --- rules -----------------------------------------------------------------------------------

bool is_known_target(const EngineConfig& config, const std::string& name) {
  if (is_builtin_proxy(name) || name == "GLOBAL") return true;
  for (const ProxyDef& proxy : config.proxies) {
    // A proxy that came from a provider is skipped, so a rule can't name it directly. Groups below
    // have no such restriction.
    if (proxy.name == name && proxy.provider.empty()) return true;
  }
  for (const GroupDef& group : config.groups) {
    if (group.name == name) return true;
  }
  return false;
}

// What the engine's rule constructor says about one rule, or nothing when it accepts it.
Result<void, std::string> check_rule(RuleDef& rule, const Json& raw,
                                     const MihomoReadContext& context, EngineConfig& config) {
  // `rule` is changed in place: several kinds get their payload lower-cased here, so this has to
  // run before the rule is stored.
  const std::string& word = rule.word;
  if (word == "DOMAIN" || word == "DOMAIN-SUFFIX" || word == "DOMAIN-KEYWORD") {
    rule.payload = lower_ascii(rule.payload);
  } else if (word == "IP-CIDR" || word == "IP-CIDR6" || word == "SRC-IP-CIDR" ||
             word == "IP-SUFFIX" || word == "SRC-IP-SUFFIX") {
    if (!parse_ip_prefix(rule.payload)) return unexpected(std::string("payload error"));
  } else if (word == "GEOIP" || word == "SRC-GEOIP") {
    rule.payload = lower_ascii(rule.payload);
    // "lan" needs no database. The payload was lower-cased just above, so "LAN" takes this route
    // too.
    if (rule.payload != "lan") {
      const bool geodata = raw.value("geodata-mode", false);
      KV_TRY_VOID(require_database(geodata ? kGeoIpDat : kMmdb, raw, context, config));
    }
  } else if (word == "GEOSITE") {
    KV_TRY_VOID(require_database(kGeoSite, raw, context, config));
  } else if (word == "IP-ASN" || word == "SRC-IP-ASN") {
    KV_TRY_VOID(require_database(kAsn, raw, context, config));
  } else if (word == "RULE-SET") {
    // Relies on read_rule_providers having filled rule_sets already. A provider whose file failed
    // to load is registered all the same, so a rule naming it passes.
    if (config.rule_sets.count(rule.payload) == 0) {
      return unexpected("rule set " + rule.payload + " not found");
    }
  }
  return {};
}

}  // namespace

Result<void, std::string> read_rules(const Json& raw, const MihomoReadContext& context,
                                     EngineConfig& config) {
  // The key must exist, since indexing a const Json does not add it. A value that isn't an array
  // means there are no rules, not an error.
  const Json& lines = raw["rules"];
  if (!lines.is_array()) return {};
  std::set<std::string> sub_rules;
  if (raw.contains("sub-rules") && raw["sub-rules"].is_object()) {
    // Only the names are kept; they serve to check the targets of SUB-RULE lines below.
    for (const auto& [name, unused] : raw["sub-rules"].items()) sub_rules.insert(name);
  }
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string line = lines[index].get<std::string>();
    // The index counts from zero, so a fault in the first rule is reported as rules[0].
    const std::string where = "rules[" + std::to_string(index) + "] [" + line + "] error: ";
    std::vector<std::string> parts = split(line, ',');
    for (std::string& part : parts) part = trim_spaces(part);
    RuleDef rule;
    rule.word = upper_ascii(parts[0]);
    std::size_t count = parts.size();
    // The payload of these kinds may itself contain commas, so the last part is the target and
    // everything between is joined again. "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT" gives the
    // payload "((NETWORK,UDP),(DST-PORT,443))" and the target REJECT. Spaces around the commas are
    // gone, as the parts were trimmed, and these kinds get no params.
    if (rule.word == "NOT" || rule.word == "OR" || rule.word == "AND" || rule.word == "SUB-RULE" ||
        rule.word == "DOMAIN-REGEX" || rule.word == "PROCESS-NAME-REGEX" ||
        rule.word == "PROCESS-PATH-REGEX") {
      rule.proxy = parts[count - 1];
      for (std::size_t i = 1; i + 1 < count; ++i) {
        rule.payload += (i > 1 ? "," : "") + parts[i];
      }
    } else {
      if (count < 2) return unexpected(where + "format invalid");
      // MATCH has no payload, so its target is always the second part and anything after it
      // becomes a parameter.
      if (rule.word == "MATCH") count = 2;
      // "GEOIP,CN,DIRECT,no-resolve" has four parts: count drops to 3, the payload is CN, the
      // target DIRECT, and no-resolve goes to params. With just two parts the payload stays empty
      // and the second part is the target.
      if (count >= 3) {
        count = 3;
        rule.payload = parts[1];
      }
      rule.proxy = parts[count - 1];
      for (std::size_t i = count; i < parts.size(); ++i) {
        if (!parts[i].empty()) rule.params.push_back(parts[i]);
      }
    }
    // The target is checked before the rule type, so a line with both faults reports the target.
    if (!is_known_target(config, rule.proxy)) {
      if (rule.word != "SUB-RULE") {
        return unexpected(where + "proxy [" + rule.proxy + "] not found");
      }
      // A SUB-RULE may point at a key of sub-rules; that is looked up only after the name failed
      // as a proxy or group.
      if (sub_rules.count(rule.proxy) == 0) {
        return unexpected(where + "sub-rule [" + rule.proxy + "] not found");
      }
    }
    const auto spelling = std::find_if(kRuleTypes.begin(), kRuleTypes.end(),
                                       [&](const Spelling& s) { return s.word == rule.word; });
    if (spelling == kRuleTypes.end()) {
      return unexpected(where + "unsupported rule type " + parts[0]);
    }
    rule.type = std::string(spelling->controller);
    auto checked = check_rule(rule, raw, context, config);
    // The first rejected rule ends the reading, and its message gets the same position prefix as
    // the other faults.
    if (!checked) return unexpected(where + checked.error());
    config.rules.push_back(std::move(rule));
  }
  return {};
}

namespace {

// The entries of a rule provider's file already on disk (the test engine downloads nothing).
Result<std::vector<std::string>, std::string> read_rule_file(const std::filesystem::path& path,
                                                             const std::string& format,
                                                             const std::string& version) {
  // An http provider without a written path arrives here with an empty one. The caller turns this
  // error into a note.
  if (path.empty()) return unexpected(std::string("no file to read"));
  auto text = platform::read_file(path);
  if (!text) return unexpected(text.error().to_string());
  std::vector<std::string> entries;
  // The file has been read by now, so a missing mrs file is still an error while an existing one
  // gives an empty list.
  if (format == "mrs") return entries;  // binary sets are not evaluated
  if (format == "text") {
    for (const std::string& entry : split(*text, '\n')) {
      const std::string trimmed = trim_spaces(entry);
      if (!trimmed.empty() && trimmed[0] != '#') entries.push_back(trimmed);
    }
    return entries;
  }
  // Reached for the format "yaml" and for an empty format, which makes YAML the default.
  const Json file = KV_TRY(read_mihomo_yaml(*text, YamlDocument::Rules, version));
  if (file["payload"].is_array()) {
    // An entry that isn't text throws here. That passes the caller's note handling and reaches the
    // catch in parse_mihomo_config, so it fails the whole configuration.
    for (const Json& entry : file["payload"]) entries.push_back(entry.get<std::string>());
  }
  return entries;
}

}  // namespace

Result<void, std::string> read_rule_providers(const Json& raw, const MihomoReadContext& context,
                                              EngineConfig& config) {
  const Json& providers = raw["rule-providers"];
  if (!providers.is_object()) return {};
  for (const auto& [name, mapping] : providers.items()) {
    RuleSetDef rule_set;
    rule_set.name = name;
    // These three hold nullopt for a value of the wrong type and empty text for a missing one.
    // Type and behavior report both cases as missing, whereas format accepts the empty text and
    // rejects nullopt.
    const auto type = text_member(mapping, "type", "");
    const auto behavior = text_member(mapping, "behavior", "");
    const auto format = text_member(mapping, "format", "");
    if (!type || type->empty()) return unexpected(std::string("key 'type' missing"));
    if (!behavior || behavior->empty()) return unexpected(std::string("key 'behavior' missing"));
    if (*behavior != "domain" && *behavior != "ipcidr" && *behavior != "classical") {
      return unexpected("unsupported behavior type: " + *behavior);
    }
    if (!format ||
        (!format->empty() && *format != "yaml" && *format != "text" && *format != "mrs")) {
      return unexpected("unsupported format type: " + format.value_or(""));
    }
    rule_set.behavior = *behavior;
    if (*type == "inline") {
      if (mapping.contains("payload")) {
        // A payload that weak_text_list refuses leaves the set empty instead of failing the
        // configuration.
        rule_set.payload = weak_text_list(mapping["payload"]).value_or(std::vector<std::string>{});
      }
    } else if (*type == "file" || *type == "http") {
      // An http provider without a path keeps its download under a name of the engine's own,
      // which the test engine never has.
      const std::string written = text_member(mapping, "path", "").value_or("");
      std::filesystem::path path;
      // A path outside the allowed directories is fatal, unlike a file that can't be read, which
      // only adds a note below.
      if (*type == "file" || !written.empty()) path = KV_TRY(provider_file(written, context));
      auto entries = read_rule_file(path, *format, context.version);
      if (entries) {
        rule_set.payload = std::move(*entries);
      } else {
        config.notes.emplace_back("error",
                                  "initial rule provider " + name + " error: " + entries.error());
      }
    } else {
      return unexpected("unsupported vehicle type: " + *type);
    }
    // Runs after a failed load too, leaving an empty set under the name so that RULE-SET lines can
    // still refer to it.
    config.rule_sets[name] = std::move(rule_set);
  }
  return {};
}

namespace {

// Typed fields come from `raw`, while `general` is taken by value so its parts can be moved into
// the config. The assignments convert implicitly, and nlohmann throws on a type mismatch, so this
// must run inside the caller's try block.
Result<EngineConfig, std::string> read_general(const Json& raw, nlohmann::ordered_json general,
                                               const MihomoReadContext& context) {
  EngineConfig config;
  config.kind = EngineKind::Mihomo;
  config.controller = raw["external-controller"];
  config.controller_unix = raw["external-controller-unix"];
  config.secret = raw["secret"];
  config.mixed_port = raw["mixed-port"];
  config.port = raw["port"];
  config.socks_port = raw["socks-port"];
  config.redir_port = raw["redir-port"];
  config.tproxy_port = raw["tproxy-port"];
  config.mode = raw["mode"];
  config.log_level = raw["log-level"];
  config.allow_lan = raw["allow-lan"];
  config.bind_address = raw["bind-address"];
  config.ipv6 = raw["ipv6"];
  config.unified_delay = raw["unified-delay"];
  config.dns_enabled = raw["dns"]["enable"];
  // Has to come before `general` itself is moved away below.
  config.tun = std::move(general["tun"]);
  config.tun_wanted = config.tun.value("enable", false);
  config.general = std::move(general);
  // Selections are stored unless the profile turns that off; without storing, cache_file is left
  // at its default.
  if (raw["profile"].value("store-selected", true)) config.cache_file = context.home / "cache.db";
  // Where the engine puts its inbounds: loopback unless the LAN may connect.
  if (!config.allow_lan) {
    config.mixed_host = "127.0.0.1";
  } else {
    // bind_address counts only when allow_lan is on, and the wildcard "*" is turned into empty
    // text.
    config.mixed_host = config.bind_address == "*" ? "" : config.bind_address;
  }
  return config;
}

}  // namespace
}  // namespace mihomo

Result<EngineConfig, std::string> parse_mihomo_config(std::string_view yaml_text,
                                                      const MihomoReadContext& context) {
  using namespace mihomo;
  MihomoDocument document = KV_TRY(read_mihomo_config_yaml(yaml_text, context.version));
  // A reference into `document`, which therefore has to outlive the readers. Moving
  // document.general out later leaves this member untouched.
  const Json& raw = document.raw;
  // The readers index and convert JSON without testing each type first. This one handler turns the
  // resulting nlohmann exceptions into the error side of Result, so they don't escape to the
  // caller.
  try {
    EngineConfig config = KV_TRY(read_general(raw, std::move(document.general), context));
    KV_TRY_VOID(read_proxies(raw, context, config));
    KV_TRY_VOID(read_groups(raw, config));
    // Must precede read_rules, which looks up each RULE-SET payload among the sets stored here;
    // proxies and groups come earlier because they are the possible rule targets.
    KV_TRY_VOID(read_rule_providers(raw, context, config));
    KV_TRY_VOID(read_rules(raw, context, config));
    // The engine reads the dns section after the rules, whether or not it is enabled.
    if (!document.dns_fault.empty()) return unexpected(document.dns_fault);
    return config;
  } catch (const nlohmann::json::exception& error) {
    // The helper wrote the engine's types; a shape this reader does not expect is its own fault.
    return unexpected("test engine: unexpected configuration shape: " + std::string(error.what()));
  }
}

}  // namespace korvalen::test_engine
