// Where an engine is looked for (beside the program, the data directory's binaries, a mihomo
// named in the environment, PATH), and the first engine manager's binary: the stored engine's
// own, else a mihomo named in the environment (anything that exists), else an installed mihomo,
// else an installed sing-box.

#include "lifecycle/engine_binary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "../support/shell_test_support.h"
#include "engine/ensure_core_running.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;

// What the environment variable holds in a case. Unset, Empty and Missing all fall through to the
// installed engines; the other three name something that exists and are taken.
enum class Named { Unset, Empty, File, Directory, RelativeFile, Missing };
// Which candidate must win; Nothing stands for an empty result.
enum class Chosen { Configured, Named, Mihomo, SingBox, Nothing };

struct BinaryCase {
  const char* name;
  // Whether the caller passes a path for the stored engine; when it does, that path wins over
  // everything else.
  bool configured_found;
  Named named;
  std::vector<const char*> installed;  // engines in the data directory's binaries folder
  Chosen expected;
};

// The file is empty and gets no execute permission. That is enough in the binaries folder and for
// the named engine, where the lookups accept it as it is; on PATH the test has to set the
// permission itself.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

TEST(ResolveEngineBinary, FallsBackFromTheStoredEngineToTheEnvironmentThenMihomoThenSingBox) {
  // Nothing beside the test program may be taken for an installed engine.
  ASSERT_FALSE(locate_core_binary("/nonexistent", "mihomo"));
  // The lookup also goes through the environment and PATH, so an engine installed on the machine
  // ends the test here instead of spoiling the cases that expect nothing.
  ASSERT_FALSE(locate_core_binary("/nonexistent", "sing-box"));
  const std::vector<BinaryCase> cases = {
      {"stored engine first", true, Named::File, {"mihomo", "sing-box"}, Chosen::Configured},
      {"named file", false, Named::File, {"mihomo", "sing-box"}, Chosen::Named},
      {"named directory", false, Named::Directory, {"sing-box"}, Chosen::Named},
      {"named relative path", false, Named::RelativeFile, {}, Chosen::Named},
      {"named missing: mihomo", false, Named::Missing, {"mihomo", "sing-box"}, Chosen::Mihomo},
      {"named missing: sing-box", false, Named::Missing, {"sing-box"}, Chosen::SingBox},
      {"unset: sing-box", false, Named::Unset, {"sing-box"}, Chosen::SingBox},
      {"named missing: nothing", false, Named::Missing, {}, Chosen::Nothing},
      {"empty: nothing", false, Named::Empty, {}, Chosen::Nothing},
      {"unset: nothing", false, Named::Unset, {}, Chosen::Nothing},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so an engine placed for one case cannot be found in the next.
    testing::TempDir scratch;
    const fs::path data_dir = scratch.path() / "data";
    for (const char* engine : c.installed) touch(data_dir / "binaries" / engine);
    // Never created on disk: the stored engine's path is expected back as given, without a check
    // that it exists.
    const fs::path configured = scratch.path() / "stored" / "mihomo";
    const fs::path named_file = scratch.path() / "elsewhere" / "mihomo-custom";
    // Present in every case, named or not, so the cases that leave the variable unset also show
    // that the file is not found by itself.
    touch(named_file);
    const fs::path named_dir = scratch.path() / "elsewhere";

    std::optional<std::string> named;
    if (c.named == Named::Empty) named = "";
    if (c.named == Named::File) named = named_file.string();
    if (c.named == Named::Directory) named = named_dir.string();
    // Relative to the folder the test runs in; the result must still be absolute, because a
    // relative path would change its meaning with the working folder.
    if (c.named == Named::RelativeFile) named = fs::relative(named_file).string();
    if (c.named == Named::Missing) named = (scratch.path() / "gone" / "mihomo").string();
    ScopedEnv env(kMihomoBinaryVariable, named ? named->c_str() : nullptr);

    const auto chosen = resolve_engine_binary(
        c.configured_found ? std::optional(configured) : std::nullopt, data_dir);
    switch (c.expected) {
      case Chosen::Configured:
        EXPECT_EQ(chosen, configured);
        break;
      case Chosen::Named:
        ASSERT_TRUE(chosen);
        EXPECT_TRUE(chosen->is_absolute()) << *chosen;
        // Compares the file itself, not the spelling: a relative path made absolute may still hold
        // ".." parts.
        EXPECT_TRUE(fs::equivalent(*chosen, c.named == Named::Directory ? named_dir : named_file));
        break;
      case Chosen::Mihomo:
        EXPECT_EQ(chosen, data_dir / "binaries" / "mihomo");
        break;
      case Chosen::SingBox:
        EXPECT_EQ(chosen, data_dir / "binaries" / "sing-box");
        break;
      case Chosen::Nothing:
        EXPECT_EQ(chosen, std::nullopt);
        break;
    }
  }
}

// The first place that has the engine wins, and the variable counts for mihomo alone. In the
// sing-box case the named file is therefore passed over, path0 is empty, and path1 gives the
// result.
TEST(LocateCoreBinary, TheDataDirectoryThenTheEnvironmentThenThePath) {
  struct LocateCase {
    const char* name;
    const char* label;
    bool in_data_dir;
    bool named;
    std::vector<const char*> on_path;  // what each PATH entry holds: "exec", "plain", "dir", ""
    const char* expected;              // "data", "named", "path0", "path1", "" for none
  };
  const std::vector<LocateCase> cases = {
      {"data directory first", "mihomo", true, true, {"exec"}, "data"},
      {"named before PATH", "mihomo", false, true, {"exec"}, "named"},
      {"sing-box ignores the mihomo variable", "sing-box", false, true, {"", "exec"}, "path1"},
      {"PATH skips a file that cannot run", "mihomo", false, false, {"plain", "exec"}, "path1"},
      {"PATH skips a directory", "mihomo", false, false, {"dir", "exec"}, "path1"},
      {"nothing anywhere", "mihomo", false, false, {"plain", ""}, ""},
  };
  for (const LocateCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    const fs::path data_dir = scratch.path() / "data";
    if (c.in_data_dir) touch(data_dir / "binaries" / c.label);
    // Its name differs from the label on purpose: a named engine is taken whatever it is called.
    const fs::path named = scratch.path() / "elsewhere" / "engine-build";
    touch(named);
    std::string path_variable = "relative-dir";  // never searched
    // Holds the place each PATH entry would have the engine, even when nothing is put there, so
    // that index 0 is path0 and index 1 is path1.
    std::vector<fs::path> entries;
    for (std::size_t i = 0; i < c.on_path.size(); ++i) {
      const fs::path dir = scratch.path() / ("path" + std::to_string(i));
      fs::create_directories(dir);
      // Made a string so that the comparisons below look at the text; comparing two const char*
      // would compare addresses.
      const std::string kind = c.on_path[i];
      if (kind == "exec" || kind == "plain") {
        touch(dir / c.label);
        // "plain" ends up without a single execute bit, so it cannot be run even by root.
        fs::permissions(dir / c.label,
                        kind == "exec" ? fs::perms::owner_all : fs::perms::owner_read);
      }
      // A folder normally carries execute bits too, so a test of that permission alone would take
      // it for a program.
      if (kind == "dir") fs::create_directories(dir / c.label);
      entries.push_back(dir / c.label);
      // With two entries PATH becomes relative-dir, path0 and path1, in that order and joined by
      // colons.
      path_variable += ":" + dir.string();
    }
    // Replaces the machine's PATH entirely, so an engine installed there cannot be found in place
    // of the expected one.
    ScopedEnv path_env("PATH", path_variable);
    ScopedEnv named_env(kMihomoBinaryVariable, c.named ? named.c_str() : nullptr);

    const auto found = locate_core_binary(data_dir, c.label);
    const std::string expected = c.expected;
    if (expected.empty()) {
      EXPECT_EQ(found, std::nullopt);
    } else if (expected == "data") {
      EXPECT_EQ(found, data_dir / "binaries" / c.label);
    } else if (expected == "named") {
      EXPECT_EQ(found, named);
    } else {
      EXPECT_EQ(found, entries.at(expected == "path0" ? 0 : 1));
    }
  }
}

}  // namespace
}  // namespace korvalen::desktop
