/*
 * Runs the mihomo and sing-box injectors through one function type and checks the three parts of a
 * result: the new configuration text, the groups reported as degraded and the names written.
 * inject_ok and inject_error always inject for profile "p1", so groups given another profile id
 * stand for those of other profiles. Expected texts are compared byte for byte, which fixes key
 * order, entry order and number formats as well as content. Errors arrive as finished strings, so
 * a test that checks one sets the message language before it injects.
 */
#include "korvalen/groups/group_injection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "custom_group_fixtures.h"

namespace korvalen::groups {
namespace {

using store::Group;
using test::Texts;

using Injector = Result<AppliedCustomGroups, std::string> (*)(std::string, std::string_view,
                                                              const std::vector<Group>&);

// Pairs an injector with a small source it accepts, so that one loop over kEngines makes the same
// checks for both.
struct Engine {
  std::string_view name;
  Injector inject;
  std::string source;  // nodes "a" and "b"
};

// Ends with a newline at column zero, so a test can append another top-level key or a comment to
// it.
const Engine kMihomo{"mihomo", apply_custom_groups_mihomo,
                     "proxies:\n  - {name: a, type: ss}\n  - {name: b, type: ss}\n"};
// A complete JSON object, so nothing but white space can follow it where the text is really
// parsed.
const Engine kSingBox{"sing-box", apply_custom_groups_singbox,
                      R"({"outbounds":[{"type":"ss","tag":"a"},{"type":"ss","tag":"b"}]})"};
// Holds copies of the two engines and therefore has to come after them, since these objects are
// initialised in the order they are written.
const Engine kEngines[] = {kMihomo, kSingBox};

AppliedCustomGroups inject_ok(const Engine& engine, std::string source,
                              const std::vector<Group>& groups) {
  // source is passed as a copy, not moved, because the failure message below still prints it.
  auto applied = engine.inject(source, "p1", groups);
  EXPECT_TRUE(applied) << engine.name << ": " << applied.error() << "\nin:\n" << source;
  // EXPECT_TRUE does not stop the test, so a failed injection returns an empty result; the
  // caller's own comparisons then fail too, without reading a missing value.
  return applied ? std::move(*applied) : AppliedCustomGroups{};
}

std::string inject_error(const Engine& engine, std::string source,
                         const std::vector<Group>& groups) {
  auto applied = engine.inject(source, "p1", groups);
  EXPECT_FALSE(applied) << engine.name << " accepted:\n" << source;
  // An unexpected success returns an empty string, which differs from the messages the callers
  // compare with.
  return applied ? std::string() : applied.error();
}

TEST(CustomGroupInjection, ProfileWithoutGroupsKeepsItsTextUnread) {
  // Neither group belongs to "p1", and the nameless one is not reported. Other profiles' groups
  // count only once "p1" has a group of its own, as FailuresInStepOrder shows.
  const std::vector<Group> others = {test::explicit_group("G", {"a"}, "p2"),
                                     test::explicit_group("", {}, "p3")};
  for (const Engine& engine : kEngines) {
    // The first text cannot be parsed, so success shows that no parsing took place. The second
    // could be parsed, but its trailing comment would be lost if the text were written again.
    for (const std::string& source : {std::string("::: not [yaml"), engine.source + "# note\n"}) {
      for (const std::vector<Group>& groups : {std::vector<Group>{}, others}) {
        const AppliedCustomGroups applied = inject_ok(engine, source, groups);
        EXPECT_EQ(applied.config, source) << engine.name;
        EXPECT_TRUE(applied.degraded.empty());
        EXPECT_TRUE(applied.injected.empty());
      }
    }
  }
}

TEST(CustomGroupInjection, FailuresInStepOrder) {
  const Group mine = test::explicit_group("Mine", {"a"});
  // The comma makes the name invalid. It sits in profile "p2" to show that validation is not
  // limited to the profile being injected.
  const Group broken_elsewhere = test::explicit_group("Bad,Name", {"a"}, "p2");
  const Texts validation{"Invalid or duplicate group identity/name", "组名无效或重复"};
  const Texts unreadable{"Invalid source configuration", "来源配置无效"};
  const Texts not_singbox{"Native sing-box config has no outbounds array or route object",
                          "原生 sing-box 配置缺少 outbounds 数组或 route 对象"};
  const Texts no_inline{"Only Clash-format inline proxies are supported",
                        "首版仅支持 Clash 格式内联节点"};
  const Texts bad_groups{"Invalid source groups", "来源策略组格式无效"};
  const Texts outbound_clash{
      "Custom group \"a\" conflicts with a native sing-box outbound; rename the custom group and "
      "update again",
      "自定义组「a」与原生 sing-box 出站重名，请修改自定义组名称后重新更新"};
  const Texts node_clash{
      "Custom group \"a\" conflicts with a subscription node of the same name; rename the custom "
      "group and update again",
      "自定义组「a」与订阅节点重名，请修改自定义组名称后重新更新"};
  // Engine and message are pointers to objects that outlive the table, so the two languages and
  // both engines share one set of rows.
  struct Case {
    std::string label;
    const Engine* engine;
    std::string source;
    std::vector<Group> groups;
    const Texts* message;
  };
  // Absent and null are different things here. "route": null and "proxy-groups: null" are refused,
  // while leaving the key out is accepted, as SingBoxWithoutRouteStaysWithout and
  // MihomoAddsProxyGroupsWhenAbsent show. In the last row the filter "x" matches nothing, yet the
  // clash is reported, so names are checked before groups without members are skipped.
  const std::vector<Case> cases = {
      // Validation comes first and covers every profile's groups, even over an unreadable text.
      {"other profile invalid", &kMihomo, "::: [", {mine, broken_elsewhere}, &validation},
      {"other profile invalid", &kSingBox, "::: [", {mine, broken_elsewhere}, &validation},
      {"unreadable", &kMihomo, "a: [", {mine}, &unreadable},
      {"unreadable", &kSingBox, "{\"outbounds\": [", {mine}, &unreadable},
      {"no inline proxies", &kMihomo, "proxy-providers: {}\n", {mine}, &no_inline},
      {"sing-box text on mihomo", &kMihomo, kSingBox.source, {mine}, &no_inline},
      {"route is a list", &kSingBox, R"({"outbounds":[],"route":[]})", {mine}, &not_singbox},
      {"route is null", &kSingBox, R"({"outbounds":[],"route":null})", {mine}, &not_singbox},
      {"no outbounds", &kSingBox, R"({"route":{}})", {mine}, &not_singbox},
      {"root is a list", &kSingBox, R"([{"outbounds":[]}])", {mine}, &not_singbox},
      {"null groups", &kMihomo, kMihomo.source + "proxy-groups: null\n", {mine}, &bad_groups},
      {"mapping groups", &kMihomo, kMihomo.source + "proxy-groups: {x: 1}\n", {mine}, &bad_groups},
      // The first group's clash ends the run before later groups' members are looked at.
      {"clash first",
       &kMihomo,
       kMihomo.source,
       {test::explicit_group("a", {"b"}), test::explicit_group("Later", {"gone"})},
       &node_clash},
      {"clash with any outbound",
       &kSingBox,
       R"({"outbounds":[{"type":"direct","tag":"a"}]})",
       {test::filter_group("a", "x")},
       &outbound_clash},
  };
  for (std::string_view lang : test::kLanguages) {
    // Has to come before the injection: the error is already a string when it is returned, and a
    // later change of language would not translate it.
    store::set_message_language(lang);
    for (const Case& c : cases) {
      EXPECT_EQ(inject_error(*c.engine, c.source, c.groups), c.message->in(lang))
          << lang << ", " << c.engine->name << ": " << c.label;
    }
  }
}

// mihomo applies some lists in order, so the profile keeps its own key order; the new entries
// come with their keys sorted.
TEST(CustomGroupInjection, MihomoWritesEntriesAfterTheProfilesGroupsInItsKeyOrder) {
  // The two proxies give their keys in opposite orders and "rules" stands before "proxies", so
  // sorting any part of the profile would show in the result.
  const std::string source =
      "# comment\n"
      "rules:\n  - MATCH,Proxy\n"
      "proxies:\n  - {type: ss, name: a}\n  - {name: b, type: ss}\n"
      "proxy-groups:\n  - {type: select, name: Proxy, proxies: [a]}\n";
  // Zeta asks for b, gone and a, and keeps b and a in that order. The filter "A" finds the node
  // "a" because case is ignored. Elsewhere belongs to "p2" and must leave no trace.
  const std::vector<Group> groups = {
      test::url_test(test::explicit_group("Zeta", {"b", "gone", "a"})),
      test::filter_group("Alpha", "A"),
      test::explicit_group("Elsewhere", {"a"}, "p2"),
  };
  const AppliedCustomGroups applied = inject_ok(kMihomo, source, groups);
  // New entries follow the order of the group list, Zeta before Alpha; only the keys inside an
  // entry are sorted. The comment of the source is gone because the document is parsed and written
  // again.
  EXPECT_EQ(applied.config,
            "rules:\n"
            "  - MATCH,Proxy\n"
            "proxies:\n"
            "  - type: ss\n"
            "    name: a\n"
            "  - name: b\n"
            "    type: ss\n"
            "proxy-groups:\n"
            "  - type: select\n"
            "    name: Proxy\n"
            "    proxies:\n"
            "      - a\n"
            "  - interval: 300\n"
            "    name: Zeta\n"
            "    proxies:\n"
            "      - b\n"
            "      - a\n"
            "    tolerance: 50\n"
            "    type: url-test\n"
            "    url: https://cp.example/generate_204\n"
            "  - name: Alpha\n"
            "    proxies:\n"
            "      - a\n"
            "    type: select\n");
  // The last field tells whether the group was left out. It is false here because Zeta still has
  // two members.
  EXPECT_EQ(applied.degraded, (std::vector<DegradedGroup>{{"id-Zeta", "Zeta", {"gone"}, false}}));
  EXPECT_EQ(applied.injected, (std::set<std::string>{"Alpha", "Zeta"}));
}

TEST(CustomGroupInjection, MihomoAddsProxyGroupsWhenAbsent) {
  // A missing "proxy-groups" list is created as the last top-level key, after what the profile
  // already had.
  const AppliedCustomGroups applied =
      inject_ok(kMihomo, kMihomo.source, {test::explicit_group("Mine", {"b"})});
  EXPECT_EQ(applied.config,
            "proxies:\n"
            "  - name: a\n"
            "    type: ss\n"
            "  - name: b\n"
            "    type: ss\n"
            "proxy-groups:\n"
            "  - name: Mine\n"
            "    proxies:\n"
            "      - b\n"
            "    type: select\n");
}

TEST(CustomGroupInjection, SingBoxWritesCompactSortedOutbounds) {
  // Outbounds that look like nodes but may not serve as members are mixed in: groups, direct,
  // block and dns types, an entry tagged DIRECT, an empty tag and one without a type. The tag "b"
  // occurs twice.
  const std::string source = R"({
    "route": {"rules": [{"outbound": "a"}], "final": "a"},
    "outbounds": [
      {"type": "ss", "tag": "a", "server": "h"},
      {"type": "ss", "tag": "b"},
      {"type": "selector", "tag": "sel", "outbounds": ["a"]},
      {"type": "urltest", "tag": "auto", "outbounds": ["a"]},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"},
      {"type": "dns", "tag": "dns-out"},
      {"type": "ss", "tag": "DIRECT"},
      {"type": "ss", "tag": ""},
      {"tag": "typeless"},
      {"type": "ss", "tag": "b"}
    ]
  })";
  // "Auto" is accepted beside the native tag "auto", so names are compared with case. "Filtered"
  // finds "b" once although two outbounds carry that tag. "Gone" names only outbounds that cannot
  // be members, so nothing is left to write.
  const std::vector<Group> groups = {
      test::url_test(test::explicit_group("Auto", {"b", "a"})),
      test::explicit_group("Pick", {"a", "sel", "typeless"}),
      test::filter_group("Filtered", "B"),
      test::explicit_group("Gone", {"auto", "DIRECT"}),
  };
  const AppliedCustomGroups applied = inject_ok(kSingBox, source, groups);
  // Keys are sorted at every level, while arrays keep their order and native outbounds come before
  // the new ones. The interval 300 is written as the text "300s", but the tolerance stays the
  // number 50; the mihomo entry keeps both as numbers.
  EXPECT_EQ(applied.config,
            R"({"outbounds":[{"server":"h","tag":"a","type":"ss"},{"tag":"b","type":"ss"},)"
            R"({"outbounds":["a"],"tag":"sel","type":"selector"},)"
            R"({"outbounds":["a"],"tag":"auto","type":"urltest"},{"tag":"direct","type":"direct"},)"
            R"({"tag":"block","type":"block"},{"tag":"dns-out","type":"dns"},)"
            R"({"tag":"DIRECT","type":"ss"},{"tag":"","type":"ss"},{"tag":"typeless"},)"
            R"({"tag":"b","type":"ss"},)"
            R"({"interval":"300s","outbounds":["b","a"],"tag":"Auto","tolerance":50,)"
            R"("type":"urltest","url":"https://cp.example/generate_204"},)"
            R"({"outbounds":["a"],"tag":"Pick","type":"selector"},)"
            R"({"outbounds":["b"],"tag":"Filtered","type":"selector"}],)"
            R"("route":{"final":"a","rules":[{"outbound":"a"}]}})");
  // Reported in the order of the group list. Pick keeps "a" and is only reduced, whereas Gone lost
  // both members and was left out, hence true.
  EXPECT_EQ(applied.degraded,
            (std::vector<DegradedGroup>{{"id-Pick", "Pick", {"sel", "typeless"}, false},
                                        {"id-Gone", "Gone", {"auto", "DIRECT"}, true}}));
  EXPECT_EQ(applied.injected, (std::set<std::string>{"Auto", "Filtered", "Pick"}));
}

TEST(CustomGroupInjection, SingBoxWithoutRouteStaysWithout) {
  const AppliedCustomGroups applied =
      inject_ok(kSingBox, kSingBox.source, {test::explicit_group("Mine", {"a"})});
  EXPECT_EQ(applied.config, R"({"outbounds":[{"tag":"a","type":"ss"},{"tag":"b","type":"ss"},)"
                            R"({"outbounds":["a"],"tag":"Mine","type":"selector"}]})");
}

TEST(CustomGroupInjection, GroupsWithoutMembersAreReportedAndLeftOut) {
  for (const Engine& engine : kEngines) {
    // Only skipped groups: the text comes back as it was, not rewritten.
    const std::string source = engine.source + (engine.name == "mihomo" ? "# kept\n" : "  ");
    // The explicit group reports the name it could not find. The filter group has no names to
    // report, yet it is still listed as left out.
    const AppliedCustomGroups skipped = inject_ok(
        engine, source, {test::explicit_group("Lost", {"x"}), test::filter_group("None", "zz")});
    // The trailing comment or spaces would disappear in a rewrite, so equality shows that the
    // original text was returned.
    EXPECT_EQ(skipped.config, source) << engine.name;
    EXPECT_EQ(skipped.degraded, (std::vector<DegradedGroup>{{"id-Lost", "Lost", {"x"}, true},
                                                            {"id-None", "None", {}, true}}))
        << engine.name;
    EXPECT_TRUE(skipped.injected.empty());
  }
  // Skipping comes before the shape of "proxy-groups" is looked at.
  const std::string null_groups = kMihomo.source + "proxy-groups: null\n";
  // The same source is refused in FailuresInStepOrder, where the group has a member to write. Here
  // nothing is left to add, so the null list does no harm.
  EXPECT_EQ(inject_ok(kMihomo, null_groups, {test::explicit_group("Lost", {"x"})}).config,
            null_groups);
}

TEST(CustomGroupInjection, UnwritableDocumentFails) {
  // JSON has no infinity; writing it as null would change the configuration.
  const std::string source = "outbounds:\n  - {type: ss, tag: a, weight: .inf}\n";
  for (std::string_view lang : test::kLanguages) {
    store::set_message_language(lang);
    EXPECT_EQ(inject_error(kSingBox, source, {test::explicit_group("Mine", {"a"})}),
              lang == "en" ? "Group serialization failed" : "策略组编码失败");
  }
}

}  // namespace
}  // namespace korvalen::groups
