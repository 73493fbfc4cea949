// The service's command line: every option it knows, and a refusal that names what it did not
// take.

#include "service_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvalen::service {
namespace {

// Takes the arguments by value because the parser gets mutable pointers into these strings. They
// die on return, so the parsed options must not point into argv.
Result<ServiceOptions, std::string> parse(std::vector<std::string> arguments) {
  // Inserted before any pointer is taken, since insertion moves the strings and would leave
  // earlier pointers dangling.
  arguments.insert(arguments.begin(), "korvalen-service");
  std::vector<char*> argv;
  // No null pointer ends this argv, so the parser has to stop at the count.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return parse_service_options(static_cast<int>(argv.size()), argv.data());
}

TEST(ServiceOptions, ReadsEveryOption) {
  const auto options =
      parse({"--foreground", "--socket", "/run/s.sock", "--desktop", "/d", "--core", "/c",
             "--runtime-root", "/r", "--group", "", "--allow-dir", "/a", "--allow-dir", "/b",
             "--stop-grace-ms", "250"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_TRUE(options->foreground);
  EXPECT_EQ(options->socket_path, "/run/s.sock");
  EXPECT_EQ(options->desktop, std::filesystem::path("/d"));
  EXPECT_EQ(options->core, std::filesystem::path("/c"));
  EXPECT_EQ(options->runtime_root, "/r");
  // An empty argument counts as a given value, not a missing one.
  EXPECT_EQ(options->group, "");
  // A repeated --allow-dir adds to the list in command-line order instead of replacing the earlier
  // directory.
  EXPECT_EQ(options->allowed_directories, (std::vector<std::filesystem::path>{"/a", "/b"}));
  EXPECT_EQ(options->stop_grace, std::chrono::milliseconds(250));
}

TEST(ServiceOptions, RefusalsNameTheOption) {
  // Messages must match exactly. An equals sign is not split off, so --socket=/run/s.sock is
  // reported whole as an unknown option.
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--foreground", "--bogus"}, "unknown option --bogus"},
      {{"--bogus", "value"}, "unknown option --bogus"},
      {{"--socket=/run/s.sock"}, "unknown option --socket=/run/s.sock"},
      {{"stray"}, "unknown option stray"},
      {{"--socket"}, "missing value for --socket"},
      {{"--stop-grace-ms", "soon"}, "invalid value for --stop-grace-ms: soon"},
      {{"--allow-dir", "relative"}, "allowed directory must be absolute: relative"},
  };
  for (const auto& c : cases) {
    const auto options = parse(c.arguments);
    // A row that parses ends the test here, before error() is read; a wrong message lets later
    // rows run. Each row needs at least one argument for front().
    ASSERT_FALSE(options) << c.arguments.front();
    EXPECT_EQ(options.error(), c.error) << c.arguments.front();
  }
}

}  // namespace
}  // namespace korvalen::service
