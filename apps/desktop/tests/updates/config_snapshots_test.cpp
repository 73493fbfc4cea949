// The snapshot commands through the real dispatcher, with the core stopped: the listing of the
// kept files and the restore of one of them.

#include <gtest/gtest.h>

#include "commands/updates/update_commands.h"
#include "../engine/engine_test_support.h"
#include "updates_test_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::quoted;

store::Profile profile(std::string id, std::string name) {
  store::Profile made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.content = "proxies: []\n";
  return made;
}

// The dispatcher is built on the app held by app_, so app_ has to be declared first.
class ConfigSnapshotsTest : public ::testing::Test {
 protected:
  ConfigSnapshotsTest() : app_(store::default_store()) { register_update_commands(dispatcher_); }

  // Saves the live store after `edit`, which keeps the previous file as a snapshot.
  void save_with(const std::function<void(store::StoreSchema&)>& edit) {
    // The lock is held over both the edit and the save, so the file written is exactly the edited
    // store.
    auto live = app_.state().store.lock();
    edit(live->handle.store);
    ASSERT_TRUE(store::save_store(live->handle));
  }
  // Goes through the command and parses its JSON reply, so the tests see what a caller of the
  // command would get.
  nlohmann::json snapshots() {
    const CommandReply reply = call(dispatcher_, "config_snapshots");
    EXPECT_TRUE(reply.ok) << reply.json;
    return nlohmann::json::parse(reply.json);
  }

  testing::UpdatesApp app_;
  CommandDispatcher dispatcher_{*app_.app};
};

// Four saves leave three snapshots, because the first save finds no earlier file to keep. Each
// snapshot therefore shows the state before the save that made it.
TEST_F(ConfigSnapshotsTest, TheListSummarisesReadableSnapshotsNewestFirst) {
  EXPECT_EQ(snapshots(), nlohmann::json::array()) << "no snapshots folder yet";
  save_with([](store::StoreSchema&) {});
  save_with([](store::StoreSchema& s) {
    s.profiles = {profile("p1", "One"), profile("p2", "Two")};
    s.active_profile = "p2";
  });
  save_with([](store::StoreSchema& s) { s.active_profile = "gone"; });
  save_with([](store::StoreSchema& s) { s.overrides.resize(1); });
  const fs::path dir = app_.dir.path() / "snapshots";
  // None of these three may be listed: one is not JSON, one has a schema newer than the supported
  // 2, and one lacks the "store-" name. The size of three below depends on all of them being left
  // out.
  testing::write_file(dir / "store-1.json", "{broken");
  testing::write_file(dir / "store-2.json", R"({"schema_version": 3})");
  testing::write_file(dir / "notes.json", "{}");

  const nlohmann::json listed = snapshots();
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  // Newest first: the file before the override was added, before the active id went, the first.
  EXPECT_EQ(listed[0]["profiles"], 2);
  EXPECT_EQ(listed[0]["active"], nullptr) << "an active id naming no profile";
  EXPECT_EQ(listed[1]["active"], "Two") << "the active profile's name, not its id";
  EXPECT_EQ(listed[1]["overrides"], 0);
  EXPECT_EQ(listed[2]["profiles"], 0);
  for (const auto& entry : listed) {
    EXPECT_TRUE(entry["id"].get<std::string>().starts_with("store-"));
    EXPECT_GT(entry["at"].get<std::uint64_t>(), 1'600'000'000u);
  }
  // The ids sort as text in the same order as the list, so a later snapshot has the greater name.
  EXPECT_GT(listed[0]["id"].get<std::string>(), listed[1]["id"].get<std::string>());
}

// The second save changes both profile data and the port, so one restore can show which sections
// come back from the snapshot and which stay live.
TEST_F(ConfigSnapshotsTest, ARestoreBringsBackThePackageSectionsAndKeepsTheSettings) {
  save_with([](store::StoreSchema& s) {
    s.profiles = {profile("old", "Old")};
    s.active_profile = "old";
    s.process_rules = {{"r1", "app", "DIRECT"}};
  });
  save_with([](store::StoreSchema& s) {
    s.profiles = {profile("new", "New")};
    s.active_profile = "new";
    s.process_rules.clear();
    s.engine.mixed_port = 7001;
  });
  // Only the second save had a file to keep, so the newest entry is the one with the profile "old"
  // and its process rule.
  const std::string id = snapshots()[0]["id"];
  // A mark left over from the replaced profiles would delay later updates; the restore must drop
  // it.
  record_auto_update_failure("new", 0);
  const std::size_t before = app_.snapshot_count();

  const CommandReply restored =
      call(dispatcher_, "restore_config_snapshot", nlohmann::json{{"id", id}}.dump());
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(restored.json, "null");
  const store::StoreSchema live = app_.live();
  ASSERT_EQ(live.profiles.size(), 1u);
  EXPECT_EQ(live.profiles[0].id, "old");
  EXPECT_EQ(live.active_profile, "old");
  EXPECT_EQ(live.process_rules.size(), 1u);
  EXPECT_EQ(live.engine.mixed_port, 7001) << "settings stay as they are";
  // The restore is saved as well as applied in memory, so a restart would find the same store.
  EXPECT_EQ(app_.on_disk(), live);
  EXPECT_EQ(app_.snapshot_count(), before + 1) << "the file before the restore is kept";
  EXPECT_TRUE(copy_auto_update_marks().empty());
  // One event stands for the whole restore, with an empty string as its payload and not one event
  // per profile.
  EXPECT_EQ(app_.events("profile://updated"), std::vector<std::string>{quoted("")});
  EXPECT_EQ(app_.events("core://status").size(), 1u);
  EXPECT_EQ(app_.tray_refreshes.load(), 2) << "by the change and once more";
}

TEST_F(ConfigSnapshotsTest, OnlyAListedNameRestoresAndNothingChangesOtherwise) {
  save_with([](store::StoreSchema&) {});
  save_with([](store::StoreSchema& s) { s.profiles = {profile("p", "P")}; });
  const store::StoreSchema before = app_.live();
  // These cover the live store file, an empty name, a path leading out of the folder, a name with
  // a folder part, and a well-formed name with no such file. All get the same answer, so the reply
  // does not tell them apart.
  for (const std::string bad : {"store.json", "", "../store.json", "snapshots/store-1.json",
                                "store-1.json"}) {
    const CommandReply reply =
        call(dispatcher_, "restore_config_snapshot", nlohmann::json{{"id", bad}}.dump());
    EXPECT_EQ(reply.json, quoted("io: Snapshot not found")) << bad;
  }
  // This file exists under a proper name, so the refusal gives the schema as its reason instead of
  // "not found".
  testing::write_file(app_.dir.path() / "snapshots" / "store-9.json", R"({"schema_version": 3})");
  EXPECT_EQ(call(dispatcher_, "restore_config_snapshot", R"({"id":"store-9.json"})").json,
            quoted("store schema 3 is newer than supported 2"));
  app_.state().exit_state = ExitState::Preparing;
  // Listing still works while the exit is being prepared. The newest entry is the genuine
  // snapshot, since store-9.json is not listed, so the refusal below is due to the exit state
  // alone.
  const std::string id = snapshots()[0]["id"];
  EXPECT_EQ(call(dispatcher_, "restore_config_snapshot", nlohmann::json{{"id", id}}.dump()).json,
            quoted("Application is preparing to exit; retry after canceling exit"));
  // Compares the whole store, so a refusal that had already replaced one section would be caught.
  EXPECT_EQ(app_.live(), before);
  EXPECT_TRUE(app_.events("profile://updated").empty());
}

}  // namespace
}  // namespace korvalen::desktop
