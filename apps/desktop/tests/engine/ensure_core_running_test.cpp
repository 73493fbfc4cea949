/*
 * Drives ensure_core_running against a real App and AppState built over a temporary folder, with
 * the test engine copied in under the names mihomo and sing-box. The fixture's build_app decides
 * which engine the store asks for and which binary the manager starts out with; the tests then
 * compare the returned error, the manager handle in AppState and the files in the runtime folder.
 * Two plain tests cover the folder search and the file name check that locating a core relies on.
 */
#include "engine/ensure_core_running.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "app/app_state.h"
#include "app/log_trim.h"
#include "engine/core_descriptor.h"
#include "engine/stop_core.h"
#include "engine_test_support.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"
#include "lifecycle/engine_binary.h"

namespace korvalen::desktop {
namespace {

using testing::read_text;
using testing::TempDir;

struct BinaryNameCase {
  std::string path;
  std::string label;
  bool matches;
};

// In a build tree the service's folder is the test program's own: the offline hint names each
// folder once, in search order.
TEST(CoreSearchFolders, NameEachFolderOnce) {
  const auto own = platform::current_executable_path();
  ASSERT_TRUE(own) << own.error().to_string();
  const std::filesystem::path base = "/nonexistent/korvalen-data";
  const std::vector<std::filesystem::path> folders = core_search_folders(base);
  // Folders 0 and 1 are read below, so fewer must end the test here; more are allowed.
  ASSERT_GE(folders.size(), 2u);
  EXPECT_EQ(folders[0], own->parent_path());
  EXPECT_EQ(folders[1], base / "binaries");
  // Compared in canonical form, so that two spellings of one folder count as the same.
  // weakly_canonical also takes paths that do not exist, such as those below base.
  std::vector<std::filesystem::path> canonical;
  for (const auto& folder : folders) {
    canonical.push_back(std::filesystem::weakly_canonical(folder));
  }
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    for (std::size_t j = i + 1; j < canonical.size(); ++j) {
      EXPECT_NE(canonical[i], canonical[j]) << folders[i] << " and " << folders[j];
    }
  }
}

TEST(IsEngineBinary, ComparesTheFileNameExactly) {
  // Case counts, an extension is not stripped, and a path ending in a slash has no file name to
  // match.
  const std::vector<BinaryNameCase> cases = {
      {"/opt/x/mihomo", "mihomo", true},      {"/opt/x/Mihomo", "mihomo", false},
      {"/opt/x/sing-box", "sing-box", true},  {"/opt/x/mihomo", "sing-box", false},
      {"/opt/x/mihomo.exe", "mihomo", false}, {"/opt/x/", "mihomo", false},
  };
  for (const BinaryNameCase& c : cases) {
    EXPECT_EQ(is_engine_binary(c.path, c.label), c.matches) << c.path;
  }
}

class EnsureCoreRunning : public ::testing::Test {
 protected:
  // The tests compare whole English messages, so the language is fixed before each one and reset
  // after it.
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language(""); }

  // The store here has no active profile, so a start that gets as far as rendering fails there.
  void build_app(store::EngineKind engine) {
    build_app(engine, dir_.path() / "binaries" / "mihomo", store::default_store());
  }
  void build_app(store::EngineKind engine, const std::filesystem::path& binary,
                 store::StoreSchema store) {
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.store = std::move(store);
    // Set after the store is moved in, so the engine argument wins over whatever the given store
    // names.
    parts.store.handle.store.engine.engine = engine;
    parts.engine_manager = new_engine_manager(binary, dir_.path() / "runtime",
                                              testing::test_start_settings(dir_.path()));
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }

  // Declared before app_, so it is destroyed after it: the folder object outlives the app whose
  // paths lie in it.
  TempDir dir_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(EnsureCoreRunning, AMissingEngineIsNotInstalledAndChangesNothing) {
  build_app(store::EngineKind::SingBox);
  // Kept to compare handles later: a manager rebuilt with the same binary path would still count
  // as a change.
  const auto before = app_->state<AppState>()->engine_manager_handle();
  auto started = ensure_core_running(*app_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            StartError::start_failed("Core \"sing-box\" is not installed; download it in "
                                     "Settings before starting"));
  EXPECT_EQ(app_->state<AppState>()->engine_manager_handle(), before);
  // The failure comes back only as the return value; the manager's state stays as a new one has
  // it, without a message.
  EXPECT_EQ(core_state(*before), CoreState{});
}

TEST_F(EnsureCoreRunning, SwitchesToTheLocatedEngineAndLogsTheDecision) {
  build_app(store::EngineKind::SingBox);
  std::filesystem::create_directories(dir_.path() / "runtime");
  const auto singbox = testing::install_test_engine(dir_.path() / "binaries", "sing-box");
  // This is the path the manager already holds, and its presence is what the log reports as
  // cur_exists=true.
  testing::install_test_engine(dir_.path() / "binaries", "mihomo");
  EXPECT_EQ(locate_core_binary(dir_.path(), "sing-box"), singbox);
  // Without an active profile rendering fails, after the switch.
  auto started = ensure_core_running(*app_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(app_->state<AppState>()->engine_manager_handle()->binary_path, singbox);
  const std::string log = read_text(dir_.path() / "runtime" / "core-decision.log");
  EXPECT_NE(log.find("ensure: need=sing-box cur=" + (dir_.path() / "binaries" / "mihomo").string() +
                     " cur_exists=true"),
            std::string::npos);
  EXPECT_NE(log.find("ensure: swapped to " + singbox.string()), std::string::npos);
}

// Setup's fall-back to the mihomo named in the environment: with mihomo stored and none
// installed, the first start runs that executable and does not look for another.
TEST_F(EnsureCoreRunning, AMihomoNamedInTheEnvironmentIsTheCoreThatStarts) {
  // Placed outside binaries, so that only the environment variable leads to it.
  const auto named = testing::install_test_engine(dir_.path() / "elsewhere", "mihomo");
  const platform::testing::ScopedEnv env(kMihomoBinaryVariable, named.string());
  const auto binary = resolve_engine_binary(locate_core_binary(dir_.path(), "mihomo"), dir_.path());
  ASSERT_EQ(binary, named);
  // Unlike the short build_app, this store has an active profile, so rendering can succeed and the
  // core really starts.
  build_app(store::EngineKind::Mihomo, *binary,
            testing::store_with_test_profile(testing::fresh_port()));
  testing::write_valid_geo_data(dir_.path() / "runtime");

  auto started = ensure_core_running(*app_);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const auto manager = app_->state<AppState>()->engine_manager_handle();
  // A successful ensure_core_running does not yet mean the core is ready, so the test waits before
  // it reads the descriptor and the process.
  ASSERT_TRUE(wait_core_running(*app_).has_value()) << core_state(*manager).message;
  EXPECT_EQ(manager->binary_path, named);
  const auto descriptor = read_core_descriptor(dir_.path() / "runtime");
  ASSERT_TRUE(descriptor.has_value());
  EXPECT_EQ(descriptor->binary_path, named);
  // The descriptor is only a record; asking the system for the pid's executable proves which file
  // actually runs.
  EXPECT_EQ(platform::process_executable(descriptor->pid).value(), named);
  // TearDown stops no core, so the test ends the process it started.
  EXPECT_TRUE(stop_core_locked(*manager));
}

}  // namespace
}  // namespace korvalen::desktop

namespace korvalen::desktop {
namespace {

// The app's own store has no profile, so an override failure can only come from rendering the
// candidate. The candidate is passed by pointer, and the script's error is written back into its
// override.
TEST_F(EnsureCoreRunning, ACandidateStoreKeepsTheLastErrorItsRenderingRecorded) {
  build_app(store::EngineKind::Mihomo);
  testing::install_test_engine(dir_.path() / "binaries", "mihomo");
  store::OverrideDef script;
  script.id = "o1";
  script.kind = store::OverrideKind::Script;
  // Runs without error but returns a number instead of a config object, so it is the result that
  // is refused.
  script.content = "function main(config) { return 1 }";
  store::StoreSchema candidate = testing::store_with_test_profile(testing::fresh_port(), script);

  // The script runs in korvalen-script-worker, found beside the running program.
  auto started = ensure_core_running(*app_, &candidate);
  ASSERT_FALSE(started.has_value());
  const std::string text = "Script must return an object (main(config) -> config)";
  EXPECT_EQ(started.error(), StartError::start_failed("Override failed: " + text))
      << started.error().message;
  EXPECT_EQ(candidate.overrides[0].last_error, text);
  EXPECT_EQ(core_state(*app_->state<AppState>()->engine_manager_handle()), CoreState{});
}

}  // namespace
}  // namespace korvalen::desktop
