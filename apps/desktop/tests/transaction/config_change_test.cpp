// The configuration change's contract as commands rely on it, with the core stopped.

#include "transaction/config_change.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "../support/shell_test_support.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"

namespace korvalen::desktop {
namespace {

// Runs a configuration change on an AppState that has a store but no engine manager, so that
// refusal, commit, save and the bookkeeping around them can be checked without a process. A change
// first runs its candidate mutation on a copy of the store, then commits to the live store and
// writes store.json; the tests compare the two, the revision count and the change flag afterwards.
// Two further tests need no fixture: they go through tables for the choice of apply mode and for
// the decision to check the outbound again.
class ConfigChangeTest : public ::testing::Test {
 protected:
  // Only the path of store.json is set and nothing is written, so the existence of the file tells
  // a test whether a save took place.
  void SetUp() override {
    store::set_message_language("en");
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }
  void TearDown() override { store::set_message_language(""); }

  AppState& state() { return *app_->state<AppState>(); }
  // The two mutations are passed separately so that a test can let the candidate pass and the
  // commit refuse.
  Result<void, std::string> change(const ConfigMutation& candidate, const ConfigMutation& commit) {
    return run_config_change(*app_, state(), ConfigChange{candidate, commit});
  }

  // Declared before app_, so it is destroyed after it: the folder outlives the state that holds
  // paths into it.
  testing::TempDir dir_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

// 7000 differs from the default 7897, so a change that reached the store can be told from one that
// did not.
Result<void, std::string> set_port(store::StoreSchema& store) {
  store.engine.mixed_port = 7000;
  return {};
}

// The cache is seeded with revision 4, so an emptying would show twice: in the cleared group and
// in a higher count.
TEST_F(ConfigChangeTest, AStoppedCoreIsLeftAloneAndTheCommitMutationIsSaved) {
  *state().tray_node_context.lock() = TrayNodeContext{"Proxy", true, 4};
  ASSERT_TRUE(change(set_port, set_port));
  EXPECT_EQ(state().store.lock()->handle.store.engine.mixed_port, 7000);
  {
    const auto cache = state().tray_node_context.lock();
    EXPECT_EQ(cache->group, "Proxy") << "the tray's proxy cache stays while no core runs";
    EXPECT_TRUE(cache->filled);
    EXPECT_EQ(cache->revision, 4u);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "store.json"));
  EXPECT_EQ(state().config_revision.load(), 1u);
  EXPECT_FALSE(state().change_in_progress.load());
}

// Three refused changes have started and are counted: the candidate's refusal (1), the TUN switch
// (2) and the commit's refusal (3). The fourth is turned away because of the exit state and leaves
// the count at 3.
TEST_F(ConfigChangeTest, RefusalsChangeNothingAndCountTheRevisionOnlyOnceStarted) {
  const ConfigMutation refuse = [](store::StoreSchema&) -> Result<void, std::string> {
    return unexpected(std::string("refused by the command"));
  };
  // The mutation itself succeeds; it is the change that refuses a candidate with another TUN
  // setting.
  const ConfigMutation flip_tun = [](store::StoreSchema& store) -> Result<void, std::string> {
    store.engine.tun_enable = true;
    return {};
  };
  // A candidate's refusal reaches the caller word for word, while a refusal at commit, further
  // down, carries the "Switch failed" prefix.
  EXPECT_EQ(change(refuse, set_port).error(), "refused by the command");
  EXPECT_EQ(change(flip_tun, flip_tun).error(),
            "TUN switch does not use configuration transactions");
  EXPECT_EQ(change(set_port, refuse).error(),
            "Switch failed; restored previous state: refused by the command")
      << "the commit's own refusal";
  EXPECT_EQ(state().config_revision.load(), 3u);
  state().exit_state = ExitState::Preparing;
  EXPECT_EQ(change(set_port, set_port).error(),
            "Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(state().config_revision.load(), 3u) << "an exit refusal comes before the count";
  // In the third change set_port had succeeded on the candidate, yet the live port is still 7897:
  // a candidate is never visible before its commit.
  EXPECT_EQ(state().store.lock()->handle.store.engine.mixed_port, 7897);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "store.json"));
  EXPECT_FALSE(state().change_in_progress.load());
}

// The first change puts port 7000 in the file; each faulted attempt at 7100 must leave 7000 both
// there and in memory.
TEST_F(ConfigChangeTest, AFailedSaveKeepsTheLiveStoreEqualToTheFile) {
  ASSERT_TRUE(change(set_port, set_port));  // the file exists: the next save snapshots it
  const ConfigMutation other_port = [](store::StoreSchema& store) -> Result<void, std::string> {
    store.engine.mixed_port = 7100;
    return {};
  };
  struct Case {
    const char* name;
    platform::testing::FileStep step;
    int skip;  // 0: the snapshot write fails; 1: the store write fails after the snapshot
  };
  // With a skip of 1 the first matching file step goes through and the second fails. The snapshot
  // is written before the store, so skip 0 hits the snapshot and skip 1 the store file.
  for (const Case& c : {Case{"snapshot", platform::testing::FileStep::Rename, 0},
                        Case{"store rename", platform::testing::FileStep::Rename, 1},
                        Case{"store write", platform::testing::FileStep::Write, 1}}) {
    SCOPED_TRACE(c.name);
    Result<void, std::string> changed;
    {
      // The fault ends with this block, so the read-back and the following change meet a working
      // file system again.
      const platform::testing::ScopedFileFault fault(c.step, EIO, c.skip);
      changed = change(other_port, other_port);
    }
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Switch failed; restored previous state: Save failed: " +
                                   std::string("io: Input/output error (os error 5)"))
        << changed.error();
    const auto on_disk = store::parse_store(testing::read_text(dir_.path() / "store.json"));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->engine.mixed_port, 7000);
    // Comparing the whole store, not only the port, catches any other part of the candidate that
    // stayed in memory.
    EXPECT_EQ(state().store.lock()->handle.store, *on_disk);
    EXPECT_FALSE(state().change_in_progress.load());
  }
  ASSERT_TRUE(change(other_port, other_port)) << "a following change works";
  EXPECT_EQ(store::parse_store(testing::read_text(dir_.path() / "store.json"))->engine.mixed_port,
            7100);
}

// With commit_takes_candidate the finished candidate may be stored as it is, which saves the
// second run. That holds only while the live store is unchanged; otherwise taking the candidate
// would drop the other write, so the mutation runs again on the newer store.
TEST_F(ConfigChangeTest, ACommitThatMayTakeTheCandidateStillReplaysOverAWriteMadeMeanwhile) {
  struct Case {
    const char* name;
    bool write_meanwhile;
    int expected_runs;  // of the mutation: on the candidate, and again at commit if replayed
  };
  for (const Case& c : {Case{"store unchanged", false, 1}, Case{"store written", true, 2}}) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    const ConfigMutation add_rule = [&](store::StoreSchema& store) -> Result<void, std::string> {
      // Only the first run writes, that is, while the candidate is being made. The live store has
      // therefore moved on by the time of the commit, and the replay itself adds no further write.
      if (++runs == 1 && c.write_meanwhile) {
        // Another writer that does not take the exit mutex, between the copy and the commit.
        state().store.lock()->handle.store.ui.theme = "dark";
      }
      // The id is the current rule count: "0" in the first case and "1" in the second, also when
      // the mutation is replayed, because the replay starts from the live store with its one rule.
      store.user_rules.push_back({std::to_string(store.user_rules.size()),
                                  store::UserRuleKind::Domain, "a.example", "DIRECT", true});
      return {};
    };
    ConfigChange change{add_rule, add_rule};
    change.commit_takes_candidate = true;
    ASSERT_TRUE(run_config_change(*app_, state(), change));
    EXPECT_EQ(runs, c.expected_runs);
    const store::StoreSchema live = state().store.lock()->handle.store;
    EXPECT_EQ(live.ui.theme, c.write_meanwhile ? "dark" : store::default_store().ui.theme);
    EXPECT_EQ(*store::parse_store(testing::read_text(dir_.path() / "store.json")), live);
  }
  // Three runs, but two rules: the replay replaced the candidate of the second case instead of
  // adding to it.
  EXPECT_EQ(state().store.lock()->handle.store.user_rules.size(), 2u);
}

// Each row gives the core's state and the stores before and after a change. Hot reload is chosen
// only when nothing speaks against it, so the rows each vary one thing from a running core that
// could reload.
TEST(ApplyModeChoice, FollowsTheCoreStateAndWhatTheChangeTouches) {
  using Phase = CoreState::Phase;
  const store::StoreSchema before = store::default_store();
  // Edits a copy, so the shared `before` stays the same for each row.
  const auto with = [&before](const std::function<void(store::StoreSchema&)>& edit) {
    store::StoreSchema after = before;
    edit(after);
    return after;
  };
  const auto nothing = [](store::StoreSchema&) {};
  // The two flags say that the running configuration's text and the controller are known; the last
  // two rows clear one of them each.
  const ModeInputs running{Phase::Running, true, true};
  struct Case {
    const char* name;
    ModeInputs inputs;
    store::StoreSchema before;
    store::StoreSchema after;
    ApplyMode expected;
  };
  // Used as both before and after: with TUN on, even a change that touches nothing restarts the
  // core. The sing-box store is used the same way.
  store::StoreSchema tun_before = before;
  tun_before.engine.tun_enable = true;
  store::StoreSchema sing_box = before;
  sing_box.engine.engine = store::EngineKind::SingBox;
  const std::vector<Case> cases = {
      {"stopped", {Phase::Stopped, true, true}, before, before, ApplyMode::PersistOnly},
      {"crashed", {Phase::Crashed, true, true}, before, before, ApplyMode::PersistOnly},
      {"starting", {Phase::Starting, true, true}, before, before, ApplyMode::Restart},
      {"running, nothing changed", running, before, with(nothing), ApplyMode::HotReload},
      {"rules only", running, before, with([](auto& s) { s.engine.unified_delay ^= true; }),
       ApplyMode::HotReload},
      {"mixed port", running, before, with([](auto& s) { s.engine.mixed_port = 1; }),
       ApplyMode::Restart},
      {"LAN access", running, before, with([](auto& s) { s.engine.allow_lan ^= true; }),
       ApplyMode::Restart},
      {"engine", running, before, sing_box, ApplyMode::Restart},
      {"sing-box running", running, sing_box, sing_box, ApplyMode::Restart},
      {"TUN on", running, tun_before, tun_before, ApplyMode::Restart},
      {"configuration text unknown",
       {Phase::Running, false, true},
       before,
       before,
       ApplyMode::Restart},
      {"controller unknown", {Phase::Running, true, false}, before, before, ApplyMode::Restart},
  };
  for (const Case& c : cases) {
    // Compared by name, so that a failure prints the modes in words.
    EXPECT_STREQ(apply_mode_name(choose_apply_mode(c.inputs, c.before, c.after)),
                 apply_mode_name(c.expected))
        << c.name;
  }
}

// The outbound may have moved when the DNS settings or the active profile's content differ. Each
// row is compared with the same `before`, whose active profile p1 has the content "a".
TEST(OutboundProbeDecision, AsksOnlyForARunningMihomoWhoseOutboundMayHaveMoved) {
  using Phase = CoreState::Phase;
  store::StoreSchema before = store::default_store();
  store::Profile profile;
  profile.id = "p1";
  profile.content = "a";
  before.profiles.push_back(profile);
  before.active_profile = "p1";
  const auto with = [&before](const std::function<void(store::StoreSchema&)>& edit) {
    store::StoreSchema after = before;
    edit(after);
    return after;
  };
  struct Case {
    const char* name;
    store::StoreSchema after;
    bool expected;
  };
  // A missing id and a missing record both count as a move, since the content found before is no
  // longer found after. A new name alone leaves the content equal.
  const std::vector<Case> cases = {
      {"nothing changed", before, false},
      {"rules only", with([](auto& s) { s.engine.unified_delay ^= true; }), false},
      {"DNS mode", with([](auto& s) { s.dns.mode = store::DnsMode::Custom; }), true},
      {"proxy upstreams", with([](auto& s) { s.dns.proxy_nameservers = {"1.1.1.1"}; }), true},
      {"direct upstreams", with([](auto& s) { s.dns.direct_nameservers = {"1.1.1.1"}; }), true},
      {"bootstrap upstreams", with([](auto& s) { s.dns.bootstrap_nameservers = {"1.1.1.1"}; }),
       true},
      {"active id gone", with([](auto& s) { s.active_profile.reset(); }), true},
      {"active record gone", with([](auto& s) { s.profiles.clear(); }), true},
      {"active content", with([](auto& s) { s.profiles[0].content = "b"; }), true},
      {"another name only", with([](auto& s) { s.profiles[0].name = "renamed"; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needs_outbound_probe(Phase::Running, before, c.after), c.expected) << c.name;
  }
  // This DNS change does ask for a check while the core runs, so the false answers below come from
  // the phase or the engine alone.
  const store::StoreSchema moved = with([](auto& s) { s.dns.mode = store::DnsMode::Custom; });
  EXPECT_FALSE(needs_outbound_probe(Phase::Starting, before, moved));
  EXPECT_FALSE(needs_outbound_probe(Phase::Stopped, before, moved));
  store::StoreSchema sing_box = moved;
  sing_box.engine.engine = store::EngineKind::SingBox;
  EXPECT_FALSE(needs_outbound_probe(Phase::Running, before, sing_box));
  store::StoreSchema neither = before;
  // No profile has this id, so the lookup fails in both copies and there is no difference to
  // check.
  neither.active_profile = "missing";
  store::StoreSchema neither_after = neither;
  EXPECT_FALSE(needs_outbound_probe(Phase::Running, neither, neither_after))
      << "found in neither copy counts as equal";
}

}  // namespace
}  // namespace korvalen::desktop
