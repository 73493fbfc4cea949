// The first engine manager's binary: the stored engine's own, else a mihomo named in the
// environment (anything that exists), else an installed mihomo, else an installed sing-box.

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

enum class Named { Unset, Empty, File, Directory, RelativeFile, Missing };
enum class Chosen { Configured, Named, Mihomo, SingBox, Nothing };

struct BinaryCase {
  const char* name;
  bool configured_found;
  Named named;
  std::vector<const char*> installed;  // engines in the data directory's binaries folder
  Chosen expected;
};

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

TEST(ResolveEngineBinary, FallsBackFromTheStoredEngineToTheEnvironmentThenMihomoThenSingBox) {
  // Nothing beside the test program may be taken for an installed engine.
  ASSERT_FALSE(locate_core_binary("/nonexistent", "mihomo"));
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
    testing::TempDir scratch;
    const fs::path data_dir = scratch.path() / "data";
    for (const char* engine : c.installed) touch(data_dir / "binaries" / engine);
    const fs::path configured = scratch.path() / "stored" / "mihomo";
    const fs::path named_file = scratch.path() / "elsewhere" / "mihomo-custom";
    touch(named_file);
    const fs::path named_dir = scratch.path() / "elsewhere";

    std::optional<std::string> named;
    if (c.named == Named::Empty) named = "";
    if (c.named == Named::File) named = named_file.string();
    if (c.named == Named::Directory) named = named_dir.string();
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

}  // namespace
}  // namespace korvalen::desktop
