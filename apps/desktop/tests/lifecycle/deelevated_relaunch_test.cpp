/*
 * Checks the relaunch of a root process as the desktop user behind it, and the marker file that
 * keeps this from going round in a loop. The environment tells which user that is, so the fixture
 * starts each test without the variables concerned. A marker written by one call decides the next,
 * so the order of calls within a test matters. The tests that really start a program need root and
 * are skipped without it.
 */
#include "lifecycle/deelevated_relaunch.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "../support/shell_test_support.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;

// An age counts in whole seconds and must be below 120: 119999 ms is 119 s and still fresh, 120 s
// is not. A moment one second ahead of now is refused, so a clock set back does not make a marker
// fresh.
TEST(DeelevateWindowTest, CountsWholeSecondsAndRefusesTheFuture) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::system_clock::duration age;
    bool fresh;
  };
  for (const Case& given : {Case{0s, true}, Case{119s, true}, Case{119999ms, true},
                            Case{120s, false}, Case{121s, false}, Case{-1s, false}}) {
    EXPECT_EQ(within_deelevate_window(now - given.age, now), given.fresh)
        << std::chrono::duration_cast<std::chrono::milliseconds>(given.age).count() << " ms";
  }
}

// Sets environment variables for one test and puts them back.
class ScopedVariables {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The value is copied because the pointer from getenv may not survive the next setenv. nullopt
    // records that the variable was unset, which is not the same as set but empty.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariables() {
    // Backwards, because one name may be saved twice, by SetUp and again by the test. The first
    // saved value is the original one and has to be written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DeelevatedRelaunchTest : public ::testing::Test {
 protected:
  // A test run started through sudo or pkexec would otherwise bring its own user along.
  void SetUp() override {
    variables_.set("SUDO_UID", nullptr);
    variables_.set("PKEXEC_UID", nullptr);
    variables_.set(kDeelevatedVariable, nullptr);
  }
  std::filesystem::path marker() const { return dir_.path() / kDeelevateMarkerName; }

  TempDir dir_;
  ScopedVariables variables_;
};

// With the marker variable set, the named user does not matter; with it unset, SUDO_UID 0 is root
// itself, so there is nobody to change to. Continue is expected with or without root, so nothing
// is skipped here.
TEST_F(DeelevatedRelaunchTest, TheMarkerVariableOrNoDesktopUserKeepsTheProcess) {
  variables_.set(kDeelevatedVariable, "");
  variables_.set("SUDO_UID", "65534");
  EXPECT_EQ(relaunch_deelevated(dir_.path(), "/bin/true"), RelaunchOutcome::Continue);
  variables_.set(kDeelevatedVariable, nullptr);
  variables_.set("SUDO_UID", "0");
  EXPECT_EQ(relaunch_deelevated(dir_.path(), "/bin/true"), RelaunchOutcome::Continue);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(DeelevatedRelaunchTest, RootRelaunchesAsTheSudoUserOnceWithinTheWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  variables_.set("SUDO_UID", "65534");
  EXPECT_EQ(relaunch_deelevated(dir_.path(), "/bin/true"), RelaunchOutcome::Relaunched);
  EXPECT_EQ(read_text(marker()), "1");
  // Started as root again at once (the relaunch came back elevated): no loop.
  EXPECT_EQ(relaunch_deelevated(dir_.path(), "/bin/true"), RelaunchOutcome::Continue);
  // The second call used up the marker, so it does not hold back a later start.
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(DeelevatedRelaunchTest, AStaleMarkerOrAFailedStartLeavesNoMarker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  variables_.set("PKEXEC_UID", "65534");
  ASSERT_TRUE(std::ofstream(marker()) << "1");
  // 120 s is the first age outside the window, so this marker counts for nothing and the relaunch
  // goes ahead.
  std::filesystem::last_write_time(marker(), std::filesystem::file_time_type::clock::now() - 120s);
  EXPECT_EQ(relaunch_deelevated(dir_.path(), "/bin/true"), RelaunchOutcome::Relaunched);
  // The relaunch above left a fresh marker, which would itself make the next call return Continue
  // and hide the failed start.
  std::filesystem::remove(marker());
  // A program the user may not run: the start fails, the marker goes again.
  const auto locked = dir_.path() / "locked";
  std::filesystem::copy_file("/bin/true", locked);
  // Only the owner, root, may run the copy, so starting it as user 65534 fails.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_EQ(relaunch_deelevated(dir_.path(), locked), RelaunchOutcome::Continue);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

}  // namespace
}  // namespace korvalen::desktop
