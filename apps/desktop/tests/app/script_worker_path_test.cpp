/*
 * Checks where the script worker is looked for, given the path of the program: first in the
 * program's own folder, then in the libexec folder next to its bin folder. An empty path means
 * that neither holds it.
 */
#include "app/script_worker_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/shell_test_support.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// Creates an empty file, and the folders above it.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

TEST(ScriptWorkerPath, BesideTheProgramThenInTheInstalledLibexecFolder) {
  const testing::TempDir dir;
  const fs::path build_tree = dir.path() / "build" / "apps" / "desktop";
  const fs::path installed = dir.path() / "usr";
  touch(build_tree / "korvalen-script-worker");
  touch(installed / "libexec" / "korvalen" / "korvalen-script-worker");

  EXPECT_EQ(script_worker_beside(build_tree / "korvalen-desktop"),
            build_tree / "korvalen-script-worker");
  // From usr/bin/korvalen-desktop the second place is usr/libexec/korvalen. The program file
  // itself is never created here, only its path is used.
  EXPECT_EQ(script_worker_beside(installed / "bin" / "korvalen-desktop"),
            installed / "libexec" / "korvalen" / "korvalen-script-worker");
  // Neither place holds it, or only a directory of that name: no worker.
  EXPECT_EQ(script_worker_beside(dir.path() / "elsewhere" / "bin" / "korvalen-desktop"),
            fs::path());
  fs::create_directories(dir.path() / "odd" / "korvalen-script-worker");
  EXPECT_EQ(script_worker_beside(dir.path() / "odd" / "korvalen-desktop"), fs::path());
}

TEST(ScriptWorkerPath, TheBuiltWorkerSitsBesideTheBuiltProgram) {
  // Uses the real build output, so moving either target to another folder fails here.
  EXPECT_EQ(script_worker_beside(KORVALEN_DESKTOP_EXECUTABLE),
            fs::path(KORVALEN_SCRIPT_WORKER_EXECUTABLE));
}

}  // namespace
}  // namespace korvalen::desktop
