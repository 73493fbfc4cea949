/*
 * Tests how a process running as root hands a program over to the desktop user. The first test
 * checks only the rewriting of an environment. The second goes the whole way: it finds the user
 * from SUDO_UID, prepares an environment and starts a script as that user. The script is detached,
 * so it reports its ids through a file that the test waits for.
 */
#include "korvalen/platform/desktop_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "korvalen/platform/process.h"

namespace korvalen::platform {
namespace {

using namespace std::chrono_literals;

TEST(DesktopUserTest, TheEnvironmentBecomesTheUsers) {
  const DesktopUser user{1000, 1000, "ada", "/home/ada", {1000}};
  const auto environment =
      environment_for(user, {"HOME=/root", "USER=root", "SUDO_UID=1000", "SUDO_COMMAND=/bin/x",
                             "PKEXEC_UID=1000", "XDG_RUNTIME_DIR=/run/user/0", "DISPLAY=:0"});
  EXPECT_NE(std::find(environment.begin(), environment.end(), "HOME=/home/ada"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "USER=ada"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "LOGNAME=ada"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "DISPLAY=:0"), environment.end());
  for (const std::string& entry : environment) {
    EXPECT_NE(entry.rfind("SUDO_", 0), 0u) << entry;
    EXPECT_NE(entry.rfind("PKEXEC_", 0), 0u) << entry;
    // Only root's value is ruled out; an entry with another runtime directory would pass.
    EXPECT_NE(entry, "XDG_RUNTIME_DIR=/run/user/0");
  }
}

TEST(DesktopUserTest, StartsAProgramAsTheUserWithoutRootsGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::setenv("SUDO_UID", "65534", 1);
  const auto user = invoking_desktop_user();
  ::unsetenv("SUDO_UID");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 65534u);

  std::string pattern = (std::filesystem::temp_directory_path() / "desktop-user-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700 for root. It is opened up below because the
  // script runs as uid 65534 and has to write there.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ::chmod(dir.c_str(), 0777);
  const auto script = dir / "report.sh";
  // The report is written under a temporary name and then renamed, so that the waiting loop cannot
  // see a half-written file. The uid comes first, then the group ids.
  std::ofstream(script) << "#!/bin/sh\nid -u > \"$OUT.tmp\"; id -G >> \"$OUT.tmp\"; "
                           "mv \"$OUT.tmp\" \"$OUT\"\n";
  ::chmod(script.c_str(), 0755);
  const auto out = dir / "out";
  auto environment = environment_for(*user, {"PATH=/usr/bin:/bin"});
  set_environment_entry(environment, "OUT", out.string());
  ASSERT_TRUE(start_detached_as(*user, script, environment));

  // On a timeout the file is missing, the report stays empty and the extraction of uid below fails
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  std::ifstream in(out);
  const std::string report(std::istreambuf_iterator<char>(in), {});
  std::istringstream lines(report);
  std::string uid, group;
  ASSERT_TRUE(lines >> uid) << report;
  EXPECT_EQ(uid, "65534");
  while (lines >> group) EXPECT_NE(group, "0") << report;

  // A program that cannot be started must be reported to the caller, even though the start is
  // detached.
  EXPECT_FALSE(start_detached_as(*user, dir / "missing", environment));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvalen::platform
