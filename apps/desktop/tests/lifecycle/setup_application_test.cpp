// The setup sequence's order: what an earlier run left behind is settled once the managers
// exist and before any background work, the tray or the streams can act on it.

#include "lifecycle/setup_application.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace korvalen::desktop {
namespace {

TEST(SetupApplication, RunsItsStepsInTheOrderOfTheSequence) {
  const std::vector<std::string_view> expected = {
      "notification centre", "data directory",       "single-instance lock",
      "left-over files",     "settings store",       "main window",
      "engine manager",      "system-proxy manager", "application state",
      "left-over session",   "health monitor",       "update scheduler",
      "launch links",        "tray",                 "controller streams",
      "log retention",       "update check",         "activity reporter"};
  EXPECT_EQ(setup_step_names(), expected);
}

}  // namespace
}  // namespace korvalen::desktop
