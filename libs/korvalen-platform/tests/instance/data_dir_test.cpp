/*
 * Checks how app_data_dir picks a directory from XDG_DATA_HOME and HOME, and how
 * migrate_legacy_data_dir brings over the contents of a sibling directory. The first half is a
 * table whose rows set both variables and compare the resulting path, or its absence. The second
 * half works on real files below a fresh temporary root: a test lays out both sides, runs the
 * migration once and looks at what is left on each. The migration is handed the data directory
 * alone, so legacy() has to match the name the library looks for beside it.
 */
#include "korvalen/platform/data_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../support/scoped_env.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

struct DataHomeCase {
  const char* xdg;
  const char* home;
  // Empty means that app_data_dir must return no directory, as for the row whose HOME is
  // "relative".
  std::optional<std::string> expected;
};

class DataHome : public ::testing::TestWithParam<DataHomeCase> {};

TEST_P(DataHome, FollowsXdgThenHome) {
  const DataHomeCase& c = GetParam();
  ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
  ScopedEnv home("HOME", c.home);
  const auto dir = app_data_dir();
  if (!c.expected) {
    EXPECT_FALSE(dir.has_value());
    return;
  }
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->string(), *c.expected);
}

// Only an absolute XDG_DATA_HOME wins: "/xdg" is used directly, while "relative/dir" and "" fall
// through to HOME with .local/share added. HOME has to be absolute as well, or there is no result.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataHome,
    ::testing::Values(DataHomeCase{"/xdg", "/home/u", "/xdg/com.tamsell.korvalen"},
                      DataHomeCase{nullptr, "/home/u", "/home/u/.local/share/com.tamsell.korvalen"},
                      DataHomeCase{"relative/dir", "/home/u",
                                   "/home/u/.local/share/com.tamsell.korvalen"},
                      DataHomeCase{"", "/home/u", "/home/u/.local/share/com.tamsell.korvalen"},
                      DataHomeCase{nullptr, "relative", std::nullopt},
                      DataHomeCase{"", "", std::nullopt},
                      DataHomeCase{nullptr, nullptr, std::nullopt}));

class LegacyMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvalen-legacy-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so root_ can be taken from pattern
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void put(const fs::path& path, const std::string& text) {
    // Creating the parents means that putting a file also creates legacy() or data(); a test that
    // puts nothing below data() leaves it missing.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path legacy() const { return root_ / "com.korvalen.app"; }
  fs::path data() const { return root_ / "com.tamsell.korvalen"; }
  fs::path root_;
};

TEST_F(LegacyMigrationTest, RenamesTheLegacyDirectoryWhenTheDataDirectoryIsMissing) {
  put(legacy() / "store.json", "old");
  EXPECT_EQ(migrate_legacy_data_dir(data()), LegacyMigration::Renamed);
  EXPECT_EQ(read(data() / "store.json"), "old");
  EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(LegacyMigrationTest, MovesOnlyEntriesTheDataDirectoryLacks) {
  put(legacy() / "only-legacy.json", "legacy");
  // The two copies differ in text, so the reads below show that the current one is kept and the
  // legacy one stays where it was.
  put(legacy() / "both.json", "legacy both");
  put(data() / "both.json", "current both");
  EXPECT_EQ(migrate_legacy_data_dir(data()), LegacyMigration::EntriesMerged);
  EXPECT_EQ(read(data() / "only-legacy.json"), "legacy");
  EXPECT_EQ(read(data() / "both.json"), "current both");
  EXPECT_EQ(read(legacy() / "both.json"), "legacy both");
  EXPECT_FALSE(fs::exists(legacy() / "only-legacy.json"));
}

TEST_F(LegacyMigrationTest, WithoutALegacyDirectoryNothingHappens) {
  // The legacy path exists here but is a regular file, so a check for mere existence would not be
  // enough.
  put(legacy(), "a file, not a directory");
  EXPECT_EQ(migrate_legacy_data_dir(data()), LegacyMigration::Nothing);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(LegacyMigrationTest, ALinkedLegacyDirectoryGivesUpItsEntriesButIsNotMovedItself) {
  put(root_ / "elsewhere" / "store.json", "linked");
  // Renaming this path would move the link itself and leave data() pointing into "elsewhere"; the
  // entries have to move instead.
  fs::create_directory_symlink(root_ / "elsewhere", legacy());
  EXPECT_EQ(migrate_legacy_data_dir(data()), LegacyMigration::EntriesMerged);
  EXPECT_FALSE(fs::is_symlink(data()));
  EXPECT_EQ(read(data() / "store.json"), "linked");
}

}  // namespace
}  // namespace korvalen::platform
