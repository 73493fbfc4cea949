/*
 * Checks the app's own DNS upstreams and writes them into a mihomo configuration as its "dns"
 * section. validate_dns_settings is the gate: it runs the lists through validate_dns_upstream,
 * then applies the rules of the chosen engine, and both apply_custom_dns_mihomo overloads pass
 * through it before they touch a tree. The tree overload finds the catch-all policy in the rules,
 * builds the section around it and merges that in; the text overload adds reading and writing
 * YAML. Under Inherit these three end early with nothing changed.
 */
#include "korvalen/render/dns_settings.h"

#include <vector>

#include "korvalen/overrides/yaml_patch_merge.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/text/utf8.h"
#include "korvalen/url/url.h"

namespace korvalen::render {
namespace {

using text::Bilingual;

constexpr Bilingual kEmpty{"DNS upstream cannot be empty", "DNS 上游不能为空"};
constexpr Bilingual kBadScheme{"Unsupported DNS upstream protocol (supported: https/tls/udp)",
                               "不支持的 DNS 上游协议（支持 https/tls/udp）"};
constexpr Bilingual kUnsupportedParts{
    "DNS upstream contains unsupported whitespace, credentials, query parameters, or fragments",
    "DNS 上游包含不支持的空白、凭据、查询参数或片段"};
constexpr Bilingual kBadAddress{"Invalid DNS upstream address or port", "DNS 上游地址或端口无效"};
constexpr Bilingual kMissingHost{
    "DNS upstream is missing a valid server address (wrap IPv6 in brackets)",
    "DNS 上游缺少有效服务器地址（IPv6 请使用方括号）"};
constexpr Bilingual kBadPort{"DNS upstream port must be within 1–65535",
                             "DNS 上游端口必须在 1–65535 范围内"};
constexpr Bilingual kPathNotHttps{"Paths are only supported for HTTPS DNS",
                                  "仅 HTTPS DNS 支持路径"};
constexpr Bilingual kTooMany{"At most 8 DNS upstreams per category", "每类 DNS 上游最多 8 条"};
constexpr Bilingual kNoUpstream{"Custom DNS requires at least one upstream (proxy or direct)",
                                "自定义 DNS 至少需要一个上游（代理业务或直连业务）"};
constexpr Bilingual kMihomoLoop{
    "Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops",
    "代理 DNS 需要直连或节点引导上游，避免循环依赖"};
constexpr Bilingual kSingBoxBootstrap{
    "sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or inherit "
    "profile DNS",
    "sing-box 暂不支持独立节点引导上游；请先清空该项或沿用订阅"};
constexpr Bilingual kSingBoxCounts{
    "sing-box custom DNS requires one proxy upstream and one direct upstream; multiple upstreams "
    "are not supported yet",
    "sing-box 自定义 DNS 需要代理和直连上游各一条，暂不支持多上游"};
constexpr Bilingual kBadConfigSyntax{"Invalid DNS configuration syntax", "DNS 配置语法无效"};
constexpr Bilingual kBadCatchAllPolicy{"Could not determine a valid MATCH outbound target for DNS",
                                       "无法为 DNS 确定有效的 MATCH 出站策略"};
constexpr Bilingual kPolicyReadAsOption{
    "The MATCH group \"{}\" cannot carry DNS: mihomo reads \"&\" and \"=\" after a nameserver's "
    "\"#\" as options, not as a group name; rename the group or inherit the profile DNS",
    "MATCH 策略组「{}」无法承载 DNS：mihomo 会把 nameserver 中“#”之后的“&”和“=”当作参数而非策略组名；"
    "请重命名该策略组或沿用订阅 DNS"};
constexpr std::size_t kShownPolicyBytes = 128;
constexpr Bilingual kSingBoxDirectHost{
    "sing-box direct DNS must use an IP address to avoid resolution loops",
    "sing-box 直连 DNS 必须使用 IP 地址，避免解析上游自身的循环依赖"};

Unexpected<std::string> fail(const Bilingual& message) { return unexpected(text::pick(message)); }

// Whether any code point of `text` is Unicode white space: a code point alone that trims to
// nothing is one.
bool holds_white_space(std::string_view text) {
  // Steps by the length each lead byte announces. A stray continuation byte counts as length 1, so
  // malformed text still moves the index on, and substr() clamps a sequence cut off at the end.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (text::trim_unicode(text.substr(i, length)).empty()) return true;
    i += length;
  }
  return false;
}

// Stops at the first bad upstream. The parsed form is dropped, since build_nameserver_list works
// from the typed text. An empty list passes.
Result<void, std::string> check_list(const std::vector<std::string>& upstreams) {
  if (upstreams.size() > kMaxDnsUpstreamsPerList) return fail(kTooMany);
  for (const std::string& upstream : upstreams) KV_TRY_VOID(validate_dns_upstream(upstream));
  return {};
}

Result<void, std::string> check_for_singbox(const store::DnsSettings& settings) {
  if (!settings.bootstrap_nameservers.empty()) return fail(kSingBoxBootstrap);
  if (settings.proxy_nameservers.size() != 1 || settings.direct_nameservers.size() != 1) {
    return fail(kSingBoxCounts);
  }
  // Parsed again just for the host; the count check above guarantees that front() exists.
  const DnsUpstream direct = KV_TRY(validate_dns_upstream(settings.direct_nameservers.front()));
  if (!is_ip_literal_host(direct.host)) return fail(kSingBoxDirectHost);
  return {};
}

// The policy of the first "MATCH," or "FINAL," rule, else "DIRECT". The policy ends up after "#"
// in every nameserver entry, where a line break, "#" or "," would be read as a further field of
// that entry. mihomo percent-decodes the part after "#" and then splits it at "&" and "=" into
// the group and options, so no spelling carries a name that holds either.
Result<std::string, std::string> catch_all_policy(const yaml::Node& document) {
  std::string_view policy = "DIRECT";
  const yaml::Node& root = document.untagged();
  const yaml::Node* rules = root.is_mapping() ? root.find("rules") : nullptr;
  if (rules != nullptr && rules->untagged().is_sequence()) {
    for (const yaml::Node& item : rules->untagged().items()) {
      const yaml::Node& rule = item.untagged();
      if (!rule.is_string()) continue;
      const std::string& line = rule.as_string();
      if (line.starts_with("MATCH,") || line.starts_with("FINAL,")) {
        // Both prefixes are six bytes long, so "MATCH,Proxy" gives "Proxy". The rest of the line
        // is taken whole: "MATCH,Proxy,x" keeps its second comma and fails the check below.
        policy = std::string_view(line).substr(6);
        break;
      }
    }
  }
  policy = text::trim_unicode(policy);
  if (policy.empty() || policy.find_first_of("\n\r#,") != std::string_view::npos) {
    return fail(kBadCatchAllPolicy);
  }
  if (policy.find_first_of("&=") != std::string_view::npos) {
    // A cut at 128 bytes can fall inside a character, so the piece is made valid UTF-8 before it
    // enters the message.
    std::string shown = text::to_utf8_lossy(policy.substr(0, kShownPolicyBytes));
    if (policy.size() > kShownPolicyBytes) shown += "…";
    return unexpected(text::format(kPolicyReadAsOption, {shown}));
  }
  // Copied because the view points into the document, which the caller goes on to change.
  return std::string(policy);
}

// The policy as the part after "#" of a nameserver: mihomo percent-decodes that part and refuses
// a "%" that starts no escape ("invalid URL escape"), so "%" goes as "%25".
std::string nameserver_policy(std::string_view policy) {
  std::string escaped;
  for (const char c : policy) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

yaml::Node custom_dns_section(const store::DnsSettings& settings, std::string_view policy) {
  const auto& proxy = settings.proxy_nameservers;
  const auto& direct = settings.direct_nameservers;
  const auto& bootstrap = settings.bootstrap_nameservers;
  yaml::Node dns = yaml::Node::mapping();
  dns.set("enable", yaml::Node::boolean(true));
  dns.set("nameserver", proxy.empty() ? build_nameserver_list(direct, "DIRECT")
                                      : build_nameserver_list(proxy, policy));
  // These upstreams resolve the proxy servers' own names, so they go out by DIRECT and not through
  // a proxy that still has to be reached. Bootstrap upstreams win over direct ones.
  if (!bootstrap.empty() || !direct.empty()) {
    dns.set("proxy-server-nameserver",
            build_nameserver_list(bootstrap.empty() ? direct : bootstrap, "DIRECT"));
  }
  if (!direct.empty()) dns.set("direct-nameserver", build_nameserver_list(direct, "DIRECT"));
  return dns;
}

}  // namespace

std::uint16_t default_dns_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "tls") return 853;
  return 53;
}

// Expects an IPv6 host without its brackets, as host_unbracketed() gives it.
bool is_ip_literal_host(std::string_view host) {
  if (url::parse_ipv6(host)) return true;
  // Only the plain dotted form: the URL parser's short and hexadecimal IPv4 forms are names to
  // the engines.
  const auto ipv4 = url::parse_ipv4(host);
  return ipv4 && url::format_ipv4(*ipv4) == host;
}

Result<DnsUpstream, std::string> validate_dns_upstream(std::string_view text) {
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return fail(kEmpty);
  std::string scheme = "udp";
  std::string_view remainder = trimmed;
  if (const std::size_t separator = trimmed.find("://"); separator != std::string_view::npos) {
    scheme = std::string(trimmed.substr(0, separator));
    if (scheme != "https" && scheme != "tls" && scheme != "udp") return fail(kBadScheme);
    remainder = trimmed.substr(separator + 3);
  }
  // Checked on the typed text because that text is what gets written out: a "#" in it would
  // collide with the one that build_nameserver_list puts before the policy.
  if (trimmed.size() > kMaxDnsUpstreamBytes || holds_white_space(trimmed) ||
      remainder.find_first_of("#?@") != std::string_view::npos) {
    return fail(kUnsupportedParts);
  }
  const auto parsed = url::parse_url(scheme + "://" + std::string(remainder));
  if (!parsed) return fail(kBadAddress);
  const url::Url& address = *parsed;
  if (!address.host || address.host->empty()) return fail(kMissingHost);
  std::string host = address.host_unbracketed();
  if (address.host_kind != url::HostKind::Ipv6 && host.find(':') != std::string::npos) {
    return fail(kMissingHost);
  }
  // An absent port does not compare equal to 0; it gets the scheme's default below.
  if (address.port == 0) return fail(kBadPort);
  DnsUpstream upstream{scheme, std::move(host), address.port.value_or(default_dns_port(scheme)),
                       std::nullopt};
  if (!address.path.empty() && scheme != "https") return fail(kPathNotHttps);
  // The typed text decides whether a path was given, since by the URL standard an https address
  // has the path "/" even when none was written.
  if (scheme == "https" && remainder.find('/') != std::string_view::npos) {
    upstream.path = address.path;
  }
  return upstream;
}

Result<void, std::string> validate_dns_settings(const store::DnsSettings& settings,
                                                store::EngineKind engine) {
  // The lists are not looked at under Inherit, so a bad entry left in them raises no error.
  if (settings.mode == store::DnsMode::Inherit) return {};
  if (settings.proxy_nameservers.size() > kMaxDnsUpstreamsPerList) return fail(kTooMany);
  // Bootstrap upstreams alone are not enough, because "nameserver" is built from the proxy or the
  // direct list.
  if (settings.proxy_nameservers.empty() && settings.direct_nameservers.empty()) {
    return fail(kNoUpstream);
  }
  KV_TRY_VOID(check_list(settings.proxy_nameservers));
  KV_TRY_VOID(check_list(settings.direct_nameservers));
  KV_TRY_VOID(check_list(settings.bootstrap_nameservers));
  if (engine == store::EngineKind::Mihomo) {
    // Proxy upstreams are reached through a proxy whose server name may itself need resolving, and
    // here no upstream outside the proxy could do that.
    if (!settings.proxy_nameservers.empty() && settings.direct_nameservers.empty() &&
        settings.bootstrap_nameservers.empty()) {
      return fail(kMihomoLoop);
    }
    return {};
  }
  return check_for_singbox(settings);
}

// Returns whether the tree was changed, so that the caller knows it has to be written anew. Each
// step that can fail comes before the merge, so an error leaves the document as it was.
Result<bool, std::string> apply_custom_dns_mihomo(yaml::Node& document,
                                                  const store::DnsSettings& settings) {
  if (settings.mode == store::DnsMode::Inherit) return false;
  KV_TRY_VOID(validate_dns_settings(settings, store::EngineKind::Mihomo));
  const std::string policy = KV_TRY(catch_all_policy(document));
  yaml::Node patch = yaml::Node::mapping();
  patch.set("dns", custom_dns_section(settings, policy));
  overrides::deep_merge_yaml(document, patch);
  return true;
}

// Inherit hands the text back without parsing it. Settings are checked before the YAML is read, so
// bad settings are reported ahead of bad syntax.
Result<std::string, std::string> apply_custom_dns_mihomo(std::string config,
                                                         const store::DnsSettings& settings) {
  if (settings.mode == store::DnsMode::Inherit) return config;
  KV_TRY_VOID(validate_dns_settings(settings, store::EngineKind::Mihomo));
  auto document = yaml::read_yaml(config, yaml::kConfigReadLimits);
  if (!document) return fail(kBadConfigSyntax);
  KV_TRY_VOID(apply_custom_dns_mihomo(*document, settings));
  auto written = yaml::write_yaml(*document);
  if (!written) return unexpected(overrides::yaml_error_text(std::move(written).error()));
  return std::move(*written);
}

yaml::Node build_nameserver_list(const std::vector<std::string>& upstreams,
                                 std::string_view policy) {
  std::vector<yaml::Node> entries;
  entries.reserve(upstreams.size());
  const std::string fragment = nameserver_policy(policy);
  for (const std::string& upstream : upstreams) {
    std::string entry = std::string(text::trim_unicode(upstream)) + "#" + fragment;
    entries.push_back(yaml::Node::string(std::string(text::trim_unicode(entry))));
  }
  return yaml::Node::sequence(std::move(entries));
}

}  // namespace korvalen::render
