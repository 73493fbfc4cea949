/*
 * Checks the command table as a whole, then the lookup into it: the first test walks the entries
 * to pin their counts and name lengths, the second expects a hit only when case and length match
 * exactly.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace korvalen::desktop {
namespace {

TEST(CommandTable, Holds130UniqueNamesOf40SynchronousCommands) {
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandSpec& spec : command_table()) {
    names.insert(spec.name);
    sync += spec.mode == CommandMode::Sync;
    EXPECT_GE(spec.name.size(), 7u) << spec.name;
    EXPECT_LE(spec.name.size(), 30u) << spec.name;
  }
  // A name listed twice enters the set once, so one duplicate among 130 entries gives 129 here.
  EXPECT_EQ(names.size(), 130u);
  EXPECT_EQ(command_table().size(), 130u);
  EXPECT_EQ(sync, 40u);
}

TEST(CommandTable, MatchesNamesExactly) {
  EXPECT_EQ(find_command("core_status")->mode, CommandMode::Sync);
  EXPECT_EQ(find_command("set_active_profile")->mode, CommandMode::Deferred);
  EXPECT_EQ(find_command("notification_action")->mode, CommandMode::Deferred);
  // Its service probe may wait 500 ms: it never runs on the synchronous command thread.
  EXPECT_EQ(find_command("platform_capabilities")->mode, CommandMode::Deferred);
  EXPECT_FALSE(find_command("Core_status"));
  EXPECT_FALSE(find_command("core_status "));
  EXPECT_FALSE(find_command(""));
}

}  // namespace
}  // namespace korvalen::desktop
