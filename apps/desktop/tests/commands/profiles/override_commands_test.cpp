// The override commands with the core stopped: templates, exact refusals, which road each
// change takes (a configuration change only when the active profile is concerned) and what an
// exit in preparation refuses.

#include <gtest/gtest.h>

#include "../../support/recording_shell.h"
#include "../../support/shell_test_support.h"
#include "commands/profiles/profile_commands.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Drives the override commands by name and JSON arguments through a dispatcher, over a store
// seeded with two nearly empty profiles and saved into a temporary directory. The tests read the
// reply, the live store and config_revision, which stands still for changes that are only saved
// and rises by one for a change that concerns the active profile. Calls within a test build on the
// state left by the calls before them, so their order matters. The exit refusals are reached by
// setting exit_state directly.
constexpr const char* kExitText = "Application is preparing to exit; retry after canceling exit";

class OverrideCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    app_->manage(shell_.channel());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    // The order fixes the indexes used later: profiles[0] is the active one and profiles[1] the
    // one whose changes must not touch the configuration.
    for (const char* id : {"active", "other"}) {
      store::Profile profile;
      profile.id = id;
      profile.content = "proxies: []\n";
      parts.store.handle.store.profiles.push_back(profile);
    }
    parts.store.handle.store.active_profile = "active";
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_profile_commands(dispatcher_);
  }
  // The language is set through a free function and not held by the fixture, so it is put back
  // here for tests that switch it and for those that follow.
  void TearDown() override { store::set_message_language(""); }

  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    return testing::call(dispatcher_, name, args.dump());
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    const CommandReply reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args.dump() << ": " << reply.json;
    return Json::parse(reply.json);
  }
  std::string refused(const std::string& name, const Json& args) {
    const CommandReply reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name << " " << args.dump();
    return Json::parse(reply.json).get<std::string>();
  }
  AppState& state() { return *app_->state<AppState>(); }
  // Returns a copy taken under the lock, which ends with the statement; a test can compare it at
  // leisure, but edits to it never reach the application.
  store::StoreSchema live() { return state().store.lock()->handle.store; }
  std::uint64_t revision() { return state().config_revision.load(); }

  testing::TempDir dir_;
  testing::RecordingShell shell_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  // Built from the object app_ points to, so it has to stay declared after app_: members are
  // initialised in declaration order.
  CommandDispatcher dispatcher_{*app_};
};

TEST_F(OverrideCommandsTest, CreationFromTemplates) {
  EXPECT_EQ(ok("list_overrides"), Json::array());
  const Json merge = ok("create_override", {{"name", ""}, {"kind", "merge"}});
  // Bytes, not characters: the first line takes 36, since its eight Chinese characters and the
  // full-width colon are three bytes each in UTF-8, and the second line takes 19.
  EXPECT_EQ(merge["content"].get<std::string>().size(), 55u);
  EXPECT_EQ(merge["content"], "# merge 补丁示例：覆盖端口\n# mixed-port: 7897\n");
  EXPECT_EQ(merge["enabled"], true);
  EXPECT_FALSE(merge.contains("last_error"));
  const Json script = ok("create_override", {{"name", ""}, {"kind", "script"}});
  EXPECT_EQ(script["content"].get<std::string>().size(), 72u);
  EXPECT_NE(script["id"], merge["id"]);
  // In a version 4 UUID written as hex digits without hyphens, index 12 holds the version digit.
  EXPECT_EQ(script["id"].get<std::string>()[12], '4');
  // The kind is matched by exact case, and an empty one is refused like any unknown word, leaving
  // nothing after the colon.
  for (const char* kind : {"Merge", ""}) {
    EXPECT_EQ(refused("create_override", {{"name", "x"}, {"kind", kind}}),
              std::string("unknown kind: ") + kind);
  }
  const Json listed = ok("list_overrides");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], script);
  EXPECT_TRUE(live().profiles[0].override_ids.empty());
  EXPECT_EQ(revision(), 0u) << "creation is a store-only change";
}

TEST_F(OverrideCommandsTest, RefusalsAndRoads) {
  const std::string id = ok("create_override", {{"name", "o"}, {"kind", "merge"}})["id"];
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  // The last case passes a real override id, so its refusal can only come from the profile.
  const std::vector<Case> cases = {
      {"update_override", {{"id", "nope"}, {"name", "x"}}, "override not found"},
      {"set_override_enabled", {{"id", "nope"}, {"enabled", false}}, "override not found"},
      {"toggle_override_binding",
       {{"profileId", "nope"}, {"overrideId", id}, {"enabled", true}},
       "profile not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.command, c.args), c.text) << c.args.dump();
  EXPECT_EQ(revision(), 0u);

  // Not concerning the active profile: saved without a configuration change.
  ok("toggle_override_binding", {{"profileId", "other"}, {"overrideId", id}, {"enabled", true}});
  // Repeating the same binding succeeds and must not add the id a second time.
  ok("toggle_override_binding", {{"profileId", "other"}, {"overrideId", id}, {"enabled", true}});
  ok("set_override_enabled", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(live().profiles[1].override_ids, std::vector<std::string>{id}) << "bound once";

  // Binding to the active profile and editing its content run the change.
  ok("toggle_override_binding", {{"profileId", "active"}, {"overrideId", id}, {"enabled", true}});
  // The override is still disabled at this point: being bound to the active profile is enough to
  // run the change, whether or not it is enabled.
  EXPECT_EQ(revision(), 1u);
  // A null name is accepted beside new content; the content is what raises the revision from 1 to
  // 2.
  ok("update_override", {{"id", id}, {"content", "mode: global\n"}, {"name", nullptr}});
  EXPECT_EQ(revision(), 2u);
  ok("update_override", {{"id", id}, {"name", "renamed"}});
  EXPECT_EQ(revision(), 2u) << "a rename only saves";
  EXPECT_EQ(live().overrides[0].content, "mode: global\n");
  EXPECT_EQ(live().overrides[0].name, "renamed");

  // While an exit is prepared, the calls that would change the active configuration are refused; a
  // rename and an unbinding from the other profile only save, so they still pass.
  state().exit_state = ExitState::Preparing;
  EXPECT_EQ(refused("set_override_enabled", {{"id", id}, {"enabled", true}}), kExitText);
  EXPECT_EQ(refused("update_override", {{"id", id}, {"content", "x: 1\n"}}), kExitText);
  EXPECT_EQ(refused("remove_override", {{"id", id}}), kExitText);
  EXPECT_EQ(refused("apply_overrides", Json::object()), kExitText);
  ok("update_override", {{"id", id}, {"name", "during exit"}});
  ok("toggle_override_binding", {{"profileId", "other"}, {"overrideId", id}, {"enabled", false}});
  state().exit_state = ExitState::Idle;

  // Removal also has to drop the id from the active profile, which is still bound; the other
  // profile was unbound just above.
  ok("remove_override", {{"id", id}});
  EXPECT_TRUE(live().overrides.empty());
  for (const store::Profile& profile : live().profiles) EXPECT_TRUE(profile.override_ids.empty());
  EXPECT_EQ(live(), store::parse_store(testing::read_text(dir_.path() / "store.json")).value());
}

TEST_F(OverrideCommandsTest, ApplyLeavesSafeModeAndValidationRecordsEachOutcome) {
  state().safe_mode = true;
  EXPECT_EQ(ok("apply_overrides"), nullptr);
  EXPECT_FALSE(state().safe_mode.load());

  EXPECT_EQ(ok("validate_overrides"), nullptr) << "nothing enabled";
  const std::string bad = ok("create_override", {{"name", "bad"}, {"kind", "merge"}})["id"];
  const std::string good = ok("create_override", {{"name", "good"}, {"kind", "merge"}})["id"];
  // Created enabled like the others and switched off below, so validation must skip it.
  const std::string off = ok("create_override", {{"name", "off"}, {"kind", "merge"}})["id"];
  ok("update_override", {{"id", bad}, {"content", "- not a mapping\n"}});
  ok("set_override_enabled", {{"id", off}, {"enabled", false}});
  {
    // The guard lives only in this block, so the store is unlocked again before the next command
    // needs it.
    auto store = state().store.lock();
    store->handle.store.overrides[1].last_error = "stale";
    store->handle.store.overrides[2].last_error = "kept";
  }
  // The sequence in "bad" is the single failure: "good" keeps its template, which holds nothing
  // but YAML comments, and "off" is not counted.
  EXPECT_EQ(refused("validate_overrides", Json::object()), "1 override(s) failed validation");
  store::set_message_language("zh");
  EXPECT_EQ(refused("validate_overrides", Json::object()), "1 个覆写校验失败");
  const Json listed = ok("list_overrides");
  EXPECT_EQ(listed[0]["last_error"], "merge 覆写顶层必须是 YAML 键值映射");
  // A pass erases the earlier error, while the disabled override keeps the one it had.
  EXPECT_FALSE(listed[1].contains("last_error"));
  EXPECT_EQ(listed[2]["last_error"], "kept");
}

}  // namespace
}  // namespace korvalen::desktop
