#include "engine/leftover_cores.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "../support/proc_lookup.h"
#include "engine_test_support.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/process_inspect.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The engines beside the running test program, which count as cores of this program too.
std::vector<fs::path> engines_beside_this_program() {
  const fs::path dir = platform::current_executable_path().value().parent_path();
  return {dir / "mihomo", dir / "sing-box"};
}

std::vector<fs::path> sorted(std::vector<fs::path> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

TEST(FindCoreExecutables, ListsEveryPlaceAnEngineOfOursCanRunFrom) {
  const TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "runtime");
  fs::create_directories(data / "tun-binaries" / "1.18.0");
  fs::create_directories(data / "tun-binaries" / "1.19.1");
  const fs::path binary = data / "mihomo";  // also found in the data directory itself: listed once

  std::vector<fs::path> expected = engines_beside_this_program();
  for (const fs::path& folder :
       {data / "tun-binaries" / "1.18.0", data / "tun-binaries" / "1.19.1", data}) {
    expected.push_back(folder / "mihomo");
    expected.push_back(folder / "sing-box");
  }
  EXPECT_EQ(find_core_executables(binary, data / "runtime"), sorted(expected));
}

TEST(FindCoreExecutables, WithoutTunBinariesOrDataDirectory) {
  const TempDir dir;
  const fs::path binary = dir.path() / "elsewhere" / "mihomo";

  std::vector<fs::path> expected = engines_beside_this_program();
  expected.push_back(binary);
  expected.push_back(dir.path() / "mihomo");
  expected.push_back(dir.path() / "sing-box");
  EXPECT_EQ(find_core_executables(binary, dir.path() / "runtime"), sorted(expected));

  expected = engines_beside_this_program();
  expected.push_back(binary);
  EXPECT_EQ(find_core_executables(binary, "runtime"), sorted(expected));
}

class LeftoverCoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime_);
    leftover_ = testing::install_test_engine(data_, "mihomo");
    current_ = testing::install_test_engine(data_ / "tun-binaries" / "1.19.1", "mihomo");
    // Same file name, but not one of our places: another installation.
    foreign_ = testing::install_test_engine(dir_.path() / "other-install", "mihomo");
  }

  // Runs `engine` for the directory `home`, its controller on a port of the kernel's choosing,
  // until it is killed.
  platform::ChildProcess run(const fs::path& engine, const fs::path& home) {
    const fs::path config = engine.parent_path() / "config.yaml";
    testing::write_file(config, "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n");
    platform::SpawnRequest request;
    request.executable = engine;
    request.arguments = {"-d", home.string(), "-f", config.string()};
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child.has_value()) << child.error().to_string();
    return std::move(*child);
  }

  // Waits until the engine listens: it has read its configuration by then, which the test
  // engine does in a child of its own that is a copy of the engine until it runs the reader.
  static bool started(const platform::ChildProcess& child) {
    return testing::eventually([&] { return !testing::listening_ports_of(child.pid()).empty(); });
  }

  static std::uint32_t pid_of(const platform::ChildProcess& child) {
    return static_cast<std::uint32_t>(child.pid());
  }

  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path runtime_ = data_ / "runtime";
  fs::path leftover_;
  fs::path current_;
  fs::path foreign_;
};

TEST_F(LeftoverCoresTest, FindsOnlyOurExecutablesRunForOurRuntimeDirectory) {
  platform::ChildProcess leftover = run(leftover_, runtime_);
  platform::ChildProcess current = run(current_, runtime_);
  platform::ChildProcess foreign = run(foreign_, runtime_);
  // The user's own engine, run by hand from the same executable for its own directory.
  platform::ChildProcess users_own = run(leftover_, dir_.path() / "users-mihomo");
  for (const platform::ChildProcess* child : {&leftover, &current, &foreign, &users_own}) {
    ASSERT_TRUE(started(*child));
  }

  const auto candidates = find_core_executables(leftover_, runtime_);
  const auto found = find_leftover_core_processes(candidates, runtime_);
  std::set<std::uint32_t> found_pids;
  for (const LeftoverCore& core : found) found_pids.insert(core.pid);
  EXPECT_EQ(found_pids, (std::set{pid_of(leftover), pid_of(current)}));
  for (const LeftoverCore& core : found) {
    EXPECT_EQ(core.executable, core.pid == pid_of(leftover) ? leftover_ : current_);
    EXPECT_EQ(core.start_time, platform::process_start_time(core.pid).value());
  }
}

TEST(NewControllerSecret, IsAFreshVersion4UuidInLowercaseHex) {
  const std::regex shape("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string secret = new_controller_secret();
    EXPECT_TRUE(std::regex_match(secret, shape)) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(NoFreeControllerPortError, IsAStartFailureWithoutPort) {
  EXPECT_EQ(no_free_controller_port_error(),
            (StartError{"no free port for controller", "startFailed", std::nullopt}));
}

}  // namespace
}  // namespace korvalen::desktop
