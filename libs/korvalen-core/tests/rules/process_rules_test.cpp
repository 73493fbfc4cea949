/*
 * Checks how rules that send one process to one target are filtered against the known target names
 * and then put ahead of the routing rules of a mihomo YAML or sing-box JSON configuration. The
 * filter is tested alone first; the other tests pass whole configuration texts and compare the
 * result as text or read it back. When no rule survives the filter, the input text must come back
 * unchanged. Dropped rules are reported as a count on standard error, so several tests run the
 * call inside a capture.
 */
#include "korvalen/rules/process_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules_test_util.h"

namespace korvalen::rules {
namespace {

using store::ProcessRule;
using testing::error_of;
using testing::in_both_languages;
using testing::read_json_doc;
using testing::read_yaml_doc;
using testing::value_of;

// The id is the same for all rules built here, since no expectation depends on it.
ProcessRule rule(std::string process, std::string target) {
  return ProcessRule{"id", std::move(process), std::move(target)};
}

struct FilterCase {
  std::string name;
  ProcessRule rule;
  bool accepted;
};

TEST(ProcessRuleFilter, AcceptsUsableRulesAndCountsTheRest) {
  // "a,b" and "c\x01" are listed as known, so that refusing them as targets must come from the
  // comma and the control character, not from a missing name.
  const std::vector<std::string> known = {"Proxy", "a,b", "c\x01"};
  // The length limit counts characters, not bytes: 126 'x' plus two Chinese characters are 128
  // characters in 132 bytes and pass, and one more 'x' is too long. DIRECT and REJECT pass without
  // being in `known`. Target names are compared with their letter case and without trimming.
  const std::vector<FilterCase> cases = {
      {"direct", rule("curl", "DIRECT"), true},
      {"reject", rule("curl", "REJECT"), true},
      {"known name", rule("firefox.exe", "Proxy"), true},
      {"128 characters", rule(std::string(126, 'x') + "进程", "Proxy"), true},
      {"129 characters", rule(std::string(127, 'x') + "进程", "Proxy"), false},
      {"process with comma", rule("a,b", "DIRECT"), false},
      {"blank process", rule(" \t", "DIRECT"), false},
      {"empty process", rule("", "DIRECT"), false},
      {"process with control", rule("a\x7F", "DIRECT"), false},
      {"other case", rule("curl", "proxy"), false},
      {"unknown", rule("curl", "Gone"), false},
      {"known but comma", rule("curl", "a,b"), false},
      {"known but control", rule("curl", "c\x01"), false},
      {"untrimmed target", rule("curl", " DIRECT"), false},
  };
  std::vector<ProcessRule> all;
  FilteredProcessRules expected;
  for (const FilterCase& c : cases) {
    // Each rule goes through alone first, so a failure names its case. The call on the full list
    // afterwards checks that the four accepted rules keep their order and that the ten others add
    // up in `dropped`.
    const FilteredProcessRules one = filter_process_rules({c.rule}, known);
    EXPECT_EQ(one.accepted.size(), c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(one.dropped, c.accepted ? 0u : 1u) << c.name;
    all.push_back(c.rule);
    if (c.accepted) {
      expected.accepted.emplace_back(c.rule.process, c.rule.target);
    } else {
      ++expected.dropped;
    }
  }
  EXPECT_EQ(filter_process_rules(all, known), expected);
}

// Runs `step` with standard error captured; returns what was written there.
template <typename Step>
std::string stderr_of(Step&& step) {
  ::testing::internal::CaptureStderr();
  // The step must return normally and must not capture standard error itself: the capture ends on
  // the next line, and GoogleTest allows one at a time.
  step();
  return ::testing::internal::GetCapturedStderr();
}

// The keys are not in alphabetical order, so sorting them would show, and the leading comment
// shows whether the text was written anew.
constexpr std::string_view kMihomo = R"(# profile
zeta: 1
proxies:
  - {name: node, type: direct}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node]}
alpha: 2
)";

TEST(MihomoProcessRules, NothingToWriteLeavesTheTextAlone) {
  // The text is not valid YAML, so getting it back shows that an empty rule list returns before
  // the reader runs.
  EXPECT_EQ(value_of(apply_process_rules_mihomo("a: [unclosed", {})), "a: [unclosed");
  std::string result;
  // The three rules are dropped for different reasons: "node" is a proxy and not a group, "proxy"
  // differs from "Proxy" in letter case, and "c,d" has a comma in the process. One line on
  // standard error counts them together.
  const std::string errors = stderr_of([&] {
    result = value_of(apply_process_rules_mihomo(
        kMihomo, {rule("a", "node"), rule("b", "proxy"), rule("c,d", "DIRECT")}));
  });
  EXPECT_EQ(result, kMihomo);
  EXPECT_EQ(errors, "process rules: 3 rule(s) dropped, target group no longer exists\n");
}

TEST(MihomoProcessRules, LinesGoFirstAndKeysKeepTheirOrder) {
  std::string result;
  const std::string errors = stderr_of([&] {
    result = value_of(apply_process_rules_mihomo(
        kMihomo, {rule("firefox", "Proxy"), rule("gone", "Gone"), rule("curl", "REJECT")}));
  });
  EXPECT_EQ(errors, "process rules: 1 rule(s) dropped, target group no longer exists\n");
  const yaml::Node document = value_of(yaml::read_yaml(result));
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.members()) keys.push_back(key.as_string());
  // The profile has no "rules" key, so it is added behind the existing ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "proxies", "proxy-groups", "alpha", "rules"}));
  EXPECT_EQ(read_yaml_doc(result)["rules"],
            read_json_doc(R"(["PROCESS-NAME,firefox,Proxy", "PROCESS-NAME,curl,REJECT"])"));
}

TEST(MihomoProcessRules, ExistingRulesStayBelowInTheirPlace) {
  // Here "rules" stands before "proxy-groups" and must keep that place when its list grows.
  const std::string config =
      "rules:\n  - PROCESS-NAME,old,DIRECT\n  - MATCH,DIRECT\nproxy-groups: []\n";
  const std::string result = value_of(apply_process_rules_mihomo(config, {rule("new", "DIRECT")}));
  EXPECT_LT(result.find("rules"), result.find("proxy-groups"));
  EXPECT_EQ(read_yaml_doc(result)["rules"],
            read_json_doc(R"(["PROCESS-NAME,new,DIRECT", "PROCESS-NAME,old,DIRECT",
                              "MATCH,DIRECT"])"));
  // A "rules" value that is no list is replaced by the new lines.
  EXPECT_EQ(read_yaml_doc(
                value_of(apply_process_rules_mihomo("rules: {a: 1}\n", {rule("new", "DIRECT")}))),
            read_json_doc(R"({"rules": ["PROCESS-NAME,new,DIRECT"]})"));
}

TEST(MihomoProcessRules, TaggedValuesCountAsWhatTheyTag) {
  // Tags sit on the document, the group list, the group, its name and the rules. The target
  // "Proxy" has to be found through them, or the rule would be dropped and "MATCH" would stand
  // alone.
  const std::string config =
      "!cfg\nproxy-groups: !groups\n  - !g {name: !n Proxy}\nrules: !r [MATCH]\n";
  const std::string result = value_of(apply_process_rules_mihomo(config, {rule("app", "Proxy")}));
  EXPECT_EQ(read_yaml_doc(result)["rules"],
            read_json_doc(R"(["PROCESS-NAME,app,Proxy", "MATCH"])"));
  // The tag of the document itself survives the rewrite.
  EXPECT_NE(result.find("!cfg"), std::string::npos);
}

TEST(MihomoProcessRules, NeverReplacesADocumentThatIsNoMapping) {
  // A list, a plain scalar and an empty document. The target DIRECT needs no group, so the error
  // can only be about the shape of the document.
  for (const char* config : {"- a\n- b\n", "just text\n", ""}) {
    in_both_languages(
        {"Config must be an object", "配置必须为对象"}, [&](const std::string& expected) {
          EXPECT_EQ(error_of(apply_process_rules_mihomo(config, {rule("a", "DIRECT")})).to_string(),
                    expected)
              << config;
        });
  }
}

TEST(MihomoProcessRules, ReaderErrorsComeBackUnchanged) {
  // The error is compared as a whole with the one read_yaml gives for the same text, so nothing
  // may be added or reworded on the way.
  const yaml::YamlError expected = error_of(yaml::read_yaml("a: [unclosed\n"));
  EXPECT_EQ(error_of(apply_process_rules_mihomo("a: [unclosed\n", {rule("a", "DIRECT")})),
            expected);
}

TEST(SingBoxProcessRules, NothingToWriteLeavesTheTextAlone) {
  EXPECT_EQ(value_of(apply_process_rules_singbox("not json", {})), "not json");
  // The uneven spaces would be lost in a rewrite, so equality shows that the input itself came
  // back. "Out" does not match the tag "out", which leaves no rule to write.
  const std::string config = R"({ "outbounds": [ {"tag": "out"} ] })";
  std::string result;
  const std::string errors = stderr_of(
      [&] { result = value_of(apply_process_rules_singbox(config, {rule("a", "Out")})); });
  EXPECT_EQ(result, config);
  EXPECT_EQ(errors, "process rules: 1 rule(s) dropped, target outbound no longer exists\n");
}

TEST(SingBoxProcessRules, ReadsStrictJson) {
  // In turn: YAML that is not JSON, a trailing comma, a byte order mark, and a repeated key.
  for (const char* config :
       {"outbounds: []", "{\"a\": 1,}", "\xEF\xBB\xBF{}", "{\"a\":1,\"a\":2}"}) {
    const json::JsonError error =
        error_of(apply_process_rules_singbox(config, {rule("a", "DIRECT")}));
    EXPECT_NE(error.position.line, 0u) << config;
    EXPECT_FALSE(error.message.empty()) << config;
  }
}

TEST(SingBoxProcessRules, RouteRulesGoFirst) {
  // No outbound is tagged DIRECT although two of the rules need one, so it has to be added once,
  // not twice.
  const std::string config =
      R"({"outbounds":[{"tag":"out","type":"socks"}],"route":{"rules":[{"outbound":"out"}]}})";
  const std::string result = value_of(apply_process_rules_singbox(
      config, {rule("a", "DIRECT"), rule("b", "out"), rule("c", "REJECT"), rule("d", "DIRECT")}));
  // Both conditions are inverted and joined by "and" with the process name, so a rule applies only
  // while the mode is neither direct nor global.
  const std::string guards =
      R"({"clash_mode":"direct","invert":true},{"clash_mode":"global","invert":true})";
  // REJECT turns into "action":"reject" and names no outbound. Object keys come out sorted, and
  // the profile's own rule stays behind the four new ones.
  EXPECT_EQ(result,
            R"({"outbounds":[{"tag":"out","type":"socks"},{"tag":"DIRECT","type":"direct"}],)"
            R"("route":{"rules":[)"
            R"({"mode":"and","outbound":"DIRECT","rules":[{"process_name":["a"]},)" +
                guards + R"(],"type":"logical"},)" +
                R"({"mode":"and","outbound":"out","rules":[{"process_name":["b"]},)" + guards +
                R"(],"type":"logical"},)" +
                R"({"action":"reject","mode":"and","rules":[{"process_name":["c"]},)" + guards +
                R"(],"type":"logical"},)" +
                R"({"mode":"and","outbound":"DIRECT","rules":[{"process_name":["d"]},)" + guards +
                R"(],"type":"logical"},{"outbound":"out"}]}})");
}

TEST(SingBoxProcessRules, Containers) {
  // REJECT needs no outbound, so these configurations can do without "outbounds" and test the
  // route handling alone.
  const std::vector<ProcessRule> reject = {rule("a", "REJECT")};
  EXPECT_EQ(
      read_json_doc(value_of(apply_process_rules_singbox("{}", reject)))["route"]["rules"].size(),
      1u);
  // A "rules" value that is no list is replaced by the new rules, which the rule-set functions
  // refuse to do.
  EXPECT_EQ(read_json_doc(value_of(
                apply_process_rules_singbox(R"({"route":{"rules":7}})", reject)))["route"]["rules"]
                .size(),
            1u);
  // A null route is an error and not the same as a missing one. A document that is a list gets the
  // same text.
  for (const char* config : {R"({"route":[]})", R"({"route":null})", "[]"}) {
    const json::JsonError error = error_of(apply_process_rules_singbox(config, reject));
    EXPECT_EQ(error.to_string(), "route must be an object") << config;
  }
  // DIRECT may have to be added as an outbound, so the list must exist even though the target
  // itself is built in.
  in_both_languages({"Missing outbounds", "缺少 outbounds"}, [&](const std::string& expected) {
    EXPECT_EQ(error_of(apply_process_rules_singbox("{}", {rule("a", "DIRECT")})).to_string(),
              expected);
  });
}

}  // namespace
}  // namespace korvalen::rules
