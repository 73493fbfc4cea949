// convert_to_singbox writes its text without building the whole configuration tree; render
// builds that tree with convert_document_to_singbox and writes it with dump(2). Both must give the
// same bytes, and the same error when the conversion fails.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "korvalen/convert/singbox_convert.h"
#include "korvalen/store/message_language.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::convert {
namespace {

std::string golden_profile(const std::string& name) {
  std::ifstream in(std::string(KORVALEN_TEST_DATA_DIR) + "/convert/" + name + ".yaml",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TextCase {
  TextCase(std::string label_, std::string profile_, bool allow_lan_ = false,
           store::DnsSettings dns_ = {}, std::string language_ = "en")
      : label(std::move(label_)),
        profile(std::move(profile_)),
        allow_lan(allow_lan_),
        dns(std::move(dns_)),
        language(std::move(language_)) {}

  std::string label;
  std::string profile;
  bool allow_lan;
  store::DnsSettings dns;
  std::string language;
};

store::DnsSettings custom_dns(std::string proxy_upstream) {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {std::move(proxy_upstream)};
  dns.direct_nameservers = {"223.5.5.5"};
  return dns;
}

// The tree of the configuration written as a whole.
Result<std::string, ConvertError> written_tree(const TextCase& text_case) {
  auto tree = yaml::read_yaml_sorted(text_case.profile, yaml::kConfigReadLimits);
  if (!tree) return unexpected(ConvertError::parse("yaml: " + tree.error().to_string()));
  const auto config =
      convert_document_to_singbox(std::move(*tree), 7897, text_case.allow_lan, text_case.dns);
  if (!config) return unexpected(config.error());
  try {
    return config->dump(2);
  } catch (const nlohmann::json::exception& error) {
    return unexpected(ConvertError::parse(std::string("json: ") + error.what()));
  }
}

constexpr std::string_view kNodes =
    "proxies:\n"
    "  - {name: \"q\\\"b\\\\s\\tt\\x01 🇭🇰\", type: ss, server: a.example, port: 1, password: p}\n"
    "  - {name: w, type: vmess, server: b.example, port: 2, uuid: u, tls: true, network: ws,"
    " ws-opts: {path: /p, headers: {Host: h.example}}, alpn: [h2]}\n"
    "  - {name: t, type: trojan, server: c.example, port: 3, password: p, udp: false}\n"
    "  - {name: h, type: hysteria2, server: d.example, port: 4, up: 10, down: 1 Gbps}\n";
constexpr std::string_view kGroups =
    "proxy-groups:\n"
    "  - {name: A, type: select, proxies: [w, t]}\n"
    "  - {name: U, type: url-test, include-all-proxies: true, tolerance: 20, interval: 3600}\n";
constexpr std::string_view kRules =
    "rules:\n  - GEOIP,CN,DIRECT\n  - GEOSITE,ads,REJECT\n  - DST-PORT,443,U\n"
    "  - IP-CIDR,10.0.0.0/8,A\n  - MATCH,REJECT\n";

std::string nodes_with(std::string_view rest) { return std::string(kNodes) + std::string(rest); }

TEST(SingBoxConvertText, EqualsTheWrittenTree) {
  const TextCase cases[] = {
      {"empty_proxies", golden_profile("empty_proxies")},
      {"common_nodes", golden_profile("common_nodes")},
      {"reject_catch_all", golden_profile("reject_catch_all")},
      {"custom_dns", golden_profile("custom_dns"), true,
       custom_dns("https://dns.example.test:8443/dns-query")},
      {"no rules, LAN", "proxies: []\n", true},
      {"escapes, groups, rule sets", nodes_with(std::string(kGroups) + std::string(kRules))},
      {"MATCH to a group", nodes_with(std::string(kGroups) + "rules:\n  - MATCH,A\n")},
      {"DNS upstream by name", nodes_with(kGroups), false, custom_dns("tls://dns.example.test")},
      {"missing proxies", "rules: []\n"},
      {"refused sections", nodes_with("dns: {enable: false}\ntun: {enable: true}\n")},
      {"unreadable yaml", "proxies: [\n"},
      {"later proxy refused", nodes_with("  - {name: x, type: snell, server: e, port: 5}\n")},
      {"proxy refused in Chinese",
       nodes_with("  - {name: x, type: snell, server: e, port: 5}\n"),
       false,
       {},
       "zh"},
      {"group refused", nodes_with("proxy-groups:\n  - {name: F, type: fallback, proxies: [w]}\n")},
      {"rule refused", nodes_with("rules:\n  - DOMAIN,a.example,Nowhere\n")},
      {"DNS refused", nodes_with(""), false, custom_dns("ftp://dns.example.test")},
  };
  for (const TextCase& text_case : cases) {
    SCOPED_TRACE(text_case.label);
    store::set_message_language(text_case.language);
    const auto expected = written_tree(text_case);
    const auto converted =
        convert_to_singbox(text_case.profile, 7897, text_case.allow_lan, text_case.dns);
    ASSERT_EQ(converted.has_value(), expected.has_value())
        << convert_error_message(converted ? expected.error() : converted.error());
    if (expected) {
      EXPECT_EQ(*converted, *expected);
    } else {
      EXPECT_EQ(convert_error_message(converted.error()), convert_error_message(expected.error()));
      EXPECT_EQ(converted.error(), expected.error());
    }
  }
  store::set_message_language("en");
}

}  // namespace
}  // namespace korvalen::convert
