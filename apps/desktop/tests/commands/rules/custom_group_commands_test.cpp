// The custom-group editor's queries and save through the real dispatcher.

#include "rules_test_support.h"

#include "commands/rules/custom_group_commands.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;

// Builds a group the way the editor sends it. The defaults resolve against kNodesProfile: one
// explicit member, HK-01, in profile p1. A case therefore passes only what it wants to be wrong or
// different.
nlohmann::json group(const std::string& id, const std::string& name,
                     nlohmann::json members = {"HK-01"}, const std::string& profile = "p1") {
  return {{"id", id},          {"profile_id", profile}, {"name", name},
          {"kind", "select"},  {"membership", "explicit"}, {"members", std::move(members)},
          {"filter", ""},      {"url", ""},            {"interval", 0},
          {"tolerance", 0}};
}

// Builds the stored form of a group, to be put in the schema before the app starts. Membership
// follows from the filter alone: with "hk" it is Filter, with the default empty string it is
// Explicit.
store::Group stored_group(const std::string& id, const std::string& profile, const std::string& name,
                          std::vector<std::string> members = {"HK-01"}, std::string filter = "") {
  store::Group g;
  g.id = id;
  g.profile_id = profile;
  g.name = name;
  // The filter has to be tested here, before it is moved into the group below; a moved-from string
  // has no dependable content.
  g.membership = filter.empty() ? store::GroupMembership::Explicit : store::GroupMembership::Filter;
  g.members = std::move(members);
  g.filter = std::move(filter);
  return g;
}

class CustomGroupsTest : public testing::RulesCommandsTest {
 protected:
  // Folds the reply into one string, so that a table can compare success and refusal alike. A
  // refusal arrives as a JSON string and is parsed to drop its quotes and escapes; any other JSON
  // type would throw here.
  std::string save(const nlohmann::json& expected, const nlohmann::json& groups,
                   const std::string& context) {
    const CommandReply reply = call(
        dispatcher_, "custom_groups_set",
        nlohmann::json{{"expected", expected}, {"groups", groups}, {"sourceContext", context}}.dump());
    return reply.ok ? "ok" : nlohmann::json::parse(reply.json).get<std::string>();
  }
  // Returns the raw JSON on success and puts "failed: " before a refusal. The prefix keeps two
  // outcomes apart: a draft that was examined and carries its fault in the "error" field, and a
  // command that was refused outright.
  std::string preview(const nlohmann::json& draft, const std::string& context) {
    const CommandReply reply = call(dispatcher_, "preview_custom_group",
                                    nlohmann::json{{"draft", draft}, {"sourceContext", context}}.dump());
    return reply.ok ? reply.json : "failed: " + nlohmann::json::parse(reply.json).get<std::string>();
  }
};

TEST_F(CustomGroupsTest, TheViewListsSourcesCandidatesAndResolutions) {
  store::StoreSchema schema = testing::store_with_nodes_profile();
  store::Profile other;
  other.id = "p2";
  other.name = "Other";
  schema.profiles.push_back(other);
  // g1 names one node the profile has and one it lacks, so it resolves in part. g2 belongs to p2,
  // which is not the active profile.
  schema.custom_groups = {stored_group("g1", "p1", "Mine", {"HK-01", "XX"}),
                          stored_group("g2", "p2", "Elsewhere", {}, "hk")};
  build_app(schema);
  const auto view = get("custom_groups_get");
  EXPECT_EQ(view["sources"].dump(), R"([["p1","Local"],["p2","Other"]])");
  EXPECT_EQ(view["profile_id"], "p1");
  EXPECT_EQ(view["profile_name"], "Local");
  EXPECT_EQ(view["candidates"].dump(), R"(["HK-01","HK-02","JP-01"])");
  EXPECT_EQ(view["error"], nullptr);
  // The context must equal the digest of this very schema with safe mode off. Clients send it back
  // with a preview or save to show which source they were looking at.
  EXPECT_EQ(view["context"], source_context_digest(schema, false));
  EXPECT_EQ(view["context"].get<std::string>().size(), 64u);
  // Each resolution is a pair of group id and result. Of HK-01 and XX, the first lands in members
  // and the second in missing, which also sets the error; g2 gets empty lists, because its filter
  // is not applied to another profile's nodes.
  EXPECT_EQ(view["resolutions"].dump(),
            R"([["g1",{"members":["HK-01"],"missing":["XX"],"error":"1 node(s) in custom group \"Mine\" are missing from the current subscription"}],)"
            R"(["g2",{"members":[],"missing":[],"error":"Source is inactive or removed"}]])");
  // The view was parsed as ordered JSON, so this pins the order in which the keys are sent as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& item : view.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "groups", "profile_id", "profile_name",
                                            "candidates", "context", "error", "resolutions"}));

  // The store stays as it was and only the flag changes, so a different context can come from
  // nothing else.
  state().safe_mode = true;
  EXPECT_NE(get("custom_groups_get")["context"], view["context"]) << "safe mode is part of the source";
}

TEST_F(CustomGroupsTest, WithoutAnActiveProfileNothingResolvesAndPreviewsFail) {
  store::StoreSchema schema = store::default_store();
  // The group refers to p1, but no profile is active in this store, so it is reported like a group
  // of a removed profile.
  schema.custom_groups = {stored_group("g1", "p1", "Mine")};
  build_app(schema);
  const nlohmann::json view = get("custom_groups_get");
  EXPECT_EQ(view["profile_id"], nullptr);
  EXPECT_EQ(view["candidates"].dump(), "[]");
  EXPECT_EQ(view["error"], "Current profile cannot be parsed or is not a Clash inline proxy config");
  EXPECT_EQ(view["resolutions"][0][1]["error"], "Source is inactive or removed");
  // The context is the one just handed out, so it is not out of date. The preview is refused all
  // the same, since there is no active source to resolve the draft against.
  EXPECT_EQ(preview(group("g1", "Mine"), view["context"]), "failed: Source changed; please reload");
}

TEST_F(CustomGroupsTest, PreviewResolvesADraftAgainstTheCurrentSource) {
  store::StoreSchema schema = testing::store_with_nodes_profile();
  schema.engine.flag_emoji = false;  // the members shown are the rendered names
  build_app(schema);
  const std::string context = get("custom_groups_get")["context"];
  const struct {
    const char* name;
    nlohmann::json draft;
    std::string reply;
  } cases[] = {
      {"explicit", group("n", "Two", {"JP-01", "HK-01"}),
       R"({"members":["JP-01","HK-01"],"missing":[],"error":null})"},
      {"missing node", group("n", "Two", {"JP-01", "US-09"}),
       R"({"members":["JP-01"],"missing":["US-09"],"error":"1 node(s) in custom group \"Two\" are missing from the current subscription"})"},
      {"invalid name", group("n", "DIRECT"),
       R"({"members":[],"missing":[],"error":"Invalid or duplicate group identity/name"})"},
      {"named like a source group", group("n", "Proxy"),
       R"({"members":[],"missing":[],"error":"Custom group \"Proxy\" conflicts with a subscription group of the same name; rename the custom group and update again"})"},
      {"another profile", group("n", "Two", {"HK-01"}, "p2"), "failed: Source changed; please reload"},
  };
  // Faults of the draft itself, such as a missing node or a name already taken, come back in a
  // successful reply. A draft for another profile fails the command. Members keep the draft's
  // order: JP-01 before HK-01, although the profile lists them the other way round.
  for (const auto& c : cases) EXPECT_EQ(preview(c.draft, context), c.reply) << c.name;
  // The draft is a good one and the context has the right length of 64, so the mismatch with the
  // current source alone causes the refusal.
  EXPECT_EQ(preview(group("n", "Two"), std::string(64, '0')), "failed: Source changed; please reload");
  // A request without a draft is refused before there is anything to resolve.
  EXPECT_FALSE(call(dispatcher_, "preview_custom_group", R"({"sourceContext":"x"})").ok);
}

TEST_F(CustomGroupsTest, SaveRefusesStaleListsReferencedGroupsAndUnresolvedOnes) {
  store::StoreSchema schema = testing::store_with_nodes_profile();
  schema.custom_groups = {stored_group("g1", "p1", "Mine")};
  // An enabled user rule names the group by its name, not its id. That is why a rename is held
  // back below just like a removal.
  schema.user_rules = {{"u", store::UserRuleKind::Domain, "a.example", "Mine", true}};
  build_app(schema);
  const nlohmann::json view = get("custom_groups_get");
  const nlohmann::json stored = view["groups"];
  const std::string context = view["context"];
  // A list of one is spelled with json::array, because braces around a single JSON value may copy
  // that value instead of wrapping it. Two objects in braces, as in the next line, do become an
  // array.
  const nlohmann::json renamed = nlohmann::json::array({group("g1", "Renamed")});
  const nlohmann::json added = nlohmann::json{stored[0], group("g2", "New", {"JP-01"})};
  const struct {
    const char* name;
    nlohmann::json expected;
    nlohmann::json groups;
    std::string context;
    std::string reply;
  } cases[] = {
      {"stale list", nlohmann::json::array(), stored, context, "Source or groups changed; please reload"},
      {"stale context", stored, stored, std::string(64, 'a'), "Source or groups changed; please reload"},
      {"invalid list", stored, nlohmann::json::array({group("g1", " Mine")}), context, "Invalid or duplicate group identity/name"},
      {"renamed while a user rule names it", stored, renamed, context,
       "Group is still referenced by routing rules and cannot be removed or renamed"},
      {"removed", stored, nlohmann::json::array(), context,
       "Group is still referenced by routing rules and cannot be removed or renamed"},
      {"another profile's new group", stored, {stored[0], group("g2", "New", {"HK-01"}, "p9")},
       context, "Activate this group's source profile first"},
      {"unresolved", stored, {stored[0], group("g2", "New", {"US-09"})}, context,
       "1 node(s) in custom group \"New\" are missing from the current subscription"},
  };
  // The cases share one store and one context. This works only because every one of them is
  // refused: a save that went through would make the expected list of the later cases stale.
  for (const auto& c : cases) EXPECT_EQ(save(c.expected, c.groups, c.context), c.reply) << c.name;
  EXPECT_FALSE(saved());

  EXPECT_EQ(save(stored, added, context), "ok");
  EXPECT_EQ(live().custom_groups.size(), 2u);
  // The context is still good, as the last save of this test shows by using it again. What is
  // stale is the expected list, with one group against the two now stored.
  EXPECT_EQ(save(stored, stored, context), "Source or groups changed; please reload")
      << "the second editor's list is stale now";

  store::StoreSchema off = live();
  off.user_rules[0].enabled = false;
  // The changed copy is written straight into the locked store, without a command, so that the
  // rule's flag is the only thing that differs.
  state().store.lock()->handle.store = off;
  const nlohmann::json now = get("custom_groups_get")["groups"];
  // now[1] is the group added above, so this save drops g1, whose name the disabled rule still
  // carries.
  EXPECT_EQ(save(now, nlohmann::json::array({now[1]}), context), "ok") << "a disabled user rule does not hold the group";
  EXPECT_EQ(live().custom_groups.size(), 1u);
  EXPECT_EQ(live().custom_groups[0].name, "New");
}

TEST_F(CustomGroupsTest, AGroupTheSourceNamesCannotBeRemoved) {
  // The rules are the last section of kNodesProfile, so the line appended below becomes one more
  // rule, after MATCH. Being named there is enough to hold the group, even though no traffic gets
  // past MATCH.
  store::StoreSchema schema = testing::store_with_nodes_profile();
  schema.custom_groups = {stored_group("g1", "p1", "Mine")};
  // The profile's own rule names the custom group (a blank after the comma included).
  schema.profiles[0].content += "  - DOMAIN,x.example, Mine\n";
  build_app(schema);
  const nlohmann::json view = get("custom_groups_get");
  EXPECT_EQ(save(view["groups"], nlohmann::json::array(), view["context"]),
            "Source configuration still references this group and cannot remove or rename it");
  store::set_message_language("zh");
  // The same request can be sent again because the first refusal changed neither the groups nor
  // the context. Only the language of the text differs.
  EXPECT_EQ(save(view["groups"], nlohmann::json::array(), view["context"]),
            "来源配置可能仍引用此组，不能删除或重命名");
}

}  // namespace
}  // namespace korvalen::desktop
