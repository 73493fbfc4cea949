// The version probe against small scripts, and core_binary_info_for through the dispatcher.

#include "commands/engine/core_binary_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "../../support/shell_test_support.h"
#include "app/app_state.h"
#include "commands/engine/engine_commands.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;

// Replaces a script that is already there, so one path can serve several cases, and returns the
// path for use in the caller's expression.
fs::path write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProbeCoreVersionTest, FirstLineOfTheFirstRunThatExitsWithZero) {
  testing::TempDir dir;
  // The probe calls the program with -v first and with version second. In the first case -v exits
  // with 1, so the second run decides, and its line "  v1.2 " is trimmed to "v1.2". A first run
  // that exits with 0 but prints nothing also leads to the second. The byte written as octal 377
  // is not valid UTF-8 and comes back as U+FFFD; that literal is split before "b" because b would
  // be read as another hex digit.
  const struct {
    std::string name;
    std::string script;
    std::optional<std::string> version;
  } cases[] = {
      {"-v fails, version prints two lines",
       "[ \"$1\" = version ] || exit 1\nprintf '  v1.2 \\nsecond\\n'\n", "v1.2"},
      {"-v prints with spaces and CRLF", "printf '  Mihomo Meta v1 \\r\\nmore\\r\\n'\n",
       "Mihomo Meta v1"},
      {"-v prints nothing", "[ \"$1\" = version ] && echo second-try\nexit 0\n", "second-try"},
      {"never a version", "echo '   '\nexit 0\n", std::nullopt},
      {"invalid UTF-8", "printf 'a\\377b\\n'\n", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) {
    const fs::path script = write_script(dir.path() / "engine", c.script);
    EXPECT_EQ(probe_core_version(script), c.version) << c.name;
  }
  // A path with no file gives no version, just like a program that prints none.
  EXPECT_EQ(probe_core_version(dir.path() / "absent"), std::nullopt);
}

TEST(ProbeCoreVersionTest, AHungExecutableIsKilledAtTheTimeOut) {
  testing::TempDir dir;
  const fs::path pids = dir.path() / "pids";
  // exec keeps the probed process's pid, so the recorded pid is the child the probe must end.
  const fs::path script =
      write_script(dir.path() / "engine", "echo $$ >> '" + pids.string() + "'\nexec sleep 600\n");
  // Each run may take 300 ms and there are two, so the probe should end well within a second. The
  // bound of 30 seconds leaves room for a slow machine and is still far below the script's sleep
  // of 600.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_core_version(script, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  std::ifstream in(pids);
  int runs = 0;
  // Signal 0 sends nothing and only asks whether the pid exists. A killed child that nobody waited
  // for would still exist as a zombie, so this also checks that the probe reaped it.
  for (pid_t pid = 0; in >> pid; ++runs) {
    EXPECT_NE(::kill(pid, 0), 0) << "run " << runs << " still alive";
  }
  // Each run appends one line to the file. Two lines mean that a time-out of -v doesn't keep the
  // probe from trying version.
  EXPECT_EQ(runs, 2) << "-v, then version";
}

// Gives the command a data directory of its own, so that what it finds under binaries is just what
// a test has put there.
class CoreBinaryInfoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
    register_engine_commands(dispatcher_);
  }

  testing::TempDir dir_;
  std::shared_ptr<App> app_ = std::make_shared<App>();
  CommandDispatcher dispatcher_{*app_};
};

TEST_F(CoreBinaryInfoCommandTest, MissingThenInstalledInTheDataDirectory) {
  EXPECT_EQ(call(dispatcher_, "core_binary_info_for", R"({"engine":"mihomo"})").json,
            R"({"path":"","source":"missing","version":""})");
  fs::create_directories(dir_.path() / "binaries");
  const fs::path sing_box =
      write_script(dir_.path() / "binaries" / "sing-box", "echo 'sing-box version 1.14.1'\n");
  // Both spellings select sing-box here, whereas core_install takes only "singbox" for it.
  for (const char* name : {"singbox", "sing-box"}) {
    const CommandReply reply = call(dispatcher_, "core_binary_info_for",
                                    std::string(R"({"engine":")") + name + "\"}");
    // The reply is compared as text, so the keys must be inserted in the order in which the
    // command writes them; ordered_json keeps that order.
    nlohmann::ordered_json expected;
    expected["path"] = sing_box.string();
    expected["source"] = "data";
    expected["version"] = "sing-box version 1.14.1";
    EXPECT_EQ(reply.json, expected.dump()) << name;
  }
  EXPECT_EQ(call(dispatcher_, "core_binary_info_for", R"({"engine":""})").json,
            R"({"path":"","source":"missing","version":""})")
      << "any other text is mihomo";
  EXPECT_FALSE(call(dispatcher_, "core_binary_info_for", R"({})").ok);
}

// Whole path components are compared, not characters: "/data/app2/..." begins with the text
// "/data/app" but lies outside it. A final slash on the directory changes nothing, and a parent is
// not within its child.
TEST(PathIsWithinTest, ComponentByComponent) {
  EXPECT_TRUE(path_is_within("/data/app/binaries/mihomo", "/data/app"));
  EXPECT_TRUE(path_is_within("/data/app/binaries/mihomo", "/data/app/"));
  EXPECT_FALSE(path_is_within("/data/app2/binaries/mihomo", "/data/app"));
  EXPECT_FALSE(path_is_within("/data", "/data/app"));
}

}  // namespace
}  // namespace korvalen::desktop
