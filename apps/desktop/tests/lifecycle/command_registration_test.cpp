// Walks the command table against the dispatcher as the program fills it: every name the web UI
// may call reaches a handler, so none is answered "Command … not found". Each call carries
// arguments that do not parse, so the dispatcher answers it without running the handler.

#include "lifecycle/command_registration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/shell_test_support.h"
#include "app/command_table.h"

namespace korvalen::desktop {
namespace {

using testing::call;
using testing::quoted;

constexpr const char* kUnparsableArguments = "{";

bool reaches_a_handler(CommandDispatcher& dispatcher, const std::string& name) {
  return call(dispatcher, name, kUnparsableArguments).json !=
         quoted(command_not_found_text(name));
}

TEST(CommandRegistration, EveryCommandOfTheTableReachesAHandler) {
  App app;
  CommandDispatcher dispatcher(app);
  register_all_commands(dispatcher);
  std::vector<std::string> missing;
  for (const CommandSpec& spec : command_table()) {
    const std::string name(spec.name);
    if (!reaches_a_handler(dispatcher, name)) missing.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST(CommandRegistration, NamesOutsideTheTableAreNotFound) {
  App app;
  CommandDispatcher dispatcher(app);
  register_all_commands(dispatcher);
  for (const std::string name : {"core_statu", "Core_status", "no_such_command"}) {
    EXPECT_FALSE(reaches_a_handler(dispatcher, name)) << name;
  }
}

}  // namespace
}  // namespace korvalen::desktop
