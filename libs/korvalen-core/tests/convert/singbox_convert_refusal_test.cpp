// Every refusal of the conversion as the user reads it, in both message languages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_test_util.h"

namespace korvalen::convert {
namespace {

using testing::group_profile;
using testing::profile_with;
using testing::proxy_profile;
using Kind = ConvertError::Kind;

// One profile that must not convert, with the error kind and the full message expected in each
// language.
struct Refusal {
  std::string profile;
  Kind kind;
  std::string english;
  std::string chinese;
};

// Converts each profile once per language. The language is set before both the conversion and the
// message lookup, so the check holds whichever of the two reads it. The kind must be the same in
// both runs; only the text may differ.
void expect_refusals(const std::vector<Refusal>& refusals) {
  for (const Refusal& refusal : refusals) {
    for (const bool english : {true, false}) {
      store::set_message_language(english ? "en" : "zh");
      const auto converted = testing::convert(refusal.profile);
      // An unexpected success is recorded without ending the loop, so one wrong entry doesn't hide
      // the others. The jump to the next round is needed because a converted result has no error
      // to read.
      if (converted) {
        ADD_FAILURE() << "converted:\n" << refusal.profile;
        continue;
      }
      EXPECT_EQ(converted.error().kind(), refusal.kind) << refusal.profile;
      EXPECT_EQ(convert_error_message(converted.error()),
                english ? refusal.english : refusal.chinese)
          << refusal.profile;
    }
  }
  // The language setting outlives this function, so it goes back to English for whatever test runs
  // next.
  store::set_message_language("en");
}

// These sections are refused for what they would lose, not for being malformed. A dns mapping
// counts even when it says enable: false or is empty, while hosts is refused here because it has
// an entry. For tun, the quoted "no" is a string and not the boolean false, so it doesn't count as
// switched off.
TEST(SingBoxConvertRefusals, Sections) {
  constexpr std::string_view kHintEn =
      "Keep using mihomo, or remove these sections from the profile and retry";
  constexpr std::string_view kHintZh = "请保持 mihomo 内核，或在订阅中移除这些段后重试";
  const auto en = [&](std::string_view sections) {
    return "Switching to sing-box would drop resolution semantics for: " + std::string(sections) +
           ". " + std::string(kHintEn);
  };
  const auto zh = [&](std::string_view sections) {
    return "切换到 sing-box 会丢失以下配置的解析语义：" + std::string(sections) + "。" +
           std::string(kHintZh);
  };
  // The last profile writes tun, sniffer and dns in that order, yet the message lists dns,
  // sniffer, tun. The list thus follows a fixed order and not the document, and one refusal names
  // all the affected sections together. The separator is a comma in English and an enumeration
  // comma in Chinese.
  expect_refusals({
      {profile_with("dns: {enable: false}\n"), Kind::DropsResolutionSemantics,
       en("dns (custom DNS upstreams & domain routing)"), zh("dns（自定义 DNS 上游与分域名解析）")},
      {profile_with("hosts: {a.test: 127.0.0.1}\n"), Kind::DropsResolutionSemantics,
       en("hosts (local host mappings)"), zh("hosts（本地域名映射）")},
      {profile_with("tun: {enable: \"no\"}\n"), Kind::DropsResolutionSemantics,
       en("tun (inline core TUN config)"), zh("tun（内核自带 TUN 配置）")},
      {"tun: true\nsniffer: {enable: true}\ndns: {}\nproxies: []\n", Kind::DropsResolutionSemantics,
       en("dns (custom DNS upstreams & domain routing), sniffer (domain sniffing), tun (inline "
          "core TUN config)"),
       zh("dns（自定义 DNS 上游与分域名解析）、sniffer（域名嗅探）、tun（内核自带 TUN 配置）")},
  });
}

// Covers failures in the shape of the document and of single records. A root that is a list, a
// plain text or a mapping without the key counts as missing proxies; once the key is there, a bad
// value is a parse error instead.
TEST(SingBoxConvertRefusals, DocumentAndRecords) {
  constexpr std::string_view kMissingEn = "Configuration is missing `proxies`";
  constexpr std::string_view kMissingZh = "配置缺少 proxies 段";
  // The detail after the prefix is the same English text in both languages; only the prefix is
  // translated. One message therefore yields both expected strings.
  const auto parse = [](std::string_view message) {
    return std::pair<std::string, std::string>("Parse failed: " + std::string(message),
                                               "解析失败：" + std::string(message));
  };
  std::vector<Refusal> refusals = {
      {"- proxies: []\n", Kind::MissingProxies, std::string(kMissingEn), std::string(kMissingZh)},
      {"just text\n", Kind::MissingProxies, std::string(kMissingEn), std::string(kMissingZh)},
      {"rules: []\n", Kind::MissingProxies, std::string(kMissingEn), std::string(kMissingZh)},
  };
  // A key with no value is null and not an empty list, so "proxies:" is a type error. Numbers are
  // not coerced: a quoted "443" stays a string and is refused by type, while 65536 and -1 are
  // integers just outside 0..65535 and are refused by value. The fraction 1.5 is also a value
  // error, since it is a number but no integer. The same strictness applies to the group fields,
  // where a quoted "true" is no boolean.
  const std::vector<std::pair<std::string, std::string>> parse_failures = {
      {"proxies:\n", "proxies: invalid type: expected a sequence, got null"},
      {"proxies: [text]\n", "proxies: invalid type: expected struct ClashProxy, got string"},
      {proxy_profile("type: ss, port: 1"), "proxies: missing field `server`"},
      {proxy_profile("type: ss, server: s, port: 65536"),
       "proxies: invalid value for `port`: expected an integer in 0..65535, got 65536"},
      {proxy_profile("type: ss, server: s, port: -1"),
       "proxies: invalid value for `port`: expected an integer in 0..65535, got -1"},
      {proxy_profile("type: ss, server: s, port: \"443\""),
       "proxies: invalid type for `port`: expected an integer in 0..65535, got string"},
      {proxy_profile("type: vmess, server: s, port: 1, alterId: 1.5"),
       "proxies: invalid value for `alterId`: expected a signed 64-bit integer, got 1.5"},
      {profile_with("proxy-groups:\n  - {name: G, type: select, proxies: null}\n"),
       "proxy-groups: invalid type for `proxies`: expected a list of strings, got null"},
      {profile_with("proxy-groups:\n  - {name: G, type: select, include-all: \"true\"}\n"),
       "proxy-groups: invalid type for `include-all`: expected a boolean, got string"},
      {profile_with("proxy-groups:\n  - {type: select}\n"), "proxy-groups: missing field `name`"},
  };
  for (const auto& [profile, message] : parse_failures) {
    const auto [english, chinese] = parse(message);
    refusals.push_back({profile, Kind::Parse, english, chinese});
  }
  expect_refusals(refusals);
}

// Node and group names share one set of outbound tags, so a group called n clashes with the node
// n. The first two profiles use the brace in the helper's argument to close the first node and
// open a second one, which the helper's own closing brace then ends. The wording differs by name:
// DIRECT is reported as duplicate or reserved, REJECT and the empty name as empty or reserved.
TEST(SingBoxConvertRefusals, Names) {
  expect_refusals({
      {proxy_profile("type: socks5, server: s, port: 1}\n  - {name: DIRECT, type: socks5, "
                     "server: s, port: 1"),
       Kind::Parse, "Parse failed: Duplicate or reserved proxy name \"DIRECT\"",
       "解析失败：重复的节点名称或与保留出站重名「DIRECT」"},
      {proxy_profile("type: socks5, server: s, port: 1}\n  - {name: n, type: http, server: s, "
                     "port: 2"),
       Kind::Parse, "Parse failed: Duplicate or reserved proxy name \"n\"",
       "解析失败：重复的节点名称或与保留出站重名「n」"},
      {"proxies:\n  - {name: REJECT, type: socks5, server: s, port: 1}\n", Kind::Parse,
       "Parse failed: Proxy name \"REJECT\" is empty or reserved",
       "解析失败：节点名「REJECT」保留或为空，不能作为出站标识"},
      {"proxies:\n  - {name: '', type: socks5, server: s, port: 1}\n", Kind::Parse,
       "Parse failed: Proxy name \"\" is empty or reserved",
       "解析失败：节点名「」保留或为空，不能作为出站标识"},
      {profile_with("proxy-groups:\n  - {name: n, type: select, proxies: [DIRECT]}\n"),
       Kind::InvalidGroup, "Duplicate policy group name \"n\"", "重复的策略组名「n」"},
      {profile_with("proxy-groups:\n  - {name: REJECT, type: select, proxies: [n]}\n"),
       Kind::InvalidGroup, "Policy group name \"REJECT\" is empty or reserved",
       "策略组名「REJECT」保留或为空"},
  });
}

// Rule errors give the position of the entry counted from 1, so a user can find it in the list.
// Most of the cases differ by one detail from a valid rule, which pins down the check that
// answers.
TEST(SingBoxConvertRefusals, Rules) {
  // The entries passed in bring their own indentation and line ends; only the section key is added
  // here.
  const auto rules = [](std::string_view list) {
    return profile_with("rules:\n" + std::string(list));
  };
  const auto parse = [](std::string_view english, std::string_view chinese) {
    return std::pair<std::string, std::string>("Parse failed: " + std::string(english),
                                               "解析失败：" + std::string(chinese));
  };
  struct RuleRefusal {
    std::string list;
    std::string english;
    std::string chinese;
  };
  // Some entries have two defects, to fix the order of the checks. "DOMAIN,,n" lacks a payload,
  // yet the number 5 after it is reported, so the types of the whole list are checked before any
  // rule is taken apart. "RULE-SET,list,Gone" reports the undefined target and not the unsupported
  // type. Targets are case sensitive, so "direct" is undefined. A trailing comma makes an empty
  // fourth field and counts as an extra parameter. With two MATCH rules the earlier one is blamed,
  // because it isn't last.
  const std::vector<RuleRefusal> parse_failures = {
      {"  - DOMAIN,,n\n  - 5\n", "rules entry 2: expected string rule, got number",
       "rules 第 2 条：期望字符串规则，实际 number"},
      {"  - x\n  - {a: 1}\n", "rules entry 2: expected string rule, got object",
       "rules 第 2 条：期望字符串规则，实际 object"},
      {"  - '  '\n", "rules entry 1: missing rule type", "rules 第 1 条：缺少规则类型"},
      {"  - MATCH\n", "rules entry 1: missing target outbound", "rules 第 1 条：缺少目标出站"},
      {"  - DOMAIN,example.test\n", "rules entry 1: missing target outbound",
       "rules 第 1 条：缺少目标出站"},
      {"  - DOMAIN,example.test,direct\n", "rules entry 1: target outbound is not defined",
       "rules 第 1 条：目标出站未定义"},
      {"  - RULE-SET,list,Gone\n", "rules entry 1: target outbound is not defined",
       "rules 第 1 条：目标出站未定义"},
      {"  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n",
       "rules entry 1: contains unsupported extra parameters (such as no-resolve)",
       "rules 第 1 条：包含当前无法等价转换的额外参数（例如 no-resolve）"},
      {"  - DOMAIN,example.test,DIRECT,\n",
       "rules entry 1: contains unsupported extra parameters (such as no-resolve)",
       "rules 第 1 条：包含当前无法等价转换的额外参数（例如 no-resolve）"},
      {"  - MATCH,DIRECT\n  - MATCH,n\n",
       "rules entry 1: MATCH must appear only once and at the end",
       "rules 第 1 条：MATCH 必须位于最后，且只能出现一次"},
      {"  - DOMAIN,,DIRECT\n", "rules entry 1: missing rule payload",
       "rules 第 1 条：缺少匹配参数"},
      {"  - GEOIP,-cn,DIRECT\n", "rules entry 1: invalid GEOIP payload",
       "rules 第 1 条：GEOIP 参数无效"},
      {"  - GEOIP," + std::string(65, 'a') + ",DIRECT\n", "rules entry 1: invalid GEOIP payload",
       "rules 第 1 条：GEOIP 参数无效"},
      {"  - GEOSITE,example.test,n\n", "rules entry 1: invalid GEOSITE payload",
       "rules 第 1 条：GEOSITE 参数无效"},
      {"  - GEOSITE," + std::string(129, 'a') + ",n\n", "rules entry 1: invalid GEOSITE payload",
       "rules 第 1 条：GEOSITE 参数无效"},
      {"  - DST-PORT,65536,n\n", "rules entry 1: invalid DST-PORT port",
       "rules 第 1 条：DST-PORT 端口无效"},
      {"  - DST-PORT,80-90,n\n", "rules entry 1: invalid DST-PORT port",
       "rules 第 1 条：DST-PORT 端口无效"},
      {"  - DST-PORT,+,n\n", "rules entry 1: invalid DST-PORT port",
       "rules 第 1 条：DST-PORT 端口无效"},
  };
  // Rule types are case sensitive too: "domain" is unsupported although DOMAIN in the entry before
  // it passes, and that pass is why the message names entry 2. RULE-SET with a defined target gets
  // beyond the target check and only then fails on its type.
  std::vector<Refusal> refusals = {
      {profile_with("rules: MATCH,DIRECT\n"), Kind::Parse,
       "Parse failed: Invalid `rules` section type: expected list, got string",
       "解析失败：rules 段类型错误：期望列表，实际 string"},
      {rules("  - DOMAIN,a.test,n\n  - domain,example.test,DIRECT\n"), Kind::UnsupportedRuleType,
       "Unsupported rule type: rules entry 2", "不支持的规则类型：rules 第 2 条"},
      {rules("  - RULE-SET,list,n\n"), Kind::UnsupportedRuleType,
       "Unsupported rule type: rules entry 1", "不支持的规则类型：rules 第 1 条"},
  };
  for (const RuleRefusal& failure : parse_failures) {
    const auto [english, chinese] = parse(failure.english, failure.chinese);
    refusals.push_back({rules(failure.list), Kind::Parse, english, chinese});
  }
  expect_refusals(refusals);
}

// Group options that sing-box can't express are refused with the option, its value and a reason,
// so that the user knows what to edit.
TEST(SingBoxConvertRefusals, GroupFields) {
  // The shown text goes into the English message whole and is split for the Chinese one, where
  // field and value stand outside backticks.
  struct FieldRefusal {
    std::string fields;
    std::string shown;  // "{field} = {value}"
    std::string reason_en;
    std::string reason_zh;
  };
  // Where a profile sets several options, the expected one shows the order of the checks:
  // max-failed-times is reported before timeout although it is written after it, and filter is
  // reported while include-all-proxies beside it is not. Values are printed in more than one way:
  // expected-status keeps its quotes, a url is bare, and the list [a, b] is joined as a,b. An
  // option is refused even at a value that turns something off, as with lazy: false.
  const std::vector<FieldRefusal> field_refusals = {
      {"type: select, use: [a, b], proxies: [n]", "use = a,b",
       "proxy providers are outside the conversion model; member set cannot be expanded "
       "equivalently",
       "节点提供者不在转换模型内，成员集合无法等价展开"},
      {"type: select, include-all: true", "include-all = true",
       "member list includes provider proxies that cannot be expanded equivalently",
       "成员来源含提供者节点，转换器无法等价展开"},
      {"type: select, include-all-proxies: true, filter: HK", "filter = HK",
       "member filter rules are outside the conversion model", "成员过滤规则不在转换模型内"},
      {"type: select, proxies: [n], disable-udp: true", "disable-udp = true",
       "sing-box policy groups have no per-group UDP toggle", "sing-box 策略组无逐组 UDP 开关"},
      {"type: select, proxies: [n], expected-status: \"200\"", "expected-status = \"200\"",
       "sing-box urltest has no expected-status health check field",
       "sing-box urltest 无健康状态码判定字段"},
      {"type: url-test, proxies: [n], lazy: false", "lazy = false",
       "sing-box urltest has no lazy probing toggle", "sing-box urltest 无按需测速开关"},
      {"type: select, proxies: [n], timeout: 5000, max-failed-times: 3", "max-failed-times = 3",
       "sing-box policy groups have no max-failed-times field",
       "sing-box 策略组无失败次数触发重测字段"},
      {"type: select, proxies: [n], timeout: 5000", "timeout = 5000",
       "sing-box policy groups have no per-group test timeout field",
       "sing-box 策略组无逐组测速超时字段"},
      {"type: select, proxies: [n], exclude-type: ss", "exclude-type = \"ss\"",
       "converter cannot preserve member exclusion filters", "转换器无法保留成员排除规则"},
      {"type: select, proxies: [n], empty-fallback: DIRECT", "empty-fallback = \"DIRECT\"",
       "sing-box policy groups have no empty-fallback field", "sing-box 策略组无空组回退字段"},
      {"type: select, proxies: [n], include-all-providers: true", "include-all-providers = true",
       "converter cannot expand proxy providers", "转换器无法展开节点提供者"},
      {"type: select, proxies: [n], url: https://probe.example.test/204",
       "url = https://probe.example.test/204", "sing-box selector has no health-check fields",
       "sing-box selector 无健康检查字段"},
      {"type: select, proxies: [n], interval: 300", "interval = 300",
       "sing-box selector has no health-check fields", "sing-box selector 无健康检查字段"},
  };
  std::vector<Refusal> refusals;
  for (const FieldRefusal& refusal : field_refusals) {
    // Splits at the first separator, which every shown text must contain. For "timeout = 5000" it
    // is found at 7, so the field is the first 7 characters and the value starts at 7 + 3 = 10,
    // giving 5000.
    const std::string field = refusal.shown.substr(0, refusal.shown.find(" = "));
    const std::string value = refusal.shown.substr(refusal.shown.find(" = ") + 3);
    refusals.push_back({group_profile(refusal.fields), Kind::GroupNotConvertible,
                        "Policy group \"G\" field `" + refusal.shown +
                            "` has no sing-box equivalent (" + refusal.reason_en +
                            "); keep using mihomo or edit the profile",
                        "策略组「G」字段 " + field + " = " + value + "：sing-box 无等价表达（" +
                            refusal.reason_zh + "）；请继续使用 mihomo 或修改源配置"});
  }
  // The profile is written out in full because the case depends on an empty proxies list, which
  // makes include-all-proxies collect nothing. With nodes declared, the same option is
  // convertible.
  refusals.push_back(
      {"proxies: []\nproxy-groups:\n  - {name: G, type: select, include-all-proxies: true}\n",
       Kind::GroupNotConvertible,
       "Policy group \"G\" field `include-all-proxies = true` has no sing-box equivalent (mihomo "
       "falls back on empty groups when no proxies are declared); keep using mihomo or edit the "
       "profile",
       "策略组「G」字段 include-all-proxies = true：sing-box 无等价表达（没有已声明节点时 mihomo "
       "使用空组回退）；请继续使用 mihomo 或修改源配置"});
  expect_refusals(refusals);
}

// Group members and numeric settings. Malformed values are InvalidGroup; values that are well
// formed but mean something else in sing-box are GroupNotConvertible, and the message then points
// to mihomo or to an edit of the profile.
TEST(SingBoxConvertRefusals, GroupValues) {
  // Shared ending for an unset and an explicit zero tolerance. Both mean 0ms to mihomo, so they
  // are refused for the same reason and only the start of the sentence differs.
  const std::string coerced_en =
      ", which sing-box 1.14.1 coerces to 50ms; keep using mihomo or set an explicit positive "
      "tolerance (1..65535ms)";
  const std::string coerced_zh =
      "：sing-box 1.14.1 会改用 50ms，无法等价保留零容差；请继续使用 mihomo，或在源配置中显式设置 "
      "1..65535ms 的正 tolerance";
  // A url-test group needs a positive tolerance before anything else about it can be tested, which
  // is why the interval cases set 50. The interval 9223372037 is one past the accepted range, and
  // the quoted "300" fails by type although its digits are in range. REJECT is no valid member,
  // even though rules may name it as a target. The last two cases separate a known group type
  // without an equivalent, fallback, from one that is not supported at all, relay, which has
  // another error kind.
  expect_refusals({
      {group_profile("type: select"), Kind::InvalidGroup, "Policy group \"G\" has no members",
       "策略组「G」没有成员"},
      {group_profile("type: select, proxies: [n, REJECT]"), Kind::InvalidGroup,
       "Policy group \"G\" references unknown member \"REJECT\"",
       "策略组「G」引用了不存在的成员「REJECT」"},
      {group_profile("type: select, proxies: [n], default-selected: 5"), Kind::InvalidGroup,
       "Policy group \"G\" has invalid default-selected=5: must be a member name",
       "策略组「G」的 default-selected=5 非法：必须是成员名称"},
      {group_profile("type: url-test, proxies: [n]"), Kind::GroupNotConvertible,
       "Policy group \"G\" uses unset tolerance (mihomo defaults to 0ms)" + coerced_en,
       "策略组「G」的 tolerance 未配置（mihomo 默认 0ms）" + coerced_zh},
      {group_profile("type: url-test, proxies: [n], tolerance: 0"), Kind::GroupNotConvertible,
       "Policy group \"G\" uses tolerance=0" + coerced_en,
       "策略组「G」的 tolerance=0" + coerced_zh},
      {group_profile("type: url-test, proxies: [n], tolerance: \"50\""), Kind::InvalidGroup,
       "Policy group \"G\" has invalid tolerance=\"50\": must be an integer in 0..65535 ms",
       "策略组「G」的 tolerance=\"50\" 非法：必须是 0..65535 的整数（毫秒）"},
      {group_profile("type: url-test, proxies: [n], tolerance: 70000"), Kind::InvalidGroup,
       "Policy group \"G\" has invalid tolerance=70000: must be an integer in 0..65535 ms",
       "策略组「G」的 tolerance=70000 非法：必须是 0..65535 的整数（毫秒）"},
      {group_profile("type: url-test, proxies: [n], tolerance: 50, interval: \"300\""),
       Kind::InvalidGroup,
       "Policy group \"G\" has invalid interval=\"300\": must be an integer in 0..9223372036 "
       "seconds",
       "策略组「G」的 interval=\"300\" 非法：必须是 0..9223372036 的整数（秒）"},
      {group_profile("type: url-test, proxies: [n], tolerance: 50, interval: 9223372037"),
       Kind::InvalidGroup,
       "Policy group \"G\" has invalid interval=9223372037: must be an integer in 0..9223372036 "
       "seconds",
       "策略组「G」的 interval=9223372037 非法：必须是 0..9223372036 的整数（秒）"},
      {group_profile("type: fallback, proxies: [n]"), Kind::GroupNotConvertible,
       "Policy group \"G\" type `fallback` has no sing-box equivalent; fallback would drop "
       "automatic selection semantics — keep using mihomo or update the profile",
       "策略组「G」类型 fallback：sing-box 无等价转换，降级会失去自动选路语义；请继续使用 mihomo "
       "或修改源配置"},
      {group_profile("type: relay, proxies: [n]"), Kind::UnsupportedProxyType,
       "Unsupported proxy type: group type relay", "不支持的代理类型：组类型 relay"},
  });
}

// A node option that can't be carried over exactly stops the conversion instead of being dropped,
// since a silently changed node might not connect. All these refusals share one sentence and the
// kind Parse; only the node type and the field name vary.
TEST(SingBoxConvertRefusals, NodeFields) {
  // The two field names differ only for an unknown key inside ws-opts, where the Chinese text uses
  // its own words and full-width brackets. Elsewhere the option name is the same in both
  // languages.
  struct NodeRefusal {
    std::string fields;  // after "name: n, "
    std::string type;
    std::string field_en;
    std::string field_zh;
  };
  // The type decides which options are acceptable: ss refuses tls: true, and trojan refuses tls:
  // false. Header names are compared without regard to case, so X-A and x-a collide. The doubled
  // backslash in C++ leaves \n for YAML, which turns it into a real line break inside the double
  // quotes, so path and header value are tested with a control character. The tuic case with an
  // empty uuid and BBR reports uuid, so that check comes first. Wireguard with network: grpc is
  // refused for the field, before its type is looked at.
  const std::vector<NodeRefusal> node_refusals = {
      {"type: vless, server: s, port: 1, uuid: u, network: grpc", "vless", "network", "network"},
      {"type: trojan, server: s, port: 1, network: ws", "trojan", "network", "network"},
      {"type: wireguard, server: s, port: 1, network: grpc", "wireguard", "network", "network"},
      {"type: vmess, server: s, port: 1, network: ws, ws-opts: [x]", "vmess", "ws-opts", "ws-opts"},
      {"type: vmess, server: s, port: 1, network: ws, ws-opts: {mystery: 1}", "vmess",
       "ws-opts (unknown field)", "ws-opts（未知字段）"},
      {"type: vmess, server: s, port: 1, network: ws, ws-opts: {path: /ray?ed=2048}", "vmess",
       "ws-opts.path", "ws-opts.path"},
      {"type: vmess, server: s, port: 1, network: ws, ws-opts: {path: \"a:b/c\"}", "vmess",
       "ws-opts.path", "ws-opts.path"},
      {"type: vmess, server: s, port: 1, network: ws, ws-opts: {path: \"/a\\nb\"}", "vmess",
       "ws-opts.path", "ws-opts.path"},
      {"type: vless, server: s, port: 1, network: ws, ws-opts: {headers: {Upgrade: x}}", "vless",
       "ws-opts.headers", "ws-opts.headers"},
      {"type: vless, server: s, port: 1, network: ws, ws-opts: {headers: {X-A: a, x-a: b}}",
       "vless", "ws-opts.headers", "ws-opts.headers"},
      {"type: vless, server: s, port: 1, network: ws, ws-opts: {headers: {\"a b\": x}}", "vless",
       "ws-opts.headers", "ws-opts.headers"},
      {"type: vless, server: s, port: 1, network: ws, ws-opts: {headers: {X: \"a\\nb\"}}", "vless",
       "ws-opts.headers", "ws-opts.headers"},
      {"type: vless, server: s, port: 1, network: ws, ws-opts: {max-early-data: 2048}", "vless",
       "ws-opts.max-early-data", "ws-opts.max-early-data"},
      {"type: vless, server: s, port: 1, network: ws, ws-opts: {v2ray-http-upgrade: true}", "vless",
       "ws-opts.v2ray-http-upgrade", "ws-opts.v2ray-http-upgrade"},
      {"type: trojan, server: s, port: 1, tls: false", "trojan", "tls", "tls"},
      {"type: ss, server: s, port: 1, tls: true", "ss", "tls", "tls"},
      {"type: ss, server: s, port: 1, dialer-proxy: other", "ss", "dialer-proxy", "dialer-proxy"},
      {"type: ss, server: s, port: 1, smux: true", "ss", "smux", "smux"},
      {"type: ss, server: s, port: 1, smux: {protocol: h2mux}", "ss", "smux", "smux"},
      {"type: vless, server: s, port: 1, flow: xtls-rprx-vision", "vless", "flow", "flow"},
      {"type: vless, server: s, port: 1, encryption: aes", "vless", "encryption", "encryption"},
      {"type: ss, server: s, port: 1, plugin: obfs", "ss", "plugin", "plugin"},
      {"type: vmess, server: s, port: 1, tls: true, fingerprint: abc", "vmess", "fingerprint",
       "fingerprint"},
      {"type: vmess, server: s, port: 1, reality-opts: {public-key: k}", "vmess", "reality-opts",
       "reality-opts"},
      {"type: ss, server: s, port: 1, udp-over-tcp-version: 1", "ss", "udp-over-tcp-version",
       "udp-over-tcp-version"},
      {"type: ss, server: s, port: 1, alpn: [h2]", "ss", "alpn", "alpn"},
      {"type: trojan, server: s, port: 1, alpn: h2", "trojan", "alpn", "alpn"},
      {"type: trojan, server: s, port: 1, alpn: [\"\"]", "trojan", "alpn", "alpn"},
      {"type: ss, server: s, port: 1, cipher: aes-256-cfb, udp-over-tcp: true", "ss",
       "udp-over-tcp", "udp-over-tcp"},
      {"type: ss, server: s, port: 1, udp-over-tcp: 1", "ss", "udp-over-tcp", "udp-over-tcp"},
      {"type: tuic, server: s, port: 1, uuid: '', congestion-controller: BBR", "tuic", "uuid",
       "uuid"},
      {"type: tuic, server: s, port: 1, uuid: u, congestion-controller: BBR", "tuic",
       "congestion-controller", "congestion-controller"},
      {"type: tuic, server: s, port: 1, uuid: u, udp-relay-mode: native-udp", "tuic",
       "udp-relay-mode", "udp-relay-mode"},
      {"type: tuic, server: s, port: 1, uuid: u, reduce-rtt: \"true\"", "tuic", "reduce-rtt",
       "reduce-rtt"},
      {"type: tuic, server: s, port: 1, uuid: u, heartbeat-interval: 0", "tuic",
       "heartbeat-interval", "heartbeat-interval"},
      {"type: tuic, server: s, port: 1, uuid: u, fast-open: true", "tuic", "fast-open",
       "fast-open"},
      {"type: hysteria2, server: s, port: 1, up: 0", "hysteria2", "up", "up"},
      {"type: hysteria2, server: s, port: 1, down: 1.5 Mbps", "hysteria2", "down", "down"},
      {"type: hysteria2, server: s, port: 1, obfs: salamander", "hysteria2", "obfs", "obfs"},
      {"type: http, server: s, port: 1, headers: {X: y}", "http", "headers", "headers"},
  };
  std::vector<Refusal> refusals;
  // The expected texts are built from the table here, so a change to the common sentence needs an
  // edit in one place only.
  for (const NodeRefusal& refusal : node_refusals) {
    refusals.push_back({proxy_profile(refusal.fields), Kind::Parse,
                        "Parse failed: Node \"n\" (" + refusal.type + ") field `" +
                            refusal.field_en + "` cannot be converted equivalently; use mihomo",
                        "解析失败：节点「n」（" + refusal.type + "）的 " + refusal.field_zh +
                            " 无法等价转换，请使用 mihomo 内核"});
  }
  // Without an unsuitable option the wireguard node gets as far as the type check, and the refusal
  // has a different kind and text from those above.
  refusals.push_back({proxy_profile("type: wireguard, server: s, port: 1"),
                      Kind::UnsupportedProxyType, "Unsupported proxy type: wireguard",
                      "不支持的代理类型：wireguard"});
  expect_refusals(refusals);
}

// Both upstreams are host names, but only the direct one is an error. It has to be an IP address
// because it resolves names itself: a host name there would need the very resolver it defines. The
// upstream reached through the proxy may be a name, as it can be looked up by the direct one.
TEST(SingBoxConvertRefusals, CustomDns) {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {"tls://dns.example.test"};
  dns.direct_nameservers = {"dns.example.test"};
  // The same settings are converted in both languages; the kind must not depend on the language.
  for (const bool english : {true, false}) {
    store::set_message_language(english ? "en" : "zh");
    const auto converted = testing::convert(profile_with(""), dns);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().kind(), Kind::Parse);
    EXPECT_EQ(convert_error_message(converted.error()),
              english ? "Parse failed: sing-box direct DNS must use an IP address to avoid "
                        "resolution loops"
                      : "解析失败：sing-box 直连 DNS 必须使用 IP 地址，避免解析上游自身的循环依赖");
  }
  store::set_message_language("en");
}

// Broken YAML is a Parse error whose detail starts with "yaml: " even under Chinese messages. Only
// this prefix is compared, since the rest is the YAML parser's own wording. The check reads the
// bare detail through text(), not the translated sentence.
TEST(SingBoxConvertRefusals, UnreadableYaml) {
  store::set_message_language("zh");
  const auto converted = testing::convert("proxies: [\n");
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().kind(), Kind::Parse);
  EXPECT_TRUE(converted.error().text().starts_with("yaml: ")) << converted.error().text();
  store::set_message_language("en");
}

// The first failing proxy ends the conversion: later proxies and every group stay unread.
TEST(SingBoxConvertRefusals, FirstFailureWins) {
  store::set_message_language("en");
  // Node a has a bad option, node b an unsupported type and group G a type without an equivalent;
  // each is refused on its own in the tests above. A message about node a therefore proves that
  // the order of the document decides.
  const auto converted = testing::convert(
      "proxies:\n  - {name: a, type: ss, server: s, port: 1, plugin: obfs}\n"
      "  - {name: b, type: wireguard, server: s, port: 1}\n"
      "proxy-groups:\n  - {name: G, type: fallback, proxies: [a]}\n");
  ASSERT_FALSE(converted);
  EXPECT_EQ(convert_error_message(converted.error()),
            "Parse failed: Node \"a\" (ss) field `plugin` cannot be converted equivalently; use "
            "mihomo");
}

}  // namespace
}  // namespace korvalen::convert
