/*
 * Checks how a running process is recognised as the program's own core rather than an engine the
 * user started. The first test feeds argument lists to the pure comparison, which looks for the
 * engine's directory flag with our runtime directory as its value. The second starts two real
 * processes from one binary and asks about each by pid, so that only their command lines tell them
 * apart.
 */
#include "engine/core_identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"
#include "korvalen/platform/process.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// `arguments` is the full list with the program name first; `executable` is given separately.
struct CommandLineCase {
  std::vector<std::string> arguments;
  std::string executable;
  bool ours;
};

// Paths are compared after normalising, so a trailing slash or "runtime/../runtime" still matches,
// while the relative "runtime" does not. The flag depends on the engine: -d counts for mihomo, -D
// or --directory for sing-box. In the last case -d stands in the program name's place and is
// skipped, leaving a path without a flag.
TEST(CommandLineNamesRuntimeDir, OnlyTheEnginesDirectoryFlagNamingOurDirectoryCounts) {
  const fs::path runtime = "/home/u/.local/share/k/runtime";
  const std::vector<CommandLineCase> cases = {
      {{"/opt/mihomo", "-d", runtime.string(), "-f", "/c.yaml"}, "/opt/mihomo", true},
      {{"/opt/mihomo", "-f", "/c.yaml", "-d=" + runtime.string()}, "/opt/mihomo", true},
      {{"/opt/mihomo", "--d", runtime.string() + "/"}, "/opt/mihomo", true},
      {{"/opt/mihomo", "-d", runtime.string() + "/../runtime"}, "/opt/mihomo", true},
      {{"/opt/sing-box", "run", "-D", runtime.string(), "-c", "c", "--disable-color"},
       "/opt/sing-box",
       true},
      {{"/opt/sing-box", "run", "--directory=" + runtime.string()}, "/opt/sing-box", true},
      // The user's own engines, and flags of the other engine.
      {{"/opt/mihomo", "-d", "/home/u/.config/mihomo"}, "/opt/mihomo", false},
      {{"/opt/mihomo"}, "/opt/mihomo", false},
      {{"/opt/mihomo", "-f", runtime.string() + "/config.yaml"}, "/opt/mihomo", false},
      {{"/opt/mihomo", "-D", runtime.string()}, "/opt/mihomo", false},
      {{"/opt/sing-box", "run", "-d", runtime.string()}, "/opt/sing-box", false},
      {{"/opt/mihomo", "-d"}, "/opt/mihomo", false},
      {{"/opt/mihomo", "-d", "runtime"}, "/opt/mihomo", false},
      {{"/opt/mihomo", "-dx", runtime.string()}, "/opt/mihomo", false},
      // The program name itself is no argument.
      {{"-d", runtime.string()}, "/opt/mihomo", false},
  };
  for (const CommandLineCase& c : cases) {
    EXPECT_EQ(command_line_names_runtime_dir(c.arguments, c.executable, runtime), c.ours)
        << ::testing::PrintToString(c.arguments);
  }
}

TEST(DescriptorMayNameOurCore, ALegacyDescriptorsPidRunningElsewhereIsNotOurs) {
  const testing::TempDir dir;
  const fs::path runtime = dir.path() / "runtime";
  fs::create_directories(runtime);
  const fs::path engine = testing::install_test_engine(dir.path() / "bin", "mihomo");
  testing::write_file(dir.path() / "bin" / "idle.yaml", "mixed-port: 0\n");
  const auto run_for = [&](const fs::path& home) {
    platform::SpawnRequest request;
    request.executable = engine;
    request.arguments = {"-d", home.string(), "-f", (dir.path() / "bin" / "idle.yaml").string()};
    return platform::spawn_process(request).value();
  };
  // Both processes have to be running while their pids are looked up, so the handles are kept to
  // the end of the test.
  platform::ChildProcess ours = run_for(runtime);
  platform::ChildProcess users = run_for(dir.path() / "users-home");

  // No start_time is set, which leaves the command line to decide.
  CoreDescriptor legacy;
  legacy.binary_path = engine;
  legacy.pid = static_cast<std::uint32_t>(ours.pid());
  EXPECT_TRUE(descriptor_may_name_our_core(legacy, runtime));
  legacy.pid = static_cast<std::uint32_t>(users.pid());
  EXPECT_FALSE(descriptor_may_name_our_core(legacy, runtime));
  // With a start time, that settles it in the identity checks.
  CoreDescriptor current = legacy;
  // Keeps the pid just refused; the start time alone turns the answer to true.
  current.start_time = 1;
  EXPECT_TRUE(descriptor_may_name_our_core(current, runtime));
}

}  // namespace
}  // namespace korvalen::desktop
