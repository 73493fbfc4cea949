/*
 * Pins how user rules are checked, normalised and written into a mihomo or sing-box configuration.
 * Values go through validate_rule_value, targets through list_rule_targets or
 * make_singbox_route_rule, and apply_user_rules takes the whole text and returns the rewritten one
 * with the new rules in front. For mihomo, a single rule that cannot be used is left out and the
 * rest go on, while a document of the wrong shape fails the whole call. Expected error texts are
 * compared exactly, so changing a message means changing these tables.
 */
#include "korvalen/rules/user_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules_test_util.h"

namespace korvalen::rules {
namespace {

using store::UserRule;
using store::UserRuleKind;
using testing::error_of;
using testing::in_both_languages;
using testing::read_json_doc;
using testing::read_yaml_doc;
using testing::value_of;

// Rules built here all carry the same id, so the tests tell them apart by value and target.
UserRule rule(UserRuleKind kind, std::string value, std::string target, bool enabled = true) {
  return UserRule{"id", kind, std::move(value), std::move(target), enabled};
}

struct ValueCase {
  UserRuleKind kind;
  std::string input;
  std::string expected;  // the normalised value, or the error text
  bool ok;
};

class RuleValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(RuleValues, NormaliseOrRefuse) {
  const ValueCase& c = GetParam();
  const auto result = validate_rule_value(c.kind, c.input);
  if (!c.ok) {
    EXPECT_EQ(error_of(result), c.expected) << c.input;
    return;
  }
  ASSERT_TRUE(result) << c.input << ": " << result.error();
  EXPECT_EQ(*result, c.expected);
  // A stored value is normalised again at every render and must not change.
  EXPECT_EQ(value_of(validate_rule_value(c.kind, *result)), *result);
}

// 63 bytes is the longest label DNS allows, so one more "a" has to be refused.
const std::string kLabel63(63, 'a');
// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 bytes.
const std::string kDomain253 =
    kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'b');

constexpr auto D = UserRuleKind::Domain;
constexpr auto S = UserRuleKind::DomainSuffix;
constexpr auto C = UserRuleKind::IpCidr;

// Outer white space is trimmed, including U+3000, letters are lowered and one final dot is
// dropped; a second dot leaves an empty label. Percent escapes are decoded before the character
// check: "%41.com" becomes "a.com", while "a%2Fb.com" turns into a name with a slash and is
// refused. Adding "b" to the 253-byte name gives a last label of 62 bytes, still allowed, so it is
// the total of 254 that fails. Names that read as IPv4, also in hex, short or single-number form,
// get the hint to use IP-CIDR; other names with a numeric last label are just invalid.
INSTANTIATE_TEST_SUITE_P(
    Domains, RuleValues,
    ::testing::Values(ValueCase{D, " \u3000example.com\t", "example.com", true},
                      ValueCase{S, "WWW.Example.COM.", "www.example.com", true},
                      ValueCase{D, "example.com..", "Invalid domain label", false},
                      ValueCase{D, "b\u00FCcher.de", "xn--bcher-kva.de", true},
                      ValueCase{S, "%41.com", "a.com", true},
                      ValueCase{D, "a_b.example.com", "Invalid domain label", false},
                      ValueCase{D, kLabel63 + ".com", kLabel63 + ".com", true},
                      ValueCase{D, kLabel63 + "a.com", "Invalid domain label", false},
                      ValueCase{D, "-a.com", "Invalid domain label", false},
                      ValueCase{D, kDomain253, kDomain253, true},
                      ValueCase{D, kDomain253 + "b", "Invalid domain", false},
                      ValueCase{D, "", "Invalid domain", false},
                      ValueCase{D, "a b.com", "Invalid domain", false},
                      ValueCase{D, "a\u00A0b.com", "Invalid domain", false},
                      ValueCase{D, "*.example.com", "Invalid domain", false},
                      ValueCase{D, "a,b.com", "Invalid domain", false},
                      ValueCase{D, "a.com/x", "Invalid domain", false},
                      ValueCase{D, "a.com:80", "Invalid domain", false},
                      ValueCase{D, "a\\b.com", "Invalid domain", false},
                      ValueCase{D, "a%2Fb.com", "Invalid domain", false},
                      ValueCase{D, "a?b.com", "Invalid domain", false},
                      ValueCase{D, ".", "Invalid domain", false},
                      ValueCase{D, "1.2.3.4", "Use IP-CIDR for IP addresses", false},
                      ValueCase{S, "3232235777", "Use IP-CIDR for IP addresses", false},
                      ValueCase{D, "0x7f.1", "Use IP-CIDR for IP addresses", false},
                      ValueCase{D, "example.123", "Invalid domain", false},
                      ValueCase{D, "1.2.3.4.5", "Invalid domain", false}));

INSTANTIATE_TEST_SUITE_P(
    Ranges, RuleValues,
    ::testing::Values(ValueCase{C, "10.1.2.3", "CIDR requires a prefix", false},
                      ValueCase{C, " 10.1.2.3/8 ", "10.0.0.0/8", true},
                      ValueCase{C, "10.1.2.3/+08", "10.0.0.0/8", true},
                      ValueCase{C, "10.1.2.3/000032", "10.1.2.3/32", true},
                      ValueCase{C, "255.255.255.255/0", "0.0.0.0/0", true},
                      ValueCase{C, "10.0.0.0/33", "Invalid CIDR prefix", false},
                      ValueCase{C, "10.0.0.0/4294967296", "Invalid CIDR prefix", false},
                      ValueCase{C, "10.0.0.0/", "Invalid CIDR prefix", false},
                      ValueCase{C, "10.0.0.0/+", "Invalid CIDR prefix", false},
                      ValueCase{C, "10.0.0.0/-1", "Invalid CIDR prefix", false},
                      ValueCase{C, "10.0.0.0/8/8", "Invalid CIDR prefix", false},
                      ValueCase{C, "010.0.0.0/8", "Invalid IP address", false},
                      ValueCase{C, "10.0.0/8", "Invalid IP address", false},
                      ValueCase{C, "0x0a.0.0.0/8", "Invalid IP address", false},
                      ValueCase{C, "256.0.0.0/8", "Invalid IP address", false},
                      ValueCase{C, "[::1]/128", "Invalid IP address", false},
                      ValueCase{C, "fe80::1%eth0/64", "Invalid IP address", false},
                      ValueCase{C, "example.com/8", "Invalid IP address", false},
                      ValueCase{C, "2001:DB8::1/32", "2001:db8::/32", true},
                      ValueCase{C, "::/129", "Invalid CIDR prefix", false},
                      ValueCase{C, "2001:db8:0:0:1:0:0:1/128", "2001:db8::1:0:0:1/128", true},
                      ValueCase{C, "1:0:0:2:0:0:3:4/128", "1::2:0:0:3:4/128", true},
                      ValueCase{C, "1:0:2:3:4:5:6:7/128", "1:0:2:3:4:5:6:7/128", true},
                      ValueCase{C, "2001:db8::ffff/120", "2001:db8::ff00/120", true},
                      ValueCase{C, "::ffff:10.1.2.3/120", "::ffff:10.1.2.0/120", true},
                      ValueCase{C, "::ffff:a01:203/128", "::ffff:10.1.2.3/128", true},
                      ValueCase{C, "::1.2.3.4/128", "::102:304/128", true},
                      ValueCase{C, "1::2::3/64", "Invalid IP address", false}));

// The two built-in targets come first, even when the document is not a mapping, then groups, then
// outbounds.
TEST(RuleTargets, OfferGroupsAndOutboundsOnce) {
  EXPECT_EQ(list_rule_targets(read_yaml_doc("proxies: [{name: p}]\nrules: []\n")),
            (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(list_rule_targets(nlohmann::json::array()),
            (std::vector<std::string>{"DIRECT", "REJECT"}));
  const nlohmann::json document = read_yaml_doc(R"(
proxies: [{name: node}]
proxy-groups: [{name: G}, {name: DIRECT}, {name: 7}, plain, {name: Both}]
outbounds: [{tag: out}, {tag: Both}, {type: direct}]
)");
  // "node" is a plain proxy and is not offered. The group named DIRECT repeats a built-in, 7 is
  // not a string, "plain" is not a mapping and the last outbound has no tag, so all four are
  // passed over. "Both" keeps its place among the groups.
  EXPECT_EQ(list_rule_targets(document),
            (std::vector<std::string>{"DIRECT", "REJECT", "G", "Both", "out"}));
}

TEST(UserRules, EmptyListReturnsTheTextAsItIs) {
  for (bool singbox : {false, true}) {
    // The text is not valid YAML, so getting it back shows that an empty list returns before any
    // parsing.
    EXPECT_EQ(value_of(apply_user_rules("b: 1 # kept\na: [unclosed\n", {}, singbox)),
              "b: 1 # kept\na: [unclosed\n");
  }
}

// The list is not empty, so the text is parsed and written again even though no rule is added. The
// comment is lost and an empty rules list appears.
TEST(UserRules, DisabledRulesStillRewriteTheDocument) {
  const std::vector<UserRule> rules = {rule(D, "a.com", "DIRECT", /*enabled=*/false)};
  const std::string mihomo = value_of(apply_user_rules("zeta: 1 # note\nalpha: 2\n", rules, false));
  // Mihomo output keeps the key order of the input. Only this text comparison shows it, because
  // read_yaml_doc sorts the keys.
  EXPECT_EQ(mihomo, "zeta: 1\nalpha: 2\nrules: []\n");
  EXPECT_EQ(read_yaml_doc(mihomo), read_json_doc(R"({"alpha": 2, "rules": [], "zeta": 1})"));

  // Sing-box output comes out compact with sorted keys, and the missing route is created.
  const std::string singbox = value_of(apply_user_rules("{\"z\": 1, \"a\": [1, 2]}", rules, true));
  EXPECT_EQ(singbox, R"({"a":[1,2],"route":{"rules":[]},"z":1})");
}

TEST(UserRules, MihomoLinesInListOrderAheadOfTheProfile) {
  const std::string config = R"(
proxies: [{name: node, type: direct}]
proxy-groups: [{name: G, type: select, proxies: [node]}, {name: "x,y", type: select, proxies: [node]}]
rules: ["MATCH,G"]
)";
  // Five of these nine are left out: off.com is disabled, bad_label.com has an underscore, "g"
  // differs from "G" in case, "node" is a proxy and not a group, and the comma in "x,y" would
  // split the rule line into extra fields.
  const std::vector<UserRule> rules = {
      rule(S, " Example.COM ", "G"),   rule(D, "off.com", "G", /*enabled=*/false),
      rule(D, "bad_label.com", "G"),   rule(D, "case.com", "g"),
      rule(D, "proxy.com", "node"),    rule(D, "comma.com", "x,y"),
      rule(C, "10.1.2.3/8", "DIRECT"), rule(C, "2001:db8::1/32", "REJECT"),
      rule(D, "b.com", "G"),
  };
  const nlohmann::json document = read_yaml_doc(value_of(apply_user_rules(config, rules, false)));
  // An IPv6 range gets its own rule type. The no-resolve flag keeps mihomo from looking up a
  // domain only to test it against an IP range.
  EXPECT_EQ(document["rules"], read_json_doc(R"([
    "DOMAIN-SUFFIX,example.com,G",
    "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
    "IP-CIDR6,2001:db8::/32,REJECT,no-resolve",
    "DOMAIN,b.com,G",
    "MATCH,G"])"));
}

TEST(UserRules, MihomoDocumentMustBeAMapping) {
  const std::vector<UserRule> rules = {rule(D, "a.com", "DIRECT")};
  // A list is valid YAML, so it passes the parser and fails on its shape; the unclosed list below
  // fails in the parser and gets the other message.
  EXPECT_EQ(error_of(apply_user_rules("- a\n- b\n", rules, false)), "Invalid rules container");
  EXPECT_EQ(error_of(apply_user_rules("a: [unclosed\n", rules, false)), "Invalid configuration");
  // A "rules" value that is no list is replaced.
  EXPECT_EQ(read_yaml_doc(value_of(apply_user_rules("rules: {a: 1}\n", rules, false))),
            read_json_doc(R"({"rules": ["DOMAIN,a.com,DIRECT"]})"));
}

TEST(UserRules, SingBoxTextIsReadAsJson) {
  const std::vector<UserRule> rules = {rule(D, "a.com", "DIRECT")};
  // The sing-box text is JSON written by the earlier steps; YAML that is not JSON is refused.
  EXPECT_EQ(error_of(apply_user_rules("route: {rules: []}\n", rules, true)),
            "Invalid configuration");
  // Broken JSON gives the same message as text that is not JSON at all.
  EXPECT_EQ(error_of(apply_user_rules(R"({"outbounds": [})", rules, true)),
            "Invalid configuration");
}

TEST(UserRules, SingBoxRouteRulesAheadOfTheProfile) {
  const std::string config =
      R"({"outbounds":[{"type":"socks","tag":"out"}],"route":{"rules":[{"outbound":"out"}],"final":"out"}})";
  // Two rules use DIRECT, which the config does not have as an outbound, and one uses REJECT,
  // which needs none.
  const std::vector<UserRule> rules = {
      rule(S, "a.com", "out"),
      rule(C, "2001:db8::1/32", "DIRECT"),
      rule(D, "b.com", "REJECT"),
      rule(C, "10.0.0.0/8", "DIRECT"),
  };
  // With invert set, each guard matches when the mode is not the one named. Joined by "and", they
  // switch a user rule off in direct and global mode.
  const std::string guards =
      R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true})";
  // A suffix rule becomes the exact name plus ".a.com", so sub.a.com matches but xa.com does not.
  // REJECT is written as an action without an outbound. The DIRECT outbound is appended once,
  // after the profile's own, and the profile's route rule stays last.
  EXPECT_EQ(
      value_of(apply_user_rules(config, rules, true)),
      R"({"outbounds":[{"tag":"out","type":"socks"},{"tag":"DIRECT","type":"direct"}],)"
      R"("route":{"final":"out","rules":[)"
      R"({"mode":"and","outbound":"out","rules":[{"domain":["a.com"],"domain_suffix":[".a.com"]},)" +
          guards + R"(],"type":"logical"},)" +
          R"({"mode":"and","outbound":"DIRECT","rules":[{"ip_cidr":["2001:db8::/32"]},)" + guards +
          R"(],"type":"logical"},)" +
          R"({"action":"reject","mode":"and","rules":[{"domain":["b.com"]},)" + guards +
          R"(],"type":"logical"},)" +
          R"({"mode":"and","outbound":"DIRECT","rules":[{"ip_cidr":["10.0.0.0/8"]},)" + guards +
          R"(],"type":"logical"},)" + R"({"outbound":"out"}]}})");
}

TEST(UserRules, SingBoxContainers) {
  // REJECT needs no outbound, so these configs can leave out the outbounds list; a DIRECT rule
  // would fail on that first.
  const std::vector<UserRule> reject = {rule(D, "a.com", "REJECT")};
  const auto rules_of = [&](std::string_view config) {
    return read_json_doc(value_of(apply_user_rules(config, reject, true)))["route"]["rules"];
  };
  EXPECT_EQ(rules_of("{}").size(), 1u);
  EXPECT_EQ(rules_of("").size(), 1u);  // a null document becomes an object
  EXPECT_EQ(rules_of(R"({"route":{"rules":{"a":1}}})").size(), 1u);
  EXPECT_EQ(error_of(apply_user_rules(R"({"route":"x"})", reject, true)),
            "Invalid rules container");
  // An array at the top level is refused with a different message from a route that is not an
  // object.
  EXPECT_EQ(error_of(apply_user_rules("[1]", reject, true)), "Invalid route");
}

TEST(UserRules, SingBoxDirectOutboundAddedOnce) {
  const std::vector<UserRule> rules = {rule(D, "a.com", "DIRECT"), rule(D, "b.com", "DIRECT")};
  // Two DIRECT rules share one added outbound.
  const nlohmann::json added =
      read_json_doc(value_of(apply_user_rules(R"({"outbounds":[]})", rules, true)));
  EXPECT_EQ(added["outbounds"], read_json_doc(R"([{"tag":"DIRECT","type":"direct"}])"));
  // Only the tag is looked at: an outbound already tagged DIRECT is used and left unchanged, even
  // with type "block".
  const nlohmann::json kept = read_json_doc(value_of(
      apply_user_rules(R"({"outbounds":[{"tag":"DIRECT","type":"block"}]})", rules, true)));
  EXPECT_EQ(kept["outbounds"], read_json_doc(R"([{"tag":"DIRECT","type":"block"}])"));
}

// A DIRECT rule has to add its outbound when there is none. If the list is missing or is not a
// list, the whole call fails instead of dropping that one rule.
TEST(UserRules, SingBoxOutboundFailuresStopTheStep) {
  const std::vector<UserRule> rules = {rule(D, "a.com", "DIRECT")};
  in_both_languages({"Missing outbounds", "缺少 outbounds"}, [&](const std::string& expected) {
    EXPECT_EQ(error_of(apply_user_rules(R"({"route":{}})", rules, true)), expected);
  });
  in_both_languages(
      {"outbounds must be a list", "outbounds 必须为列表"}, [&](const std::string& expected) {
        EXPECT_EQ(error_of(apply_user_rules(R"({"outbounds":{}})", rules, true)), expected);
      });
}

TEST(SingBoxRouteRule, RefusesTargetsThatBreakARule) {
  // Covers a comma, ASCII control characters, DEL, the control character U+0085 written as two
  // UTF-8 bytes, and a byte that is not valid UTF-8.
  for (const char* target : {"a,b", "a\x01", "tab\t", "del\x7F", "c1\xC2\x85", "bad\xFF"}) {
    in_both_languages({"Invalid rule target", "规则目标无效"}, [&](const std::string& expected) {
      nlohmann::json document = nlohmann::json::object();
      EXPECT_EQ(error_of(make_singbox_route_rule(document, {{"domain", {"a"}}}, target)), expected)
          << target;
    });
  }
  nlohmann::json document = nlohmann::json::object();
  // An empty target is accepted, and nothing checks that the document, which is empty here, has
  // such an outbound.
  const nlohmann::json empty = value_of(make_singbox_route_rule(document, {{"domain", {"a"}}}, ""));
  EXPECT_EQ(empty["outbound"], "");
  const nlohmann::json chinese =
      value_of(make_singbox_route_rule(document, {{"domain", {"a"}}}, "香港\u00A0节点"));
  // U+00A0 comes right after the control characters U+0080 to U+009F and is allowed, as are other
  // characters beyond ASCII.
  EXPECT_EQ(chinese["outbound"], "香港\u00A0节点");
  // A target that is neither built-in adds nothing to the document.
  EXPECT_EQ(document, nlohmann::json::object());
}

}  // namespace
}  // namespace korvalen::rules
