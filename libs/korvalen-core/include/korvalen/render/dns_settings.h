#pragma once

// The application's custom DNS: checking one upstream text into a DnsUpstream and a whole
// DnsSettings record for the engine that will run it, and writing the custom DNS into a mihomo
// configuration. Messages are in the message language of the moment they are made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/store/settings_records.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {

// The checked form of one upstream text.
struct DnsUpstream {
  std::string scheme;  // "https", "tls" or "udp"
  std::string host;    // a name as the URL parser gives it, dotted IPv4, or IPv6 without brackets
  std::uint16_t port = 0;           // the explicit port, else the scheme's default
  std::optional<std::string> path;  // "https" only, when the text names one
  bool operator==(const DnsUpstream&) const = default;
};

inline constexpr std::size_t kMaxDnsUpstreamsPerList = 8;
inline constexpr std::size_t kMaxDnsUpstreamBytes = 2048;

// 443 for "https", 853 for "tls", 53 otherwise.
std::uint16_t default_dns_port(std::string_view scheme);

// Whether an upstream's host is an IPv4 (four dotted decimal numbers) or IPv6 literal rather
// than a name that itself needs resolving.
bool is_ip_literal_host(std::string_view host);

// "[scheme://]address[:port][/path]" with the scheme "https", "tls" or "udp" (the default).
Result<DnsUpstream, std::string> validate_dns_upstream(std::string_view text);

// Mode inherit always passes; mode custom checks the lists' sizes and entries, then what the
// engine needs on top.
Result<void, std::string> validate_dns_settings(const store::DnsSettings& settings,
                                                store::EngineKind engine);

// Mode inherit: `config` itself. Mode custom: the settings checked for mihomo, then the "dns"
// mapping's "enable", "nameserver", "proxy-server-nameserver" and "direct-nameserver" set from
// the lists (each entry followed by "#" and its policy: the proxy list takes the policy of the
// first "MATCH," or "FINAL," rule, "DIRECT" when there is none; a policy holding "&" or "=",
// which mihomo would read as options, is refused with a message naming it); the profile's other
// DNS keys stay.
Result<std::string, std::string> apply_custom_dns_mihomo(std::string config,
                                                         const store::DnsSettings& settings);

// The same, in place on the ordered tree. True when the tree changed (mode custom).
Result<bool, std::string> apply_custom_dns_mihomo(yaml::Node& document,
                                                  const store::DnsSettings& settings);

// Each upstream text trimmed, joined to `policy` with "#", trimmed again, as a YAML string. A "%"
// of the policy is written "%25", which mihomo decodes back to "%".
yaml::Node build_nameserver_list(const std::vector<std::string>& upstreams,
                                 std::string_view policy);

}  // namespace korvalen::render
