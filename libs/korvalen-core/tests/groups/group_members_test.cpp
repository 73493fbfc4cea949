/*
 * Checks how a custom group is turned into a list of node names, from single rules up to the whole
 * resolution. The first tests cover selection by filter or by explicit list, then name conflicts
 * and the recognition of policy proxies. The last test runs full resolution on a parsed document,
 * where those rules meet and the order in which they apply decides which error is reported.
 * Messages depend on the language set beforehand, so the tests that compare them set it first.
 */
#include "korvalen/groups/group_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "custom_group_fixtures.h"

namespace korvalen::groups {
namespace {

using store::Group;
using test::Texts;

using Names = std::vector<std::string>;

TEST(NodesMatchingFilter, SubstringOfTheLowerCaseName) {
  // "Hong Kong" is a near miss: it does not contain "hk" in any case. "ÄRZTE 1" is there because
  // lowering only ASCII letters would not match it with the filter "Ärzte".
  const Names nodes = {"HK-01", "Hong Kong hk2", "Hong Kong", "ÄRZTE 1", "x hk"};
  struct Case {
    std::string filter;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"hk", {"HK-01", "Hong Kong hk2", "x hk"}},
      {"HK", {"HK-01", "Hong Kong hk2", "x hk"}},
      // Untrimmed: a leading space matches only names holding that space.
      {" hk", {"Hong Kong hk2", "x hk"}},
      {"Ärzte", {"ÄRZTE 1"}},
      {"kong", {"Hong Kong hk2", "Hong Kong"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    // Matches come back in the order of the node list, which the expected lists rely on.
    EXPECT_EQ(select_group_members(nodes, test::filter_group("F", c.filter)).members, c.expected)
        << c.filter;
  }
}

TEST(SelectGroupMembers, ExplicitKeepsTheUsersOrder) {
  const Names nodes = {"a", "b", "c"};
  // Both result lists follow the group's order, not the order of the nodes: c, x, a, y splits into
  // members c, a and missing x, y.
  const GroupMembers selected =
      select_group_members(nodes, test::explicit_group("G", {"c", "x", "a", "y"}));
  EXPECT_EQ(selected, (GroupMembers{{"c", "a"}, {"x", "y"}}));
  // Exact bytes: case differs, so it is missing.
  EXPECT_EQ(select_group_members(nodes, test::explicit_group("G", {"A"})),
            (GroupMembers{{}, {"A"}}));
}

TEST(FindGroupNameConflict, GroupsBeforeNodes) {
  const Texts group_clash{
      "Custom group \"X\" conflicts with a subscription group of the same name; rename the "
      "custom group and update again",
      "自定义组「X」与订阅分组重名，请修改自定义组名称后重新更新"};
  const Texts node_clash{
      "Custom group \"X\" conflicts with a subscription node of the same name; rename the custom "
      "group and update again",
      "自定义组「X」与订阅节点重名，请修改自定义组名称后重新更新"};
  // A null message means that no conflict is expected.
  struct Case {
    std::string source;
    const Texts* message;
  };
  // When a group and a node both carry the name, the group is reported. "x" and "X " do not clash
  // with "X", so neither case nor spaces are evened out. In the last row "X" is a mapping key and
  // a bare text, not the name of an entry, and does not count.
  const std::vector<Case> cases = {
      {"proxies: [{name: a}]\nproxy-groups: [{name: X, type: select}]\n", &group_clash},
      {"proxies: [{name: X, type: ss}]\n", &node_clash},
      {"proxies: [{name: X, type: direct}]\n", &node_clash},
      {"proxies: [{name: X}]\nproxy-groups: [{name: X}]\n", &group_clash},
      {"proxies: [{name: x}]\nproxy-groups: [{name: 'X '}]\n", nullptr},
      {"proxy-groups: {X: 1}\nproxies: [X]\n", nullptr},
  };
  for (std::string_view lang : test::kLanguages) {
    store::set_message_language(lang);
    for (const Case& c : cases) {
      const std::optional<std::string> conflict =
          find_group_name_conflict(test::document(c.source), "X");
      if (c.message == nullptr) {
        EXPECT_FALSE(conflict) << c.source;
      } else {
        // Compared as an optional, so a missing conflict is a plain mismatch and nothing empty is
        // read.
        EXPECT_EQ(conflict, c.message->in(lang)) << lang << ": " << c.source;
      }
    }
  }
}

TEST(IsBuiltinProxy, NamedProxyOfAPolicyType) {
  // The type is matched exactly: "REJECT" and a missing type do not count, and neither does an
  // unknown name.
  const auto doc = test::document(
      "proxies:\n"
      "  - {name: r, type: reject}\n"
      "  - {name: s, type: ss}\n"
      "  - {name: u, type: REJECT}\n"
      "  - {name: n}\n");
  EXPECT_TRUE(is_builtin_proxy(doc, "r"));
  EXPECT_FALSE(is_builtin_proxy(doc, "s"));
  EXPECT_FALSE(is_builtin_proxy(doc, "u"));
  EXPECT_FALSE(is_builtin_proxy(doc, "n"));
  EXPECT_FALSE(is_builtin_proxy(doc, "absent"));
  // With "proxies" as a mapping there is no list to search, so the answer is false even though the
  // key and type would fit.
  EXPECT_FALSE(is_builtin_proxy(test::document("proxies: {r: {type: reject}}\n"), "r"));
}

// Offers each kind of name a member can hit: usable nodes, a reject proxy that is listed but not
// selectable, and a proxy group.
constexpr std::string_view kSource =
    "proxies:\n"
    "  - {name: HK-01, type: ss}\n"
    "  - {name: Hong Kong hk2, type: ss}\n"
    "  - {name: JP 1, type: ss}\n"
    "  - {name: blocker, type: reject}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK-01]}\n";

TEST(ResolveCustomGroupMembers, ExplainsEveryShortfall) {
  // Without a Chinese text the row is checked in English only; it does not mean that the message
  // is the same in both languages.
  struct Case {
    std::string label;
    std::string source;
    Group group;
    GroupResolution expected;  // `error` holds the English text
    std::optional<std::string> chinese;
  };
  const std::string src(kSource);
  // One unsupported member decides the message even beside an absent one: with "gone" and "DIRECT"
  // the count of missing nodes is not given, though both names are still listed and "JP 1" stays a
  // member. A name conflict goes further and returns no members at all, although the filter "hk"
  // on the group "Proxy" would match two nodes. A group naming itself counts as nested, not as
  // absent.
  const std::vector<Case> cases = {
      {"filter", src, test::filter_group("Mine", "hk"), {{"HK-01", "Hong Kong hk2"}, {}, {}}, {}},
      {"filter without match",
       src,
       test::filter_group("Mine", "us"),
       {{}, {}, "Custom group \"Mine\" matched no available nodes with the current filter"},
       "自定义组「Mine」按当前过滤条件未匹配到可用节点"},
      {"explicit",
       src,
       test::explicit_group("Mine", {"JP 1", "HK-01"}),
       {{"JP 1", "HK-01"}, {}, {}},
       {}},
      {"explicit without members",
       src,
       test::explicit_group("Mine", {}),
       {{}, {}, "Custom group \"Mine\" has no candidate nodes"},
       "自定义组「Mine」解析后没有候选节点"},
      {"two simply absent",
       src,
       test::explicit_group("Mine", {"gone 1", "JP 1", "gone 2"}),
       {{"JP 1"},
        {"gone 1", "gone 2"},
        "2 node(s) in custom group \"Mine\" are missing from the current subscription"},
       "自定义组「Mine」有 2 个节点已不在当前订阅中"},
      {"DIRECT",
       src,
       test::explicit_group("Mine", {"JP 1", "gone", "DIRECT"}),
       {{"JP 1"},
        {"gone", "DIRECT"},
        "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not "
        "supported)"},
       "自定义组「Mine」包含不支持的成员（不支持嵌套组或 DIRECT 候选）"},
      {"a proxy group",
       src,
       test::explicit_group("Mine", {"Proxy"}),
       {{},
        {"Proxy"},
        "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not "
        "supported)"},
       {}},
      {"itself",
       src,
       test::explicit_group("Mine", {"HK-01", "Mine"}),
       {{"HK-01"},
        {"Mine"},
        "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not "
        "supported)"},
       {}},
      {"a reject proxy",
       src,
       test::explicit_group("Mine", {"blocker"}),
       {{},
        {"blocker"},
        "Custom group \"Mine\" contains unsupported members (nested groups and DIRECT are not "
        "supported)"},
       {}},
      {"named like a proxy group",
       src,
       test::filter_group("Proxy", "hk"),
       {{},
        {},
        "Custom group \"Proxy\" conflicts with a subscription group of the same name; rename "
        "the custom group and update again"},
       {}},
      {"named like a node",
       src,
       test::explicit_group("JP 1", {"HK-01"}),
       {{},
        {},
        "Custom group \"JP 1\" conflicts with a subscription node of the same name; rename the "
        "custom group and update again"},
       {}},
      {"sing-box document",
       R"({"outbounds":[{"type":"ss","tag":"HK-01"}]})",
       test::explicit_group("Mine", {"HK-01"}),
       {{}, {}, "Only Clash-format inline proxies are supported"},
       "首版仅支持 Clash 格式内联节点"},
      {"node list failure",
       "proxies: [{name: a}, {name: a}]\n",
       test::explicit_group("Mine", {"a"}),
       {{}, {}, "Duplicate node names"},
       {}},
  };
  for (const Case& c : cases) {
    // Set again for each row, because the row before may have left the language at Chinese.
    store::set_message_language("en");
    EXPECT_EQ(resolve_custom_group_members(test::document(c.source), c.group), c.expected)
        << c.label;
    if (!c.chinese) continue;
    store::set_message_language("zh");
    // Only the error text may change with the language, so members and missing names are taken
    // over from the English expectation.
    GroupResolution chinese = c.expected;
    chinese.error = c.chinese;
    EXPECT_EQ(resolve_custom_group_members(test::document(c.source), c.group), chinese) << c.label;
  }
}

}  // namespace
}  // namespace korvalen::groups
