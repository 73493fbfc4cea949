/*
 * Covers the step that puts a profile's custom groups into a subscription text and then adds
 * flags. The order matters: groups list members by their source names, so they are injected before
 * enrichment renames the nodes, and a name clash can appear that the source did not have. apply_ok
 * and apply_error run the whole step for profile "p1", while the last two tests call
 * check_custom_group_name_clashes directly. Results carry the new text and a list of groups that
 * lost members or were left out.
 */
#include "korvalen/import/groups_and_flags.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../groups/custom_group_fixtures.h"
#include "korvalen/store/message_language.h"

namespace korvalen::import {
namespace {

using groups::DegradedGroup;
using render::RenderError;
using store::Group;

namespace fixtures = groups::test;

constexpr std::string_view kFlaggedHK = "🇭🇰|HK 01";

// The comment and the flow-style entries disappear when the text is written out again, so a test
// can tell an untouched result from a rewritten one. Server 7 matches no region and keeps its
// name.
const std::string kClash =
    "# my profile\n"
    "proxies:\n"
    "  - {name: HK 01, type: ss}\n"
    "  - {name: Server 7, type: ss}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01, Server 7]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

const std::string kSingBox =
    R"({"outbounds": [{"type": "ss", "tag": "HK 01"}, {"type": "direct", "tag": "direct"}]})";

// Enrichment is on unless a test turns it off; settings not named here keep their defaults.
store::StoreSchema store_with(std::vector<Group> groups, bool flag_emoji = true) {
  store::StoreSchema store;
  store.custom_groups = std::move(groups);
  store.engine.flag_emoji = flag_emoji;
  return store;
}

// The profile is fixed to "p1", so a group made for "p2" has no effect. A failure is reported here
// and an empty result returned, which lets the caller finish its checks.
GroupsAndFlags apply_ok(const std::string& source, const store::StoreSchema& store,
                        bool native = false) {
  auto result = apply_groups_and_flags(source, "p1", store, native);
  EXPECT_TRUE(result) << render::render_error_message(result.error());
  return result ? std::move(*result) : GroupsAndFlags{};
}

RenderError apply_error(const std::string& source, const store::StoreSchema& store,
                        bool native = false) {
  auto result = apply_groups_and_flags(source, "p1", store, native);
  EXPECT_FALSE(result) << "accepted:\n" << source;
  // An unexpected success has no error to read, so an empty message stands in for it; the test has
  // already been marked as failed above.
  return result ? RenderError::message("") : result.error();
}

std::string clash_after_flags(std::string_view lang, std::string_view name) {
  return lang == "en" ? "Custom group \"" + std::string(name) +
                            "\" conflicts with a subscription node or group after flag "
                            "enrichment; rename the custom group and update"
                      : "旗帜补全后自定义组「" + std::string(name) +
                            "」与订阅节点或分组重名，请修改自定义组名称后重新更新";
}

TEST(ApplyGroupsAndFlags, UntouchedWithoutGroupsOrEnrichment) {
  // Belongs to another profile, so for "p1" the store holds no groups.
  const std::vector<Group> elsewhere = {fixtures::explicit_group("G", {"HK 01"}, "p2")};
  struct Case {
    std::string label;
    std::string source;
    bool flag_emoji;
    bool native;
  };
  const std::vector<Case> cases = {
      {"enrichment off", kClash, false, false},
      {"native sing-box", kSingBox, true, true},
      {"unreadable, enrichment off", "proxies: [\n", false, false},
  };
  // The result must equal the source byte for byte. That the unreadable text passes shows that
  // nothing tries to parse it when there is no work to do.
  for (const Case& c : cases) {
    const GroupsAndFlags result = apply_ok(c.source, store_with(elsewhere, c.flag_emoji), c.native);
    EXPECT_EQ(result.config, c.source) << c.label;
    EXPECT_TRUE(result.degraded.empty()) << c.label;
  }
}

TEST(ApplyGroupsAndFlags, EnrichmentRewritesClashText) {
  const GroupsAndFlags result = apply_ok(kClash, store_with({}));
  EXPECT_EQ(result.config,
            "proxies:\n"
            "  - name: 🇭🇰|HK 01\n"
            "    type: ss\n"
            "  - name: Server 7\n"
            "    type: ss\n"
            "proxy-groups:\n"
            "  - name: Proxy\n"
            "    type: select\n"
            "    proxies:\n"
            "      - 🇭🇰|HK 01\n"
            "      - Server 7\n"
            "rules:\n"
            "  - MATCH,Proxy\n");
}

TEST(ApplyGroupsAndFlags, InjectsThenEnrichesTheInjectedMembersToo) {
  const GroupsAndFlags result =
      apply_ok(kClash, store_with({fixtures::explicit_group("Mine", {"HK 01", "gone"})}));
  auto read = yaml::read_yaml_sorted(result.config);
  ASSERT_TRUE(read) << read.error().to_string();
  // Index 1 shows that the custom group goes after the subscription's own. The missing member is
  // dropped and the remaining one has its new name.
  EXPECT_EQ((*read)["proxy-groups"][1],
            (nlohmann::json{{"name", "Mine"}, {"type", "select"}, {"proxies", {kFlaggedHK}}}));
  // Lost members are reported as the group lists them. The final false means the group was still
  // written with what was left; it is true for a group that was skipped, as in the clash test
  // below.
  EXPECT_EQ(result.degraded, (std::vector<DegradedGroup>{{"id-Mine", "Mine", {"gone"}, false}}));
}

TEST(ApplyGroupsAndFlags, NativeSingBoxGetsOutboundsAndNoFlags) {
  // Enrichment is on in this store, yet the native text gets no flags. The outbound "direct"
  // exists but is no server, so it counts as a lost member just as an absent name would.
  const GroupsAndFlags result =
      apply_ok(kSingBox, store_with({fixtures::explicit_group("Mine", {"HK 01", "direct"})}), true);
  EXPECT_EQ(result.config,
            R"({"outbounds":[{"tag":"HK 01","type":"ss"},{"tag":"direct","type":"direct"},)"
            R"({"outbounds":["HK 01"],"tag":"Mine","type":"selector"}]})");
  EXPECT_EQ(result.degraded, (std::vector<DegradedGroup>{{"id-Mine", "Mine", {"direct"}, false}}));
}

// No name in the source equals the group's name until "HK 01" is given its flag. The filter group
// matches no node and is not injected, but its name is refused all the same.
TEST(ApplyGroupsAndFlags, CustomGroupClashingAfterEnrichment) {
  const Group explicit_flagged = fixtures::explicit_group(std::string(kFlaggedHK), {"HK 01"});
  const Group filter_flagged = fixtures::filter_group(std::string(kFlaggedHK), "nothing");
  for (std::string_view lang : fixtures::kLanguages) {
    store::set_message_language(lang);
    for (const Group& group : {explicit_flagged, filter_flagged}) {
      const RenderError error = apply_error(kClash, store_with({group}));
      EXPECT_EQ(error.kind(), RenderError::Kind::Message);
      EXPECT_EQ(render::render_error_message(error), clash_after_flags(lang, kFlaggedHK)) << lang;
    }
  }
  // Without enrichment the node keeps its name: the injected group is the only one so named,
  // and the skipped one is not there at all.
  EXPECT_EQ(apply_ok(kClash, store_with({explicit_flagged}, false)).degraded.size(), 0u);
  EXPECT_EQ(apply_ok(kClash, store_with({filter_flagged}, false)).degraded,
            (std::vector<DegradedGroup>{
                {"id-" + std::string(kFlaggedHK), std::string(kFlaggedHK), {}, true}}));
}

// Two stages can fail and each keeps its own error kind. A group named Proxy is stopped at
// injection, with different wording from the clash after flags. With no groups in the store, the
// unreadable text fails in enrichment.
TEST(ApplyGroupsAndFlags, FailuresKeepTheirVariant) {
  for (std::string_view lang : fixtures::kLanguages) {
    store::set_message_language(lang);
    // The custom-group step's own message travels unchanged.
    const RenderError group_clash =
        apply_error(kClash, store_with({fixtures::explicit_group("Proxy", {"HK 01"})}));
    EXPECT_EQ(group_clash.kind(), RenderError::Kind::Message);
    EXPECT_EQ(render::render_error_message(group_clash),
              lang == "en" ? "Custom group \"Proxy\" conflicts with a subscription group of the "
                             "same name; rename the custom group and update again"
                           : "自定义组「Proxy」与订阅分组重名，请修改自定义组名称后重新更新");
  }
  // The reader's text, whatever the message language.
  const RenderError unreadable = apply_error("proxies: [\n", store_with({}));
  EXPECT_EQ(unreadable.kind(), RenderError::Kind::InvalidYaml);
  // The expected text comes from reading the same input, so the test does not depend on the
  // reader's wording.
  EXPECT_EQ(render::render_error_message(unreadable),
            "invalid yaml: " + yaml::read_yaml("proxies: [\n").error().to_string());
}

TEST(CheckCustomGroupNameClashes, CountsNamesOfTheResultingText) {
  // The second X belongs to "p2" and must not affect the check for "p1".
  const std::vector<Group> groups = {fixtures::explicit_group("X", {"a"}),
                                     fixtures::explicit_group("X", {"a"}, "p2")};
  struct Case {
    std::string label;
    std::string text;
    std::set<std::string> injected;
    bool clashes;
  };
  // A group's name may occur once if it was injected and not at all otherwise. One node X plus the
  // injected group X makes two, a clash; a single X with nothing injected is one too many as well.
  // Names count when they are strings inside a sequence of maps, so [X], a bare X and a map of
  // groups add nothing.
  const std::vector<Case> cases = {
      {"injected once", "proxies: [{name: a}]\nproxy-groups: [{name: X}]\n", {"X"}, false},
      {"injected and a node", "proxies: [{name: X}]\nproxy-groups: [{name: X}]\n", {"X"}, true},
      {"not injected, present", "proxies: [{name: a}]\nproxy-groups: [{name: X}]\n", {}, true},
      {"not injected, absent", "proxies: [{name: a}]\n", {}, false},
      {"JSON text", R"({"proxies":[{"name":"X"}],"proxy-groups":[{"name":"X"}]})", {"X"}, true},
      {"sing-box tags",
       R"({"outbounds":[{"tag":"X"},{"tag":"X","type":"selector"}]})",
       {"X"},
       true},
      {"sing-box once", R"({"outbounds":[{"tag":"X"}]})", {"X"}, false},
      // With "proxies" present, "outbounds" is not looked at.
      {"proxies win", R"({"proxies":[],"outbounds":[{"tag":"X"},{"tag":"X"}]})", {}, false},
      {"names of other kinds", "proxies: [{name: [X]}, X]\nproxy-groups: {X: 1}\n", {}, false},
  };
  store::set_message_language("en");
  for (const Case& c : cases) {
    auto checked = check_custom_group_name_clashes(c.text, "p1", groups, c.injected);
    EXPECT_EQ(!checked, c.clashes) << c.label;
    if (!checked) {
      EXPECT_EQ(render::render_error_message(checked.error()), clash_after_flags("en", "X"));
    }
  }
}

TEST(CheckCustomGroupNameClashes, UnreadableTextOnlyMattersWithGroups) {
  const std::vector<Group> groups = {fixtures::explicit_group("X", {"a"})};
  // Profile "p9" has no groups, so the broken text is accepted; for "p1" the names have to be
  // counted, and the same text is an error.
  EXPECT_TRUE(check_custom_group_name_clashes("proxies: [\n", "p9", groups, {}));
  for (std::string_view lang : fixtures::kLanguages) {
    store::set_message_language(lang);
    auto checked = check_custom_group_name_clashes("proxies: [\n", "p1", groups, {});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), RenderError::Kind::Message);
    EXPECT_EQ(render::render_error_message(checked.error()),
              lang == "en" ? "Invalid rendered source" : "渲染后配置无效");
  }
}

}  // namespace
}  // namespace korvalen::import
