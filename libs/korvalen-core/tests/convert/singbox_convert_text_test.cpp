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

// Opened in binary mode, so the line endings reach the conversion exactly as they are on disk. The
// name is given without directory or extension, and one without a matching file gives an empty
// string instead of a failure here, so a new case needs its file in the data directory first.
std::string golden_profile(const std::string& name) {
  std::ifstream in(std::string(KORVALEN_TEST_DATA_DIR) + "/convert/" + name + ".yaml",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TextCase {
  // Not explicit, so a table row can be a plain brace list: a label and a profile are enough, and
  // the rest defaults to LAN off, default DNS settings and English messages. A row that sets a
  // later argument has to spell out the ones before it, as the Chinese case does with false and
  // {}.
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

// Only the upstream for proxied lookups varies between cases, as https, tls or ftp; the direct
// nameserver is fixed, so a difference in outcome comes from the proxied one.
store::DnsSettings custom_dns(std::string proxy_upstream) {
  store::DnsSettings dns;
  dns.mode = store::DnsMode::Custom;
  dns.proxy_nameservers = {std::move(proxy_upstream)};
  dns.direct_nameservers = {"223.5.5.5"};
  return dns;
}

// The tree of the configuration written as a whole.
Result<std::string, ConvertError> written_tree(const TextCase& text_case) {
  // The same limits have to hold for this read as for the one inside convert_to_singbox. With
  // looser ones the alias and nesting cases would succeed here and be refused there.
  auto tree = yaml::read_yaml_sorted(text_case.profile, yaml::kConfigReadLimits);
  // The "yaml: " prefix is part of what is compared: expect_written_tree requires equal errors, so
  // it must match what convert_to_singbox puts in front of a read error.
  if (!tree) return unexpected(ConvertError::parse("yaml: " + tree.error().to_string()));
  // The tree is moved in, so it must not be used after this call. 7897 has to be the number that
  // expect_written_tree passes to convert_to_singbox, because the two results are compared byte
  // for byte.
  const auto config =
      convert_document_to_singbox(std::move(*tree), 7897, text_case.allow_lan, text_case.dns);
  if (!config) return unexpected(config.error());
  try {
    // dump throws when a string in the tree is not valid UTF-8. The catch turns that into a
    // ConvertError, so a text that cannot be written is compared like any other failure instead of
    // ending the test.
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
// A lists its members by name and relies on w and t from kNodes, while U takes its members from
// include-all-proxies, so both ways of filling a group are run.
constexpr std::string_view kGroups =
    "proxy-groups:\n"
    "  - {name: A, type: select, proxies: [w, t]}\n"
    "  - {name: U, type: url-test, include-all-proxies: true, tolerance: 20, interval: 3600}\n";
// Two of the rules point at the groups U and A, so a case meant to convert has to include kGroups
// as well.
constexpr std::string_view kRules =
    "rules:\n  - GEOIP,CN,DIRECT\n  - GEOSITE,ads,REJECT\n  - DST-PORT,443,U\n"
    "  - IP-CIDR,10.0.0.0/8,A\n  - MATCH,REJECT\n";

// convert_to_singbox gives the text or the error of the written tree.
void expect_written_tree(const TextCase& text_case) {
  // The tests call this from a loop, so without the label a failure would show the same source
  // line for every row.
  SCOPED_TRACE(text_case.label);
  // Set before both conversions, so that messages built during either one and messages rendered
  // afterwards are in the same language.
  store::set_message_language(text_case.language);
  const auto expected = written_tree(text_case);
  const auto converted =
      convert_to_singbox(text_case.profile, 7897, text_case.allow_lan, text_case.dns);
  // ASSERT leaves only this function, so the loop goes on with the next case. The text after it is
  // evaluated only on a mismatch, when exactly one side failed: if converted has a value the error
  // is in expected, otherwise in converted. Reading the other side's error would not be valid.
  ASSERT_EQ(converted.has_value(), expected.has_value())
      << convert_error_message(converted ? expected.error() : converted.error());
  if (expected) {
    EXPECT_EQ(*converted, *expected);
  } else {
    // The rendered message and the error value must both agree; equal wording alone is not enough.
    EXPECT_EQ(convert_error_message(converted.error()), convert_error_message(expected.error()));
    EXPECT_EQ(converted.error(), expected.error());
  }
}

// Plain concatenation, so the indentation of rest decides where it lands: text starting with "  -
// " becomes a fifth proxy after the four in kNodes, and text starting at column zero opens the
// next section.
std::string nodes_with(std::string_view rest) { return std::string(kNodes) + std::string(rest); }

TEST(SingBoxConvertText, EqualsTheWrittenTree) {
  // No row states its outcome. written_tree computes it, so a label tells what is probed, and a
  // row whose conversion fails is as good a case as one that succeeds.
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
  for (const TextCase& text_case : cases) expect_written_tree(text_case);
  // The language outlives the test, so it is put back to English whatever the last row used.
  store::set_message_language("en");
}

// The conversion reads the records of "proxies" and "proxy-groups" while the text is read, and
// falls back to the whole tree for text that is not plain data. Every error must still be the
// one the whole tree gives, and come first when it did.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before ten times. a0 holds 10 values, a1 stands for 100 and a7 for
  // 100,000,000, although the text is only eight lines long. Only a reader that counts nodes as
  // aliases expand can refuse it early.
  for (int level = 1; level <= 7; ++level) {
    const std::string previous = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i == 0 ? "" : ", ") + previous;
    text += "]\n";
  }
  return text;
}

// Brackets are balanced, so the text is valid YAML and depth is the only reason to refuse it:
// nested(3) gives [[[]]]. levels must not be negative, since the cast would turn it into a huge
// length.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(SingBoxConvertText, ReadingRecordsWithTheTextEqualsTheWholeTree) {
  // Both fragments are readable YAML that fails only in conversion: 70000 is above the highest
  // port, 65535, and the group gives its members as a text instead of a list. This lets a case
  // place a conversion error before or after a read error.
  const std::string bad_proxy = "  - {name: x, type: ss, server: e, port: 70000}\n";
  const std::string bad_group = "proxy-groups:\n  - {name: G, type: select, proxies: w}\n";
  // Order of errors is the main point. With a bad proxy followed by "rules: [", written_tree fails
  // while reading and never looks at the proxy, so the yaml error is expected although the proxy
  // comes first in the text. A conversion that reports a bad record as soon as it meets one would
  // fail these rows.
  const TextCase cases[] = {
      {"syntax error after a bad proxy", nodes_with(bad_proxy + "rules: [\n")},
      {"syntax error after a bad group", nodes_with(bad_group + "rules:\n  - a\n - b\n")},
      {"bad proxy", nodes_with(bad_proxy + std::string(kGroups) + std::string(kRules))},
      {"bad proxy before a bad group", nodes_with(bad_proxy + bad_group)},
      {"two bad proxies", nodes_with(bad_proxy + "  - {name: y, type: ss, port: 5}\n")},
      {"bad group", nodes_with(bad_group + std::string(kRules))},
      {"proxy missing a field", nodes_with("  - {name: y, type: ss, port: 5}\n")},
      {"two bad members, the later key first",
       nodes_with("  - {port: 70000, cipher: 1, name: x, type: ss, server: s}\n")},
      {"bad member and a missing key", nodes_with("  - {type: ss, port: x, server: s}\n")},
      {"members in any order",
       nodes_with("  - {udp: ~, server: s, password: \"5\", port: 9, type: ss, name: o,"
                  " plugin: ~, ws-opts: {path: /x}, tls: false}\n")},
      {"many members", nodes_with("  - {z1: 1, z2: 2, z3: 3, z4: 4, z5: 5, z6: 6, z7: 7, z8: 8,"
                                  " z9: 9, z10: 10, z11: 11, z12: 12, z13: 13, z14: 14, z15: 15,"
                                  " z16: 16, z17: 17, name: m, type: ss, server: s, port: 1}\n")},
      {"group with a bad member after a good one",
       nodes_with("proxy-groups:\n  - {type: select, proxies: [w, 1], name: G}\n")},
      {"group members in any order",
       nodes_with("proxy-groups:\n  - {proxies: [w, t], type: select, name: G, lazy: ~}\n"
                  "  - {type: url-test, name: H, interval: 60, proxies: [G]}\n")},
      {"proxy not a mapping", nodes_with("  - just text\n  - [1]\n")},
      {"group not a mapping", nodes_with("proxy-groups:\n  - 7\n")},
      {"proxies a mapping", "proxies: {a: 1}\nproxy-groups: []\n"},
      {"proxies null", "proxies:\nrules: []\n"},
      {"groups a text", nodes_with("proxy-groups: none\n")},
      {"refused section after the lists", nodes_with(std::string(kGroups) + "hosts: {a: b}\n")},
      {"sequences under other keys", nodes_with("hosts: [a, b]\nextra: [{name: z}]\n")},
      {"alias across sections",
       "base: &b {type: ss, server: s, port: 1, password: p}\n"
       "proxies:\n  - {<<: *b, name: m}\n  - {<<: *b, name: n, port: 99999}\n"},
      {"alias of a proxy in a group",
       "proxies:\n  - &p {name: a, type: ss, server: s, port: 1, password: p}\n"
       "proxy-groups:\n  - {name: G, type: select, proxies: [a]}\nother: [*p]\n"},
      {"merge key in a proxy",
       nodes_with("  - <<: {type: ss, server: s, port: 2, password: p}\n    name: mm\n")},
      {"anchored list", "proxies: &l\n  - {name: a, type: ss, server: s, port: 1}\nx: *l\n"},
      {"tag on a proxy", nodes_with("  - !custom {name: tg, type: ss, server: s, port: 1}\n")},
      {"tagged port", nodes_with("  - {name: tp, type: ss, server: s, port: !!str 1}\n")},
      {"duplicate key in a proxy", nodes_with("  - {name: d, name: e, type: ss}\n")},
      {"duplicate proxies key", nodes_with(std::string("proxies: []\n"))},
      {"duplicate proxy names", nodes_with("  - {name: w, type: ss, server: s, port: 1}\n")},
      {"node budget exceeded", nodes_with(alias_bomb())},
      {"budget exceeded after a bad proxy", nodes_with(bad_proxy + alias_bomb())},
      {"nesting too deep", nodes_with("deep: " + nested(200) + "\n")},
      {"nesting too deep in a proxy", nodes_with("  - {name: n, deep: " + nested(200) + "}\n")},
      {"second document", nodes_with("---\nproxies: []\n")},
      {"not UTF-8 after a bad proxy", nodes_with(bad_proxy + "rules:\n  - \"\xff\"\n")},
      {"escaped bytes not UTF-8",
       nodes_with("  - {name: \"\\xff\", type: ss, server: s, port: 1}\n")},
      {"JSON input", R"({"proxies": [{"name": "j", "type": "ss", "server": "s", "port": 1,)"
                     R"( "password": "p"}], "rules": ["MATCH,j"]})"},
      {"JSON input, bad proxy", R"({"proxies": [{"name": "j", "type": "ss", "port": -1}]})"},
      {"root a sequence", "- proxies: []\n"},
      {"integer key", nodes_with("1: [a]\n")},
  };
  for (const TextCase& text_case : cases) expect_written_tree(text_case);
  store::set_message_language("en");
}

}  // namespace
}  // namespace korvalen::convert
