// The engines' command lines: versions, flags, fatal lines and test mode.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixtures.h"

namespace korvalen::test_engine::testing {
namespace {

using Json = nlohmann::json;

TEST(TestEngineCommandLine, VersionOutputsMatchTheEngines) {
  EngineDir mihomo("mihomo");
  auto [mihomo_out, mihomo_status] = run_engine(mihomo, {"-v"});
  EXPECT_TRUE(mihomo_status.exited_with(0));
  const std::string banner = "Mihomo Meta v" KORVALEN_PINNED_MIHOMO_VERSION " linux amd64 with go";
  // A reverse search limited to position 0 can match just at the start, so this tests for a
  // prefix. The banner stops at "go" because the toolchain version after it may vary.
  EXPECT_EQ(mihomo_out.rfind(banner, 0), 0u) << mihomo_out;
  EXPECT_NE(mihomo_out.find("\nUse tags: with_gvisor\n"), std::string::npos);

  EngineDir singbox("sing-box");
  // The version comes from the behaviour file here, so the expected texts hold a fixed number
  // instead of the pinned one.
  singbox.behaviour({{"version", "1.12.0"}});
  auto [long_out, long_status] = run_engine(singbox, {"version"});
  EXPECT_TRUE(long_status.exited_with(0));
  EXPECT_EQ(long_out.rfind("sing-box version 1.12.0\n\nEnvironment: go", 0), 0u) << long_out;
  EXPECT_NE(long_out.find("\nCGO: disabled\n"), std::string::npos);
  auto [short_out, short_status] = run_engine(singbox, {"version", "-n"});
  // With -n the number and a line break are the entire output, hence the exact comparison.
  EXPECT_EQ(short_out, "1.12.0\n");
}

// Go's flag package prints this text and exits with 2, unlike the 1 that a bad configuration
// gives.
TEST(TestEngineCommandLine, UnknownMihomoFlagExitsTwo) {
  EngineDir dir("mihomo");
  auto [out, status] = run_engine(dir, {"-x"});
  EXPECT_TRUE(status.exited_with(2));
  EXPECT_EQ(out.rfind("flag provided but not defined: -x\n", 0), 0u) << out;
}

TEST(TestEngineCommandLine, UnreadableConfigsGiveTheEnginesFatalLines) {
  EngineDir mihomo("mihomo");
  mihomo.write("config.yaml", "mode: sideways\n");
  auto [mihomo_out, mihomo_status] = run_engine(
      mihomo, {"-d", mihomo.path().string(), "-f", (mihomo.path() / "config.yaml").string()});
  EXPECT_TRUE(mihomo_status.exited_with(1));
  EXPECT_NE(mihomo_out.find(" level=fatal msg=\"Parse config error: invalid mode\"\n"),
            std::string::npos)
      << mihomo_out;

  // This is sound YAML that fails later, when the rule's target is looked up: the message gives
  // the rule's index, counted from 0, and its text.
  mihomo.write("config.yaml", "rules:\n  - MATCH,Nope\n");
  auto [rule_out, rule_status] = run_engine(
      mihomo, {"-d", mihomo.path().string(), "-f", (mihomo.path() / "config.yaml").string()});
  EXPECT_NE(rule_out.find(
                "msg=\"Parse config error: rules[0] [MATCH,Nope] error: proxy [Nope] not found\""),
            std::string::npos)
      << rule_out;

  EngineDir singbox("sing-box");
  // Cut off after the colon, so it is incomplete as JSON whatever the file's extension says.
  singbox.write("config.yaml", "{\"log\": ");
  // The file name is relative and is found through the directory given with -D.
  auto [singbox_out, singbox_status] =
      run_engine(singbox, {"run", "-D", singbox.path().string(), "-c", "config.yaml"});
  EXPECT_TRUE(singbox_status.exited_with(1));
  // The level is wrapped in the terminal codes for red and reset. The parser's own words after the
  // prefix are left open.
  EXPECT_EQ(singbox_out.rfind("\x1b[31mFATAL\x1b[0m[0000] decode config at config.yaml: ", 0), 0u)
      << singbox_out;
  // Without colour the escape codes must vanish altogether, and a missing file gives a fixed text,
  // so the whole output is compared.
  auto [plain_out, plain_status] = run_engine(
      singbox, {"run", "-D", singbox.path().string(), "-c", "missing.json", "--disable-color"});
  EXPECT_EQ(
      plain_out,
      "FATAL[0000] read config at missing.json: open missing.json: no such file or directory\n");
}

TEST(TestEngineCommandLine, MihomoTestModeReportsTheConfigFile) {
  EngineDir dir("mihomo");
  const std::string path = (dir.path() / "config.yaml").string();
  dir.write("config.yaml", "mixed-port: 0\n");
  // -t checks the file and exits instead of serving: 0 with a success line here, 1 with a failure
  // line below.
  auto [good_out, good_status] = run_engine(dir, {"-t", "-d", dir.path().string(), "-f", path});
  EXPECT_TRUE(good_status.exited_with(0));
  EXPECT_NE(good_out.find("configuration file " + path + " test is successful\n"),
            std::string::npos);
  // The unclosed bracket breaks the YAML itself. In test mode the fault is logged at level error,
  // not fatal, and the closing line names the file.
  dir.write("config.yaml", "mode: [\n");
  auto [bad_out, bad_status] = run_engine(dir, {"-t", "-d", dir.path().string(), "-f", path});
  EXPECT_TRUE(bad_status.exited_with(1));
  EXPECT_NE(bad_out.find(" level=error msg=\"yaml: "), std::string::npos) << bad_out;
  EXPECT_NE(bad_out.find("configuration file " + path + " test failed\n"), std::string::npos);
}

}  // namespace
}  // namespace korvalen::test_engine::testing
