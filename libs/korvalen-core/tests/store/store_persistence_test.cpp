/*
 * Exercises loading, saving and recovering the store against real files in a fresh temporary
 * directory for each test. Most tests follow one pattern: arrange files by hand, call one
 * persistence function, then compare the returned value and the bytes on disk. A snapshot of the
 * whole data directory taken before the call shows whether that call wrote anything. Write
 * failures are produced by scoped faults, which must end before a retry can succeed.
 */
#include "korvalen/store/store_persistence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "korvalen/platform/files.h"

namespace korvalen::store {
namespace {

namespace fs = std::filesystem;
using platform::testing::FileStep;
using platform::testing::ScopedFileFault;

// An array that is never closed, so parsing fails at the end of the text. Tests also compare
// quarantined files against it to show that the damaged bytes survive unchanged.
constexpr std::string_view kBroken = "{\"profiles\": [";

// Builds a one-profile document whose profile name tells a test which file was loaded. The name is
// inserted without JSON escaping, so it must not contain quotes, backslashes or control
// characters. The default version is the current one; 1 stands for an older file and 3 for a newer
// one.
std::string store_text(std::string_view profile_name, std::uint32_t version = 2) {
  return R"({"schema_version":)" + std::to_string(version) + R"(,"profiles":[{"id":"p","name":")" +
         std::string(profile_name) + R"(","kind":"local"}],"overrides":[]})";
}

class StorePersistence : public ::testing::Test {
 protected:
  // mkdtemp replaces the X characters inside the buffer it is given, so the pattern must be a
  // mutable string and is read back afterwards as the root. The data directory below it is only
  // named, not created, because the first-start tests need it to be absent.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvalen-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent directories first, so a test can place a snapshot without preparing the
  // folder. An existing file is replaced.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every file below the data directory with its content: what "nothing changed" compares.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> files;
    // An absent data directory gives the same empty map as an empty one, so a test that cares
    // about the difference has to check for the directory itself.
    if (!fs::exists(dir_)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      const std::string name = fs::relative(entry.path(), dir_).string();
      // Directories get a marker in place of content. Without it, an empty folder created by the
      // call under test would go unnoticed in the comparison.
      files[name] = entry.is_regular_file() ? read(entry.path()) : "<" + name + ">";
    }
    return files;
  }
  // Looks at the top level only and throws if the data directory is missing. Iteration order is
  // unspecified, so callers check that there is exactly one match before using the first element.
  std::vector<std::string> names_starting(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }
  // Takes the number as text, so tests can use short values such as 2 and 10 as well as
  // full-length stamps.
  fs::path snapshot(std::string_view nanos) const {
    return dir_ / "snapshots" / ("store-" + std::string(nanos) + ".json");
  }
  fs::path store_path() const { return dir_ / "store.json"; }

  // Loads through the public entry point, which also creates the data directory. It returns a
  // value, so it cannot use the fatal ASSERT macros; after a failed load the caller continues with
  // an empty handle and the test is already marked as failed.
  StoreHandle loaded_handle() {
    auto loaded = load_store(dir_);
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? loaded->handle : StoreHandle{};
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(StorePersistence, CleanFirstStartCreatesTheDirectoryAndWritesNothing) {
  auto loaded = load_store(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->handle.path, store_path());
  EXPECT_EQ(loaded->handle.store, default_store());
  EXPECT_EQ(loaded->recovery, std::nullopt);
  EXPECT_TRUE(tree().empty());
  // The empty tree above would also be reported for a directory that was never created. The stat
  // call proves that it exists and that only its owner has access.
  struct stat info {};
  ASSERT_EQ(stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(StorePersistence, ReadablePrimaryLoadsAndNothingIsWritten) {
  // The primary has the older version 1 and a usable snapshot lies beside it. A readable primary
  // must win, and its version is raised to 2 in memory only.
  write(store_path(), store_text("mine", 1));
  write(snapshot("1700000000000000000"), store_text("older"));
  const auto before = tree();
  auto loaded = load_store(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->handle.store.profiles.at(0).name, "mine");
  EXPECT_EQ(loaded->handle.store.schema_version, 2u);
  EXPECT_EQ(loaded->recovery, std::nullopt);
  EXPECT_EQ(tree(), before);  // the old version number stays until the next save
}

// Read before the lock is taken, so it must never write: a broken file is the load's to recover.
TEST_F(StorePersistence, TheStoredUiLanguageIsReadWithoutWriting) {
  // With no data directory at all the answer is the default language, not an empty optional. An
  // empty optional is kept for a store that exists but cannot be used.
  EXPECT_EQ(stored_ui_lang(dir_), default_store().ui.lang);
  struct Case {
    std::string text;
    std::optional<std::string> lang;
  };
  // A missing language key falls back to the default, while a broken or newer document gives no
  // answer. The version 3 case carries a readable language on purpose: the version check must come
  // before that value is used.
  const std::vector<Case> cases = {
      {R"({"schema_version":2,"profiles":[],"overrides":[],"ui":{"lang":"zh"}})", "zh"},
      {R"({"schema_version":2,"profiles":[],"overrides":[]})", default_store().ui.lang},
      {std::string(kBroken), std::nullopt},
      {R"({"schema_version":3,"profiles":[],"overrides":[],"ui":{"lang":"zh"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    write(store_path(), c.text);
    const auto before = tree();
    EXPECT_EQ(stored_ui_lang(dir_), c.lang) << c.text;
    EXPECT_EQ(tree(), before) << c.text;
  }
  fs::remove(store_path());
  // A directory in place of the store file gives an empty result here, whereas a full load reports
  // an error for the same situation.
  fs::create_directory(store_path());
  EXPECT_EQ(stored_ui_lang(dir_), std::nullopt);
}

TEST_F(StorePersistence, RefusesLinksAndDirectoriesInPlaceOfFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& dir)> arrange;
    std::string error;
  };
  // Each entry puts the wrong kind of file at one path the load depends on. The linked store
  // points to a valid document, so the refusal comes from the link itself and not from its
  // content.
  const std::vector<Case> cases = {
      {"data dir is a link",
       [](const fs::path& root, const fs::path& dir) {
         fs::create_directories(root / "real");
         fs::create_directory_symlink(root / "real", dir);
       },
       "io: expected a directory"},
      {"store is a directory",
       [](const fs::path&, const fs::path& dir) { fs::create_directories(dir / "store.json"); },
       "io: expected a regular file"},
      {"store is a link",
       [](const fs::path& root, const fs::path& dir) {
         write(root / "elsewhere.json", store_text("x"));
         fs::create_directories(dir);
         fs::create_symlink(root / "elsewhere.json", dir / "store.json");
       },
       "io: expected a regular file"},
      {"snapshots is a file",
       [](const fs::path&, const fs::path& dir) { write(dir / "snapshots", "x"); },
       "io: expected a directory"},
      {"snapshot is a directory",
       [](const fs::path&, const fs::path& dir) {
         fs::create_directories(dir / "snapshots" / "store-1.json");
       },
       "io: expected a regular file"},
  };
  for (const Case& c : cases) {
    // The whole root is rebuilt for each case, because the arrangements leave links and
    // directories that would block the next one. Clearing only the data directory would also leave
    // the link targets behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    c.arrange(root_, dir_);
    const auto before = tree();
    auto loaded = load_store(dir_);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().to_string(), c.error) << c.name;
    EXPECT_EQ(tree(), before) << c.name;
  }
}

TEST_F(StorePersistence, UnreadablePrimaryIsQuarantinedAndNewestUsableSnapshotRestored) {
  write(store_path(), kBroken);
  write(snapshot("1000000000000000001"), store_text("oldest"));
  write(snapshot("1000000000000000002"), store_text("middle"));
  // The newest snapshot is unusable, so recovery has to step back to the one ending in 2 and stop
  // there without reaching the oldest.
  write(snapshot("1000000000000000003"), "not json");
  // This name sorts after all the numbered ones, so if the name filter let it through it would be
  // taken as the newest and its profile name would show up below.
  write(dir_ / "snapshots" / "store-x.json", store_text("not a snapshot name"));

  auto loaded = load_store(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->handle.store.profiles.at(0).name, "middle");
  ASSERT_TRUE(loaded->recovery);
  EXPECT_EQ(loaded->recovery->source, "snapshot:store-1000000000000000002.json");

  const auto quarantined = names_starting("store.json.corrupt-");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(loaded->recovery->quarantined, quarantined[0]);
  EXPECT_EQ(read(dir_ / quarantined[0]), kBroken);  // what the user had is kept aside
  // The restored store is written back in the serializer's own layout, not as a byte copy of the
  // compact snapshot text.
  EXPECT_EQ(read(store_path()), *serialize_store(loaded->handle.store));
}

TEST_F(StorePersistence, MissingPrimaryRestoresSnapshotAndReportsEarlierQuarantine) {
  write(snapshot("1000000000000000001"), store_text("saved"));
  write(dir_ / "store.json.corrupt-1000000000000000005", "a");
  // Two earlier quarantines exist and the report must name the later one, even though this load
  // moved nothing aside itself.
  write(dir_ / "store.json.corrupt-1000000000000000009", "b");
  auto loaded = load_store(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->handle.store.profiles.at(0).name, "saved");
  EXPECT_EQ(loaded->recovery, (RecoveryReport{"snapshot:store-1000000000000000001.json",
                                              "store.json.corrupt-1000000000000000009"}));
  EXPECT_TRUE(fs::exists(store_path()));
}

// A leftover quarantine shows that a store once existed, so this is not treated as a first start:
// the defaults are written to disk and the recovery is reported. On a clean first start neither
// happens.
TEST_F(StorePersistence, MissingPrimaryWithOnlyAQuarantineFallsBackToDefaults) {
  write(dir_ / "store.json.corrupt-1000000000000000005", "a");
  auto loaded = load_store(dir_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->handle.store, default_store());
  EXPECT_EQ(loaded->recovery,
            (RecoveryReport{"default", "store.json.corrupt-1000000000000000005"}));
  EXPECT_EQ(read(store_path()), *serialize_store(default_store()));
}

// Without a quarantined file, unusable snapshots alone do not count as a lost store. The load
// returns defaults with no recovery report and leaves the snapshots in place, unlike the case
// where a usable one exists.
TEST_F(StorePersistence, MissingPrimaryWithOnlyUnusableSnapshotsStartsCleanAndKeepsThem) {
  write(snapshot("1000000000000000001"), kBroken);
  const auto before = tree();
  auto loaded = load_store(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->handle.store, default_store());
  EXPECT_EQ(loaded->recovery, std::nullopt);
  EXPECT_EQ(tree(), before);
}

TEST_F(StorePersistence, NewerSchemaAnywhereStopsTheLoadAndTouchesNothing) {
  struct Case {
    std::string primary;  // empty: no primary
    std::string newest_snapshot;
  };
  // In the first case the primary itself is newer. In the other two the primary is broken or
  // absent and the newest snapshot is newer. The load must not fall back to the older usable
  // snapshot, and must not quarantine the broken primary before it stops.
  const std::vector<Case> cases = {
      {store_text("future", 3), store_text("old")},
      {std::string(kBroken), store_text("future", 3)},
      {"", store_text("future", 3)},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    if (!c.primary.empty()) write(store_path(), c.primary);
    write(snapshot("1000000000000000001"), store_text("older"));
    write(snapshot("1000000000000000002"), c.newest_snapshot);
    const auto before = tree();
    auto loaded = load_store(dir_);
    ASSERT_FALSE(loaded) << c.primary;
    EXPECT_EQ(loaded.error().to_string(), "store schema 3 is newer than supported 2");
    EXPECT_EQ(tree(), before) << c.primary;
  }
}

TEST_F(StorePersistence, FailedWriteBackKeepsTheQuarantinedCopy) {
  write(store_path(), kBroken);
  {
    // The quarantine is a rename and still goes through; only writing the replacement store fails.
    // The inner scope ends the fault so that the second load can write.
    ScopedFileFault fault(FileStep::Write, ENOSPC);
    auto loaded = load_store(dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), "io: No space left on device (os error 28)");
  }
  const auto quarantined = names_starting("store.json.corrupt-");
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(read(dir_ / quarantined[0]), kBroken);
  // No dot-named file may remain in the data directory after the failed write.
  EXPECT_TRUE(names_starting(".").empty());
  // The next start reports the same quarantine and recovers.
  auto again = load_store(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recovery, (RecoveryReport{"default", quarantined[0]}));
}

TEST_F(StorePersistence, FirstSaveTakesNoSnapshotLaterSavesKeepFive) {
  StoreHandle handle = loaded_handle();
  // Loading an empty directory writes no store file, so this first save has no earlier content to
  // copy and creates no snapshot folder.
  ASSERT_TRUE(save_store(handle));
  EXPECT_FALSE(fs::exists(dir_ / "snapshots"));

  std::vector<std::string> saved_texts;
  for (int i = 0; i < 7; ++i) {
    // Read before the save, because a snapshot holds the file that the save is about to replace.
    // Seven saves take seven snapshots; after pruning, those from rounds 2 to 6 remain, so listed
    // snapshot 0 matches saved text 2 and snapshot 4 matches saved text 6.
    saved_texts.push_back(read(store_path()));
    handle.store.ui.theme = "theme-" + std::to_string(i);
    ASSERT_TRUE(save_store(handle));
  }
  auto snapshots = list_snapshots(store_path());
  ASSERT_TRUE(snapshots);
  ASSERT_EQ(snapshots->size(), 5u);
  // The newest five, each a byte copy of the file as it was before its save.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(read((*snapshots)[i]), saved_texts[i + 2]) << i;
  auto reread = load_store(dir_);
  ASSERT_TRUE(reread);
  // The last theme lives only in the store file; the newest snapshot still holds theme-5.
  EXPECT_EQ(reread->handle.store.ui.theme, "theme-6");
}

TEST_F(StorePersistence, SaveWritesTheCurrentSchemaVersion) {
  StoreHandle handle = loaded_handle();
  // A version from the handle must not reach the disk, since a file marked 7 would be refused by
  // the next load. Saving corrects the handle as well as the file.
  handle.store.schema_version = 7;
  ASSERT_TRUE(save_store(handle));
  EXPECT_EQ(handle.store.schema_version, 2u);
  EXPECT_TRUE(read(store_path()).starts_with("{\n  \"schema_version\": 2,\n"));
}

TEST_F(StorePersistence, TextsThatAreNotUtf8AreSavedSoTheNextLoadReadsThem) {
  StoreHandle handle = loaded_handle();
  Profile profile;
  profile.id = "p";
  profile.name = "caf\xE9";  // a file name in Latin-1
  // A system message in an 8-bit locale.
  profile.last_update = UpdateOutcome{false, std::nullopt, "\xD0\xE5\xF1\xF3\xF0\xF1 busy", 1};
  handle.store.profiles.push_back(profile);
  ASSERT_TRUE(save_store(handle));
  auto reread = load_store(dir_);
  ASSERT_TRUE(reread) << reread.error().to_string();
  EXPECT_EQ(reread->recovery, std::nullopt);  // nothing quarantined
  ASSERT_EQ(reread->handle.store.profiles.size(), 1u);
  // The lone byte 0xE9 is not valid UTF-8 and comes back as the three-byte replacement character
  // U+FFFD.
  EXPECT_EQ(reread->handle.store.profiles[0].name, "caf\xEF\xBF\xBD");
  std::string replaced;
  // None of the six high bytes is followed by a valid continuation byte, so each becomes a
  // replacement character of its own and the ASCII tail is kept.
  for (int i = 0; i < 6; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(reread->handle.store.profiles[0].last_update->detail, replaced + " busy");
}

TEST_F(StorePersistence, FailedSaveLeavesTheStoreFileAsItWas) {
  StoreHandle handle = loaded_handle();
  ASSERT_TRUE(save_store(handle));
  const std::string before = read(store_path());
  // Changes the store so that a save which did get through would alter the file and be noticed.
  handle.store.ui.lang = "zh-CN";

  struct Case {
    FileStep step;
    int skip;  // 0: the snapshot write fails; 1: the store write itself fails
  };
  // A save writes the snapshot before the store file, so a skip of 1 lets the snapshot pass that
  // step and hits the store write instead. The last entry fails the snapshot's rename. In both
  // phases the old store must survive.
  for (const Case& c :
       {Case{FileStep::Create, 0}, Case{FileStep::Write, 1}, Case{FileStep::Sync, 1},
        Case{FileStep::Rename, 1}, Case{FileStep::Rename, 0}}) {
    ScopedFileFault fault(c.step, EIO, c.skip);
    auto saved = save_store(handle);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "io: Input/output error (os error 5)");
    EXPECT_EQ(read(store_path()), before);
    EXPECT_TRUE(names_starting(".").empty());
  }
  // The same handle saves normally once the faults are gone, so a failed save leaves it usable.
  ASSERT_TRUE(save_store(handle));
  EXPECT_NE(read(store_path()), before);
}

TEST_F(StorePersistence, ListSnapshotsKeepsOnlySnapshotFiles) {
  EXPECT_TRUE(list_snapshots(store_path())->empty());  // no data dir, no snapshots folder
  write(snapshot("2"), "b");
  write(snapshot("10"), "a");
  write(dir_ / "snapshots" / "store-.json", "x");
  write(dir_ / "snapshots" / "store-1.json.bak", "x");
  write(dir_ / "snapshots" / "Store-3.json", "x");
  // The directory and the link have valid snapshot names but are left out of the list because they
  // are not regular files. A load is stricter and refuses a directory found under such a name.
  fs::create_directories(snapshot("4"));
  fs::create_symlink(snapshot("2"), snapshot("5"));
  auto listed = list_snapshots(store_path());
  ASSERT_TRUE(listed) << listed.error().to_string();
  // Names are compared as text, so 10 comes before 2. Age order therefore depends on stamps with
  // the same number of digits, such as the 19-digit ones in the recovery tests.
  EXPECT_EQ(*listed, (std::vector<fs::path>{snapshot("10"), snapshot("2")}));  // by name

  fs::remove_all(dir_ / "snapshots");
  // A missing folder means an empty list, but a file in its place is an error.
  write(dir_ / "snapshots", "file");
  auto refused = list_snapshots(store_path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io: expected a directory");
}

TEST_F(StorePersistence, RestoreSnapshotFindsOnlyListedNames) {
  write(snapshot("1000000000000000001"), store_text("kept"));
  write(store_path(), store_text("current"));
  write(dir_ / "snapshots" / "notes.json", store_text("other"));
  const auto before = tree();

  auto restored = restore_snapshot(store_path(), "store-1000000000000000001.json");
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->profiles.at(0).name, "kept");

  // The name is matched exactly against the listed snapshots and is not joined to a path first.
  // That is why names leading to files that do exist, such as the store itself through a parent
  // step, are still reported as not found.
  for (std::string_view name : {"../store.json", "STORE-1000000000000000001.json", "notes.json",
                                "snapshots/store-1000000000000000001.json", ""}) {
    auto missing = restore_snapshot(store_path(), name);
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error().to_string(), "io: Snapshot not found") << name;
    EXPECT_EQ(missing.error().io_error()->kind(), platform::IoErrorKind::NotFound);
  }
  // Restoring returns the parsed store and writes nothing; even the successful call above left the
  // current store file alone.
  EXPECT_EQ(tree(), before);
}

TEST_F(StorePersistence, RestoreSnapshotReportsParseErrors) {
  // There is no store file in this test, so both errors come from the snapshots. A newer schema
  // and malformed JSON stay distinguishable by kind.
  write(snapshot("1"), store_text("future", 3));
  write(snapshot("2"), kBroken);
  EXPECT_EQ(restore_snapshot(store_path(), "store-1.json").error().kind(),
            CoreError::Kind::SchemaTooNew);
  EXPECT_EQ(restore_snapshot(store_path(), "store-2.json").error().kind(), CoreError::Kind::Json);
}

}  // namespace
}  // namespace korvalen::store
