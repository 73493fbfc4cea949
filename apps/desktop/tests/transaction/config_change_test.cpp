// The configuration change's contract as commands rely on it, with the core stopped.

#include "transaction/config_change.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "../support/shell_test_support.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "korvalen/store/store_persistence.h"

namespace korvalen::desktop {
namespace {

class ConfigChangeTest : public ::testing::Test {
 protected:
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
  Result<void, std::string> change(const ConfigMutation& candidate, const ConfigMutation& commit) {
    return run_config_change(*app_, state(), ConfigChange{candidate, commit});
  }

  testing::TempDir dir_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

Result<void, std::string> set_port(store::StoreSchema& store) {
  store.engine.mixed_port = 7000;
  return {};
}

TEST_F(ConfigChangeTest, AStoppedCoreIsLeftAloneAndTheCommitMutationIsSaved) {
  ASSERT_TRUE(change(set_port, set_port));
  EXPECT_EQ(state().store.lock()->handle.store.engine.mixed_port, 7000);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "store.json"));
  EXPECT_EQ(state().config_revision.load(), 1u);
  EXPECT_FALSE(state().change_in_progress.load());
}

TEST_F(ConfigChangeTest, RefusalsChangeNothingAndCountTheRevisionOnlyOnceStarted) {
  const ConfigMutation refuse = [](store::StoreSchema&) -> Result<void, std::string> {
    return unexpected(std::string("refused by the command"));
  };
  const ConfigMutation flip_tun = [](store::StoreSchema& store) -> Result<void, std::string> {
    store.engine.tun_enable = true;
    return {};
  };
  EXPECT_EQ(change(refuse, set_port).error(), "refused by the command");
  EXPECT_EQ(change(flip_tun, flip_tun).error(), "TUN switch does not use configuration transactions");
  EXPECT_EQ(change(set_port, refuse).error(),
            "Switch failed; restored previous state: refused by the command")
      << "the commit's own refusal";
  EXPECT_EQ(state().config_revision.load(), 3u);
  state().exit_state = ExitState::Preparing;
  EXPECT_EQ(change(set_port, set_port).error(),
            "Application is preparing to exit; retry after canceling exit");
  EXPECT_EQ(state().config_revision.load(), 3u) << "an exit refusal comes before the count";
  EXPECT_EQ(state().store.lock()->handle.store.engine.mixed_port, 7897);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "store.json"));
  EXPECT_FALSE(state().change_in_progress.load());
}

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
  for (const Case& c : {Case{"snapshot", platform::testing::FileStep::Rename, 0},
                        Case{"store rename", platform::testing::FileStep::Rename, 1},
                        Case{"store write", platform::testing::FileStep::Write, 1}}) {
    SCOPED_TRACE(c.name);
    Result<void, std::string> changed;
    {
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
    EXPECT_EQ(state().store.lock()->handle.store, *on_disk);
    EXPECT_FALSE(state().change_in_progress.load());
  }
  ASSERT_TRUE(change(other_port, other_port)) << "a following change works";
  EXPECT_EQ(store::parse_store(testing::read_text(dir_.path() / "store.json"))->engine.mixed_port,
            7100);
}

}  // namespace
}  // namespace korvalen::desktop
