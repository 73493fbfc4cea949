/*
 * Tests the app-level DNS settings in three layers: parsing one upstream, checking the three lists
 * against an engine, and writing them into a mihomo configuration. Each layer relies on the one
 * before, so an upstream fault surfaces from the settings check, and a settings fault from the
 * mihomo writer. Refusals are compared by their full message in English and Chinese, with the
 * process-wide message language switched around each check.
 */
#include "korvalen/render/dns_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen/store/message_language.h"

namespace korvalen::render {
namespace {

using store::DnsMode;
using store::DnsSettings;
using store::EngineKind;

struct Texts {
  std::string english;
  std::string chinese;
};

// Shared by several refusals, including the one for an upstream that is too long, although the
// wording does not mention length.
const Texts kUnsupportedParts{
    "DNS upstream contains unsupported whitespace, credentials, query parameters, or fragments",
    "DNS 上游包含不支持的空白、凭据、查询参数或片段"};

// Runs the check once per language. The check must call the tested function itself, because the
// message is worded in the language set at the time of the call.
template <typename Check>
void in_both_languages(const Texts& texts, Check&& check) {
  store::set_message_language("en");
  check(texts.english);
  store::set_message_language("zh");
  check(texts.chinese);
  // Reached even when an ASSERT inside the check fails, since that returns from the lambda and not
  // from this function. Later tests therefore start in English.
  store::set_message_language("en");
}

TEST(DnsUpstream, Accepted) {
  struct Case {
    std::string text;
    DnsUpstream expected;
  };
  for (const Case& c : std::vector<Case>{
           {"223.5.5.5", {"udp", "223.5.5.5", 53, std::nullopt}},
           {" tls://dns.example.test ", {"tls", "dns.example.test", 853, std::nullopt}},
           {"https://DNS.Example.test", {"https", "dns.example.test", 443, std::nullopt}},
           {"https://dns.example.test:443/dns-query",
            {"https", "dns.example.test", 443, "/dns-query"}},
           {"https://dns.example.test/", {"https", "dns.example.test", 443, "/"}},
           {"[2001:db8::0:1]:5353", {"udp", "2001:db8::1", 5353, std::nullopt}},
           {"udp://8.8.8.8:53", {"udp", "8.8.8.8", 53, std::nullopt}},
           {"tls://" + std::string(2042, 'a'), {"tls", std::string(2042, 'a'), 853, std::nullopt}},
       }) {
    const auto upstream = validate_dns_upstream(c.text);
    ASSERT_TRUE(upstream) << c.text << ": " << upstream.error();
    EXPECT_EQ(*upstream, c.expected) << c.text;
  }
}

TEST(DnsUpstream, Refused) {
  struct Case {
    std::string text;
    Texts message;
  };
  const std::vector<Case> cases = {
      {"  ", {"DNS upstream cannot be empty", "DNS 上游不能为空"}},
      {"TLS://1.1.1.1",
       {"Unsupported DNS upstream protocol (supported: https/tls/udp)",
        "不支持的 DNS 上游协议（支持 https/tls/udp）"}},
      {"quic://1.1.1.1",
       {"Unsupported DNS upstream protocol (supported: https/tls/udp)",
        "不支持的 DNS 上游协议（支持 https/tls/udp）"}},
      {"tls://user@1.1.1.1", kUnsupportedParts},
      {"https://dns.example.test/q?dns=1", kUnsupportedParts},
      {"1.1.1.1#frag", kUnsupportedParts},
      {"dns example.test", kUnsupportedParts},
      {"dns\u3000example.test", kUnsupportedParts},
      {"tls://" + std::string(2043, 'a'), kUnsupportedParts},
      {"udp://1.1.1.1:65536", {"Invalid DNS upstream address or port", "DNS 上游地址或端口无效"}},
      {"udp://:53", {"Invalid DNS upstream address or port", "DNS 上游地址或端口无效"}},
      {"tls://",
       {"DNS upstream is missing a valid server address (wrap IPv6 in brackets)",
        "DNS 上游缺少有效服务器地址（IPv6 请使用方括号）"}},
      {"udp://1.1.1.1:0",
       {"DNS upstream port must be within 1–65535", "DNS 上游端口必须在 1–65535 范围内"}},
      {"tls://1.1.1.1/", {"Paths are only supported for HTTPS DNS", "仅 HTTPS DNS 支持路径"}},
      {"1.1.1.1/dns", {"Paths are only supported for HTTPS DNS", "仅 HTTPS DNS 支持路径"}},
  };
  for (const Case& c : cases) {
    in_both_languages(c.message, [&](const std::string& expected) {
      const auto upstream = validate_dns_upstream(c.text);
      ASSERT_FALSE(upstream) << c.text;
      EXPECT_EQ(upstream.error(), expected) << c.text;
    });
  }
}

// The argument order is proxy, direct, bootstrap, the same as the members after the mode. With
// three lists of one type, swapped arguments would compile unnoticed.
DnsSettings custom(std::vector<std::string> proxy, std::vector<std::string> direct,
                   std::vector<std::string> bootstrap = {}) {
  return DnsSettings{DnsMode::Custom, std::move(proxy), std::move(direct), std::move(bootstrap)};
}

TEST(DnsSettingsCheck, InheritIgnoresTheLists) {
  // Wrong in two ways, one entry over the limit of 8 and an unsupported protocol, so acceptance
  // shows that the lists are not examined in Inherit mode.
  const std::vector<std::string> bad(9, "quic://x");
  EXPECT_TRUE(
      validate_dns_settings(DnsSettings{DnsMode::Inherit, bad, bad, bad}, EngineKind::SingBox));
}

TEST(DnsSettingsCheck, Refusals) {
  struct Case {
    DnsSettings settings;
    EngineKind engine;
    Texts message;
  };
  const Texts too_many{"At most 8 DNS upstreams per category", "每类 DNS 上游最多 8 条"};
  const std::vector<Case> cases = {
      {custom(std::vector<std::string>(9, "1.1.1.1"), {}), EngineKind::Mihomo, too_many},
      {custom({"1.1.1.1"}, std::vector<std::string>(9, "quic://x")), EngineKind::Mihomo, too_many},
      {custom({}, {}),
       EngineKind::Mihomo,
       {"Custom DNS requires at least one upstream (proxy or direct)",
        "自定义 DNS 至少需要一个上游（代理业务或直连业务）"}},
      {custom({"1.1.1.1 x"}, {"8.8.8.8"}), EngineKind::SingBox, kUnsupportedParts},
      {custom({"1.1.1.1"}, {}),
       EngineKind::Mihomo,
       {"Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops",
        "代理 DNS 需要直连或节点引导上游，避免循环依赖"}},
      {custom({"1.1.1.1", "8.8.8.8"}, {"8.8.8.8"}, {"9.9.9.9"}),
       EngineKind::SingBox,
       {"sing-box does not support separate bootstrap upstreams yet; clear bootstrap DNS or "
        "inherit profile DNS",
        "sing-box 暂不支持独立节点引导上游；请先清空该项或沿用订阅"}},
      {custom({"1.1.1.1", "8.8.8.8"}, {"8.8.8.8"}),
       EngineKind::SingBox,
       {"sing-box custom DNS requires one proxy upstream and one direct upstream; multiple "
        "upstreams are not supported yet",
        "sing-box 自定义 DNS 需要代理和直连上游各一条，暂不支持多上游"}},
      {custom({"1.1.1.1"}, {"tls://0x8.8.8.8"}),
       EngineKind::SingBox,
       {"sing-box direct DNS must use an IP address to avoid resolution loops",
        "sing-box 直连 DNS 必须使用 IP 地址，避免解析上游自身的循环依赖"}},
  };
  for (const Case& c : cases) {
    in_both_languages(c.message, [&](const std::string& expected) {
      const auto checked = validate_dns_settings(c.settings, c.engine);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), expected);
    });
  }
}

TEST(DnsSettingsCheck, Accepted) {
  // On sing-box the proxy upstream may be a host name; the direct one must be an IP address, and a
  // bracketed IPv6 address qualifies.
  EXPECT_TRUE(validate_dns_settings(custom({"https://dns.example.test"}, {"[2001:db8::1]"}),
                                    EngineKind::SingBox));
  // A bootstrap server is enough to resolve the proxy side without a loop, so the direct list may
  // stay empty on mihomo.
  EXPECT_TRUE(validate_dns_settings(custom({"1.1.1.1"}, {}, {"8.8.8.8"}), EngineKind::Mihomo));
  EXPECT_TRUE(validate_dns_settings(custom({}, {"8.8.8.8"}), EngineKind::Mihomo));
  // Eight is the largest list accepted; the refusal cases use nine.
  EXPECT_TRUE(validate_dns_settings(custom(std::vector<std::string>(8, "1.1.1.1"), {"8.8.8.8"}),
                                    EngineKind::Mihomo));
}

TEST(DnsSettingsCheck, IpLiteralHosts) {
  // Hosts are passed as the parser returns them, without the brackets of an IPv6 address.
  EXPECT_TRUE(is_ip_literal_host("192.0.2.1"));
  EXPECT_TRUE(is_ip_literal_host("2001:db8::1"));
  // Hexadecimal and zero-padded parts are not taken as literals. Some resolvers read 010 as octal
  // 8, so such a text does not name one address for certain.
  EXPECT_FALSE(is_ip_literal_host("0x8.8.8.8"));
  EXPECT_FALSE(is_ip_literal_host("010.1.1.1"));
  EXPECT_FALSE(is_ip_literal_host("dns.example.test"));
}

TEST(CustomDnsMihomo, InheritLeavesTheTextAlone) {
  const std::vector<std::string> bad(9, "quic://x");
  // The comment and the odd spacing would be lost if the YAML were parsed and written again, so
  // equality proves that the text itself is returned.
  const std::string config = "rules:   [MATCH]  # not re-written\n";
  const auto result = apply_custom_dns_mihomo(config, DnsSettings{DnsMode::Inherit, bad, bad, bad});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, config);
}

TEST(CustomDnsMihomo, WritesTheListsWithTheirPolicies) {
  struct Case {
    std::string config;
    DnsSettings settings;
    std::string expected;
  };
  // The proxy list becomes nameserver, tagged with the catch-all target; bootstrap entries become
  // proxy-server-nameserver and direct ones direct-nameserver, both tagged DIRECT. Without
  // bootstrap entries the direct list fills both. Keys already in the section keep their place and
  // new ones follow. In the first case the unquoted commas split the flow list into four items, so
  // the catch-all is the quoted last one, trimmed to "Auto".
  const std::vector<Case> cases = {
      // The catch-all group is the proxy list's policy; the profile's other DNS keys stay and
      // its nameserver list is replaced.
      {"dns:\n  fake-ip-range: 198.18.0.1/16\n  nameserver: [9.9.9.9]\n"
       "rules: [DOMAIN,a.test,DIRECT, 'MATCH, Auto ']\n",
       custom({" https://dns.example.test/dns-query ", "1.1.1.1"}, {"223.5.5.5"},
              {"tls://8.8.8.8"}),
       "dns:\n  fake-ip-range: '198.18.0.1/16'\n  nameserver:\n"
       "    - https://dns.example.test/dns-query#Auto\n    - '1.1.1.1#Auto'\n  enable: true\n"
       "  proxy-server-nameserver:\n    - tls://8.8.8.8#DIRECT\n"
       "  direct-nameserver:\n    - '223.5.5.5#DIRECT'\n"
       "rules:\n  - DOMAIN\n  - a.test\n  - DIRECT\n  - 'MATCH, Auto '\n"},
      // Direct entries only: every list is the direct one; no catch-all rule means DIRECT.
      {"proxies: []\n", custom({}, {"223.5.5.5"}),
       "proxies: []\ndns:\n  enable: true\n  nameserver:\n    - '223.5.5.5#DIRECT'\n"
       "  proxy-server-nameserver:\n    - '223.5.5.5#DIRECT'\n"
       "  direct-nameserver:\n    - '223.5.5.5#DIRECT'\n"},
      // FINAL counts as the catch-all too; a bootstrap-only profile keeps its direct servers.
      {"dns: {direct-nameserver: [kept]}\nrules: !list ['FINAL,Proxy']\n",
       custom({"1.1.1.1"}, {}, {"8.8.8.8"}),
       "dns:\n  direct-nameserver:\n    - kept\n  enable: true\n  nameserver:\n"
       "    - '1.1.1.1#Proxy'\n  proxy-server-nameserver:\n    - '8.8.8.8#DIRECT'\n"
       "rules: !list\n  - 'FINAL,Proxy'\n"},
      // mihomo percent-decodes the group after "#" and refuses a bare "%".
      {"rules: ['MATCH,100% 节点']\n", custom({"1.1.1.1"}, {"223.5.5.5"}),
       "rules:\n  - 'MATCH,100% 节点'\ndns:\n  enable: true\n  nameserver:\n"
       "    - '1.1.1.1#100%25 节点'\n  proxy-server-nameserver:\n    - '223.5.5.5#DIRECT'\n"
       "  direct-nameserver:\n    - '223.5.5.5#DIRECT'\n"},
  };
  for (const Case& c : cases) {
    const auto result = apply_custom_dns_mihomo(c.config, c.settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(CustomDnsMihomo, Refusals) {
  struct Case {
    std::string config;
    DnsSettings settings;
    Texts message;
  };
  const Texts bad_policy{"Could not determine a valid MATCH outbound target for DNS",
                         "无法为 DNS 确定有效的 MATCH 出站策略"};
  // The catch-all target is checked even when the lists hold direct servers alone and would not
  // use it. A blank target is an error, whereas a configuration with no catch-all rule falls back
  // to DIRECT. The last case shows that the settings are validated here as well, so a caller need
  // not have done it first.
  const std::vector<Case> cases = {
      {"rules: ['MATCH,Proxy,no-resolve']\n", custom({}, {"223.5.5.5"}), bad_policy},
      {"rules: ['MATCH,  ']\n", custom({}, {"223.5.5.5"}), bad_policy},
      {"rules: ['MATCH,a#b']\n", custom({}, {"223.5.5.5"}), bad_policy},
      // mihomo splits the part after "#" at "&" and "=" after decoding it: no spelling keeps the
      // name, and "a=b" would silently make the server direct.
      {"rules: ['MATCH,a=b']\n",
       custom({"1.1.1.1"}, {"223.5.5.5"}),
       {"The MATCH group \"a=b\" cannot carry DNS: mihomo reads \"&\" and \"=\" after a "
        "nameserver's \"#\" as options, not as a group name; rename the group or inherit the "
        "profile DNS",
        "MATCH 策略组「a=b」无法承载 DNS：mihomo 会把 nameserver 中“#”之后的“&”和“=”当作参数而非策略组名；"
        "请重命名该策略组或沿用订阅 DNS"}},
      {"rules: ['MATCH,R&D']\n",
       custom({}, {"223.5.5.5"}),
       {"The MATCH group \"R&D\" cannot carry DNS: mihomo reads \"&\" and \"=\" after a "
        "nameserver's \"#\" as options, not as a group name; rename the group or inherit the "
        "profile DNS",
        "MATCH 策略组「R&D」无法承载 DNS：mihomo 会把 nameserver 中“#”之后的“&”和“=”当作参数而非策略组名；"
        "请重命名该策略组或沿用订阅 DNS"}},
      {"rules: [\n",
       custom({}, {"223.5.5.5"}),
       {"Invalid DNS configuration syntax", "DNS 配置语法无效"}},
      {"rules: []\n",
       custom({"1.1.1.1"}, {}),
       {"Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops",
        "代理 DNS 需要直连或节点引导上游，避免循环依赖"}},
  };
  for (const Case& c : cases) {
    in_both_languages(c.message, [&](const std::string& expected) {
      const auto result = apply_custom_dns_mihomo(c.config, c.settings);
      ASSERT_FALSE(result) << c.config;
      EXPECT_EQ(result.error(), expected) << c.config;
    });
  }
}

}  // namespace
}  // namespace korvalen::render
