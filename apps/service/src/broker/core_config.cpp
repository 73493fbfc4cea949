/*
 * Turns a user's YAML configuration into the one the core is run with. validate_core_config parses
 * the text, refuses what is not allowed, strips or overrides listener settings, and returns the
 * remaining mapping with the user's controller address, secret, port and provider files.
 * rewrite_runtime_config then points a mapping at a Unix socket and an internal secret. It removes
 * no keys itself, so validation has to come first. No state is shared between calls, and each
 * refusal comes back as a text in the Result.
 */
#include "broker/core_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "service_text.h"

namespace korvalen::service {
namespace {

using yaml::Node;
using yaml::NodeKind;

// Keys that would open listeners beside the proxied controller, reach outside the run-time
// directory or change the host's network stack on the core's behalf.
constexpr std::array<std::string_view, 22> kRemovedKeys = {"external-controller-unix",
                                                           "external-controller-pipe",
                                                           "external-controller-tls",
                                                           "external-controller-cors",
                                                           "external-doh-server",
                                                           "external-controller-routing-mark",
                                                           "external-ui",
                                                           "external-ui-url",
                                                           "external-ui-name",
                                                           "listeners",
                                                           "tunnels",
                                                           "port",
                                                           "socks-port",
                                                           "redir-port",
                                                           "tproxy-port",
                                                           "tuic-server",
                                                           "ss-config",
                                                           "vmess-config",
                                                           "iptables",
                                                           "ebpf",
                                                           "ntp",
                                                           "interface-name"};

// Compared with a lower-cased extension that has no dot, so entries must be written the same way.
constexpr std::array<std::string_view, 5> kProviderExtensions = {"yaml", "yml", "txt", "list",
                                                                 "mrs"};

constexpr std::string_view kOutsideProviders =
    "provider paths must stay inside providers/ in service runtime";

// The result is a view into the caller's text, empty when there is nothing but white space.
std::string_view trim_space(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Empty parts are kept: "a//b" gives "a", "", "b", and an empty text gives one empty part, so the
// result has at least one element. check_provider_path depends on this to refuse doubled and
// trailing slashes. The parts point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Depth first, ending at the first refusal. Tags are refused whatever the flag says; the flag adds
// the check for merge keys.
Result<void, std::string> walk_tags(const Node& value, bool refuse_merge_keys) {
  switch (value.kind()) {
    case NodeKind::Tagged:
      return unexpected(std::string("YAML custom tags are not allowed"));
    case NodeKind::Sequence:
      for (const Node& item : value.items()) KV_TRY_VOID(walk_tags(item, refuse_merge_keys));
      return {};
    case NodeKind::Mapping:
      for (const auto& [key, member] : value.members()) {
        // Trimmed first, so a quoted key such as " << " is refused like a plain one.
        if (refuse_merge_keys && key.is_string() && trim_space(key.as_string()) == "<<") {
          return unexpected(std::string("unexpanded YAML merge keys are not allowed"));
        }
        // A YAML key may itself be a sequence, a mapping or a tagged value, so keys are walked as
        // well as their values.
        KV_TRY_VOID(walk_tags(key, refuse_merge_keys));
        KV_TRY_VOID(walk_tags(member, refuse_merge_keys));
      }
      return {};
    default:
      return {};
  }
}

// Erases all members with this exact, case-sensitive name, not just the first; keys that are not
// strings stay.
void remove_key(Node& mapping, std::string_view key) {
  auto& members = mapping.members();
  std::erase_if(members, [&](const auto& member) {
    return member.first.is_string() && member.first.as_string() == key;
  });
}

Result<std::uint16_t, std::string> mixed_port_of(const Node& mapping) {
  const Node* port = mapping.find("mixed-port");
  // A missing port, a quoted "7890" and a number outside 1024 to 65535 all end in the same text.
  // The upper bound is what makes the narrowing cast below lossless.
  if (port == nullptr || port->kind() != NodeKind::Int || !port->is_unsigned() ||
      port->as_uint() < 1024 || port->as_uint() > 65535) {
    return unexpected(std::string("invalid mixed port"));
  }
  return static_cast<std::uint16_t>(port->as_uint());
}

// Replaces the "path" of every local provider entry by its normalised form and collects it.
Result<void, std::string> check_provider_section(Node& mapping, std::string_view section,
                                                 std::vector<std::string>& paths) {
  Node* providers = mapping.find(section);
  // An absent or null section names no files and passes, as does a null entry below.
  if (providers == nullptr || providers->is_null()) return {};
  if (!providers->is_mapping()) {
    return unexpected(std::string("providers section must be a mapping"));
  }
  for (auto& [name, entry] : providers->members()) {
    if (entry.is_null()) continue;
    if (!entry.is_mapping()) return unexpected(std::string("provider entry must be a mapping"));
    Node* path = entry.find("path");
    // An entry without a path names no local file and is left as it stands.
    if (path == nullptr) continue;
    if (!path->is_string()) return unexpected(std::string("invalid provider path"));
    std::string normalised = KV_TRY(check_provider_path(path->as_string()));
    *path = Node::string(normalised);
    // Moved only after the node was built from it; in the opposite order the mapping would receive
    // a moved-from string.
    paths.push_back(std::move(normalised));
  }
  return {};
}

}  // namespace

std::string ControllerAddress::to_string() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Takes numeric addresses only: inet_pton looks up no names, so "localhost:9090" is refused.
Result<ControllerAddress, std::string> parse_socket_address(std::string_view text) {
  const auto invalid = [] { return unexpected(std::string("invalid controller")); };
  ControllerAddress address;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    // In "[::1]:9090" the "]:" is found at index 4: the host is the three characters from index 1,
    // the port text starts at index 6.
    address.host = std::string(text.substr(1, close - 1));
    address.ipv6 = true;
    port_text = text.substr(close + 2);
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1) return invalid();
    // One address has many spellings: "0:0:0:0:0:0:0:1" becomes "::1" here, which lets
    // is_loopback_address compare plain text.
    char canonical[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &parsed, canonical, sizeof canonical);
    address.host = canonical;
  } else {
    // An IPv6 address without brackets also gets this far: "::1:9090" splits into "::1" and
    // "9090", then fails as an IPv4 address.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    address.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.host.c_str(), &parsed) != 1) return invalid();
  }
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so "9090x" would pass as 9090
  // without the comparison of `end`. 70000 fits an unsigned and needs its own bound. Port 0 is
  // accepted here; validate_core_config sets the higher minimum.
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return invalid();
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

bool is_loopback_address(const ControllerAddress& address) {
  if (address.ipv6) return address.host == "::1";
  return address.host.starts_with("127.");
}

Result<void, std::string> reject_yaml_custom_tags(const Node& value) {
  return walk_tags(value, false);
}

// Refuses custom tags too, since walk_tags does so in both modes; rewrite_runtime_config relies on
// this single call for both.
Result<void, std::string> reject_merge_keys(const Node& value) { return walk_tags(value, true); }

// Holds for the user's secret and the internal one alike: 16 to 128 ASCII letters, digits, "-" or
// "_". The failure text does not repeat the secret.
Result<void, std::string> check_controller_secret(std::string_view secret) {
  const bool valid_chars = std::all_of(secret.begin(), secret.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (secret.size() < 16 || secret.size() > 128 || !valid_chars) {
    return unexpected(std::string("invalid controller secret"));
  }
  return {};
}

// Expects one component already split off: slashes, backslashes and colons are not looked for
// here, as check_provider_path deals with them before.
bool is_unsafe_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return true;
  // Windows drops trailing spaces and dots, so "a.yaml." would name the same file as "a.yaml"
  // there.
  if (component.back() == ' ' || component.back() == '.') return true;
  for (const char c : component) {
    // Where plain char is signed, UTF-8 bytes from 0x80 up are negative; without this conversion
    // they would count as below 0x20 and every non-ASCII name would be refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (c == '<' || c == '>' || c == '|' || c == '?' || c == '*') return true;
  }
  // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
  for (std::size_t i = 0; i + 1 < component.size(); ++i) {
    const auto lead = static_cast<unsigned char>(component[i]);
    const auto next = static_cast<unsigned char>(component[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
  }
  // Device names stay refused so that a configuration behaves the same on every platform.
  std::string stem = ascii_lower(component.substr(0, component.find('.')));
  // The stem ends at the first dot, so "AUX.old.yaml" is refused as "aux".
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // Covers com1 to com9 and lpt1 to lpt9; "com0" and "com10" pass.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Judges the text alone and touches no file. ".\providers\ads.YAML" comes back as
// "providers/ads.YAML": separators are unified, one leading "./" is dropped and the case is kept.
// Backslashes must be replaced first, or ".\" would not be recognised and a backslash could hide a
// ".." from the split.
Result<std::string, std::string> check_provider_path(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("./")) text.erase(0, 2);
  const auto outside = [] { return unexpected(std::string(kOutsideProviders)); };
  if (text.empty() || text.find(':') != std::string::npos || text.front() == '/') return outside();
  const auto components = split(text, '/');
  // The directory name alone is not a file, hence at least two components; "providers" must match
  // in case.
  if (components.size() < 2 || components.front() != "providers") return outside();
  for (const std::string_view component : components) {
    if (is_unsafe_component(component)) return outside();
  }
  const std::string_view last = components.back();
  // Only the file name counts: "providers/v1.2/list" has no extension despite the dot in its
  // directory.
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) {
    return unexpected(std::string("provider files must use an allowed extension"));
  }
  const std::string extension = ascii_lower(last.substr(dot + 1));
  // A dot at index 0 means a name such as ".yaml", which is all extension and is refused.
  if (dot == 0 || std::find(kProviderExtensions.begin(), kProviderExtensions.end(), extension) ==
                      kProviderExtensions.end()) {
    return unexpected(std::string("provider file extension is not allowed"));
  }
  return text;
}

Result<ValidatedConfig, std::string> validate_core_config(std::string_view bytes) {
  // Checked before parsing, so an oversized text costs no parsing work.
  if (bytes.size() > kConfigSizeLimit) return unexpected(std::string("config too large"));
  // The reader expands "<<" merges itself and reports a bad one as a parse failure.
  auto parsed = yaml::read_yaml(bytes);
  if (!parsed) return unexpected(std::string("invalid config YAML"));
  Node mapping = std::move(*parsed);
  KV_TRY_VOID(reject_yaml_custom_tags(mapping));
  KV_TRY_VOID(reject_merge_keys(mapping));
  if (!mapping.is_mapping()) return unexpected(std::string("config must be a mapping"));

  ValidatedConfig config;
  const Node* controller = mapping.find("external-controller");
  if (controller == nullptr || !controller->is_string()) {
    return unexpected(std::string("missing loopback controller"));
  }
  config.controller = KV_TRY(parse_socket_address(controller->as_string()));
  // The address is only checked and reported here; rewrite_runtime_config later replaces it by the
  // socket.
  if (!is_loopback_address(config.controller) || config.controller.port < 1024) {
    return unexpected(std::string("controller must be loopback on port >= 1024"));
  }
  const Node* secret = mapping.find("secret");
  if (secret == nullptr || !secret->is_string()) {
    return unexpected(std::string("controller secret missing"));
  }
  KV_TRY_VOID(check_controller_secret(secret->as_string()));
  // Copied now because the pointers from find() lead into the mapping, whose members are erased
  // and set below.
  config.secret = secret->as_string();
  config.mixed_port = KV_TRY(mixed_port_of(mapping));
  if (config.mixed_port == config.controller.port) {
    return unexpected(std::string("controller port conflicts with mixed-port"));
  }

  // This also drops a user's own "external-controller-unix", the key rewrite_runtime_config sets
  // afterwards; validating a rewritten mapping would lose the socket.
  for (const std::string_view key : kRemovedKeys) remove_key(mapping, key);
  mapping.set("allow-lan", Node::boolean(false));
  mapping.set("bind-address", Node::string("127.0.0.1"));
  if (Node* dns = mapping.find("dns"); dns != nullptr && !dns->is_null()) {
    if (!dns->is_mapping()) return unexpected(std::string("dns must be a mapping"));
    remove_key(*dns, "listen");
  }

  std::vector<std::string> paths;
  KV_TRY_VOID(check_provider_section(mapping, "proxy-providers", paths));
  KV_TRY_VOID(check_provider_section(mapping, "rule-providers", paths));
  // unique() drops only neighbouring duplicates, so sorting comes first. Both sections share the
  // list: "providers/a.yaml" in one and "./providers/a.yaml" in the other count as one file
  // towards the limit.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > kProviderFileLimit) {
    return unexpected(std::string("too many local provider files"));
  }
  config.provider_files = std::move(paths);
  config.mapping = std::move(mapping);
  return config;
}

// Takes the mapping by value, so the edits stay out of a caller's copy.
Result<std::string, std::string> rewrite_runtime_config(
    Node mapping, const std::filesystem::path& controller_socket,
    std::string_view internal_secret) {
  // A relative path would depend on the working directory of whichever process opens it.
  if (!controller_socket.is_absolute()) {
    return unexpected(std::string("internal controller socket must be an absolute path"));
  }
  KV_TRY_VOID(check_controller_secret(internal_secret));
  // A tagged root can pass this test, but reject_merge_keys below still refuses it, because it
  // looks at the outer node.
  if (!mapping.untagged().is_mapping()) return unexpected(std::string("config must be a mapping"));
  Node& members = mapping.untagged();
  // No TCP listener at all: a local process could race the core for its port.
  members.set("external-controller", Node::string(""));
  members.set("external-controller-unix", Node::string(controller_socket.string()));
  // Replaces the user's secret, which remains available in ValidatedConfig.
  members.set("secret", Node::string(std::string(internal_secret)));
  // Runs after the edits, so it covers the very mapping that is written out.
  KV_TRY_VOID(reject_merge_keys(mapping));
  auto text = yaml::write_yaml(mapping);
  if (!text) return unexpected(std::string("cannot serialize config"));
  return std::move(*text);
}

}  // namespace korvalen::service
