// The engine's check of the configuration the next start would run: the reason read out of what
// an engine prints (any bytes), and checks by stand-in engines (small scripts under an engine's
// name) that show what the check hands over and which outcomes are no verdict at all: an engine
// that hangs, dies by a signal, does not know the flags, could not fetch its data, or cannot be
// started.

#include "engine/config_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine_test_support.h"
#include "korvalen/store/message_language.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Verdict = ConfigCheck::Verdict;

// Only error and fatal level lines can supply a reason, so mihomo's closing "test failed" line is
// passed over and the quoted message above it is returned. The level must be a field of its own:
// `msg="level=error" level=info` yields no reason. Escapes are decoded before the text is cleaned,
// which is why both a raw \xff byte and a written-out \xff end as U+FFFD, and why a decoded
// newline with its indentation shrinks to one space.
TEST(EngineOutputReason, TheLastErrorLineOfEitherEngineOnOneLine) {
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> reason;
  } cases[] = {
      {"mihomo -t, Go-quoted",
       "time=\"2025-01-01T00:00:00.000000000Z\" level=info msg=\"Start initial configuration in "
       "progress\"\n"
       "time=\"2025-01-01T00:00:00.000000000Z\" level=error msg=\"proxy group[0]: Proxy: "
       "'Missing \\\"node\\\" \\u00fc' not found\"\n"
       "configuration file /tmp/x/config.yaml test failed\n",
       "proxy group[0]: Proxy: 'Missing \"node\" ü' not found"},
      {"the last error line wins",
       "level=error msg=\"can't initial GeoIP: first\"\nlevel=fatal msg=\"rules[0] second\"\n",
       "rules[0] second"},
      {"a multi-line YAML error stays one line",
       "level=error msg=\"yaml: unmarshal errors:\\n  line 3: cannot unmarshal\"\n",
       "yaml: unmarshal errors: line 3: cannot unmarshal"},
      {"sing-box, coloured and not",
       "\x1b[31mFATAL\x1b[0m[0000] decode config at c.json: duplicate outbound/endpoint tag: d\n",
       "decode config at c.json: duplicate outbound/endpoint tag: d"},
      {"sing-box ERROR with a timestamp",
       "+0000 2025-01-01 00:00:00 ERROR[0000] initialize outbound[0]: missing tags\r\n",
       "initialize outbound[0]: missing tags"},
      {"bytes that are not UTF-8", "level=error msg=\"bad \xff\xfe name\"\n",
       "bad \xEF\xBF\xBD\xEF\xBF\xBD name"},
      {"a byte escape that is not UTF-8", "level=error msg=\"node \\xff\"\n", "node \xEF\xBF\xBD"},
      {"control characters become spaces",
       "level=error msg=\"a\x01\x02"
       "b\tc\"\n",
       "a b c"},
      {"an unterminated quote keeps what came", "level=error msg=\"cut", "cut"},
      {"nothing at error level", "level=info msg=\"fine\"\nconfiguration file x test failed\n",
       std::nullopt},
      {"a level word inside another field", "msg=\"level=error\" level=info\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_output_reason(c.output), c.reason);
  }
  // A reason is cut to 300 characters and then marked with an ellipsis, so the 1000 x's here come
  // back as 300 x's and "…".
  const auto long_reason =
      engine_output_reason("level=error msg=\"" + std::string(1000, 'x') + "\"");
  ASSERT_TRUE(long_reason);
  EXPECT_EQ(*long_reason, std::string(300, 'x') + "…");
}

// A script named as the engine, the manager built for it, over a store whose active profile is
// the test profile.
class ConfigCheckTest : public ::testing::Test {
 protected:
  // Expected details such as "no verdict within 300 ms" are compared as English text, so the
  // language is pinned before any check runs.
  ConfigCheckTest() {
    store::set_message_language("en");
    fs::create_directories(data_dir_ / "runtime");
  }
  ~ConfigCheckTest() override { store::set_message_language(""); }

  // Writes the script, sets its mode and builds a manager around it. It reads timeout_ and
  // candidate_ as they are at the call, so a test that wants another timeout or engine kind must
  // set it first.
  void use_engine(const std::string& script, const std::string& name = "mihomo",
                  fs::perms perms = fs::perms::owner_all) {
    const fs::path bin = dir_.path() / "engine-bin";
    fs::create_directories(bin);
    engine_ = bin / name;
    testing::write_file(engine_, "#!/bin/sh\n" + script);
    fs::permissions(engine_, perms);
    StartSettings settings = testing::test_start_settings(dir_.path());
    settings.config_check_timeout = timeout_;
    build(new_engine_manager(engine_, data_dir_ / "runtime", settings));
  }
  // Puts the manager and the store into an AppState held by app_. With a null manager the state
  // has no engine of its own, which the last but one test relies on.
  void build(std::shared_ptr<EngineManager> manager) {
    AppStateParts parts;
    parts.data_dir = data_dir_;
    parts.store.handle.path = data_dir_ / "store.json";
    parts.store.handle.store = candidate_;
    parts.engine_manager = std::move(manager);
    app_->manage(std::make_shared<AppState>(*app_, std::move(parts)));
  }
  // For tests that expect the check itself to succeed, whatever its verdict. A failed check is
  // reported here and a default ConfigCheck returned, because a fatal assertion cannot be used in
  // a function that returns a value.
  ConfigCheck check() {
    auto checked = check_next_start_config(*app_->state<AppState>(), candidate_);
    EXPECT_TRUE(checked) << checked.error();
    return checked.value_or(ConfigCheck{});
  }

  // Must stay the first member: data_dir_ is initialised from it, and reverse destruction keeps it
  // until app_ and the other members are gone.
  testing::TempDir dir_;
  fs::path data_dir_ = dir_.path() / "data";
  fs::path engine_;
  std::chrono::milliseconds timeout_{20'000};
  store::StoreSchema candidate_ = testing::store_with_test_profile(7897);
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

// What the engine is given: its check flags, the configuration as a start writes it (runtime
// settings, a controller) in a directory only this user can enter, which is gone afterwards, the
// runtime directory's geo data beside it, and the start's environment only.
TEST_F(ConfigCheckTest, TheEngineChecksWhatAStartWouldWriteInAPrivateDirectory) {
  testing::write_valid_geo_data(data_dir_ / "runtime");
  const fs::path seen = dir_.path() / "seen";
  use_engine("printf '%s\\n' \"$@\" > " + seen.string() +
             ".args\n"
             "stat -c %a \"$3\" > " +
             seen.string() +
             ".mode\n"
             "cp \"$5\" " +
             seen.string() +
             ".config\n"
             "ls \"$3\" > " +
             seen.string() +
             ".files\n"
             "env > " +
             seen.string() +
             ".env\n"
             "echo \"configuration file $5 test is successful\"\n");
  // Set in the test's own process, so a check that simply passed its environment on would show
  // this variable in the script's `env` output.
  const platform::testing::ScopedEnv hostile("CLASH_OVERRIDE_SECRET", "not-ours");
  const ConfigCheck checked = check();
  EXPECT_EQ(checked.verdict, Verdict::Accepted) << checked.detail;
  EXPECT_EQ(checked.executable, engine_);

  const std::string args = testing::read_text(seen.string() + ".args");
  // "-t\n-d\n" is six characters long, so the directory begins at index 6 and runs up to the next
  // newline.
  const fs::path dir = args.substr(6, args.find('\n', 6) - 6);
  EXPECT_EQ(args, "-t\n-d\n" + dir.string() + "\n-f\n" + (dir / "config.yaml").string() + "\n");
  EXPECT_NE(dir.parent_path(), data_dir_ / "runtime");
  EXPECT_EQ(testing::read_text(seen.string() + ".mode"), "700\n");
  EXPECT_FALSE(fs::exists(dir)) << "the directory goes with the check";
  EXPECT_EQ(testing::read_text(seen.string() + ".files"),
            "config.yaml\ngeoip.metadb\ngeosite.dat\n");
  const std::string config = testing::read_text(seen.string() + ".config");
  for (const char* key : {"mixed-port: 7897", "external-controller: '127.0.0.1:", "secret: ",
                          "|HK-01", "MATCH,Proxy"}) {
    EXPECT_NE(config.find(key), std::string::npos) << key << " in\n" << config;
  }
  EXPECT_EQ(testing::read_text(seen.string() + ".env").find("CLASH_OVERRIDE_SECRET"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data_dir_ / "runtime" / "config.yaml")) << "the live file is not written";
}

TEST_F(ConfigCheckTest, SingBoxIsAskedWithItsOwnCheckCommand) {
  // Set before use_engine() so that the state and the candidate handed to the check agree on the
  // engine kind. The script prints nothing to its output and ends with status 0, which shows that
  // acceptance needs no success message.
  candidate_.engine.engine = store::EngineKind::SingBox;
  const fs::path seen = dir_.path() / "seen.args";
  use_engine("printf '%s\\n' \"$@\" > " + seen.string() + "\n", "sing-box");
  EXPECT_EQ(check().verdict, Verdict::Accepted);
  const std::string args = testing::read_text(seen);
  // The directory's path differs from run to run, so only the arguments before it and those after
  // the configuration's name are compared.
  EXPECT_TRUE(args.starts_with("check\n-D\n")) << args;
  EXPECT_NE(args.find("/config.yaml\n--disable-color\n"), std::string::npos) << args;
}

TEST_F(ConfigCheckTest, ARefusalCarriesTheEnginesReasonWithoutItsSecret) {
  // The script reads the generated secret out of the configuration and prints it inside its error,
  // as an engine quoting its input might. After C++ and printf have each taken their backslashes,
  // the message holds a literal \xff, so the test covers decoding and redaction together.
  use_engine(
      "secret=$(sed -n 's/^secret: *//p' \"$5\" | tr -d \"'\\\"\")\n"
      "printf 'level=info msg=\"Start\"\\n'\n"
      "printf 'level=error msg=\"proxy group[0]: \\\\xff bad %s\"\\n' \"$secret\"\n"
      "echo \"configuration file $5 test failed\"\n"
      "exit 1\n");
  const ConfigCheck checked = check();
  EXPECT_EQ(checked.verdict, Verdict::Refused);
  EXPECT_EQ(checked.detail, "proxy group[0]: \xEF\xBF\xBD bad [redacted]");
}

// The last case also ends with exit code 1 and an error line, like a refusal, yet a failed
// download says nothing about the configuration. The engine's reason follows the exit code after a
// colon only when one was found; the unknown flag's message has no error level, so its detail
// stops at the code. `exec` makes the sleep the very process that was started, leaving no separate
// child behind the shell.
TEST_F(ConfigCheckTest, AnEngineThatGivesNoVerdictIsNoRefusal) {
  const struct {
    const char* name;
    std::string script;
    std::string detail;
  } cases[] = {
      {"hangs", "exec sleep 60\n", "no verdict within 300 ms"},
      {"dies by a signal", "kill -9 $$\n", "the engine ended with signal 9"},
      {"does not know the flag", "echo 'flag provided but not defined: -t' >&2\nexit 2\n",
       "the engine ended with exit code 2"},
      {"could not fetch the geo data a rule needs",
       "echo 'level=error msg=\"rules[0] [GEOIP,CN,DIRECT] error: can'\"'\"'t download MMDB: "
       "Get \\\"https://x.test/geoip.metadb\\\": dns resolve failed\"'\nexit 1\n",
       "the engine ended with exit code 1: rules[0] [GEOIP,CN,DIRECT] error: can't download "
       "MMDB: Get \"https://x.test/geoip.metadb\": dns resolve failed"},
  };
  // Has to precede use_engine(), which copies it into the settings; the first case's detail
  // repeats this number.
  timeout_ = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each use_engine() call hands a new AppState to app_, so every case gets an App that does not
    // already hold the previous one's.
    app_ = std::make_shared<App>();
    use_engine(c.script);
    const ConfigCheck checked = check();
    EXPECT_EQ(checked.verdict, Verdict::NotChecked);
    EXPECT_EQ(checked.detail, c.detail);
  }
}

TEST_F(ConfigCheckTest, AnEngineThatCannotBeStartedIsNoRefusal) {
  // The file exists but has no execute bit, so starting it fails before the script's `exit 1`
  // could count as a refusal. The system's own error text follows the prefix and is not pinned.
  use_engine("exit 1\n", "mihomo", fs::perms::owner_read | fs::perms::owner_write);
  const ConfigCheck checked = check();
  EXPECT_EQ(checked.verdict, Verdict::NotChecked);
  EXPECT_TRUE(checked.detail.starts_with("could not run " + engine_.string() + ": "))
      << checked.detail;
}

TEST_F(ConfigCheckTest, WithoutAnEngineNothingIsChecked) {
  // An engine installed on the machine running the tests must not be found, so both the search
  // path and the variable naming a binary are overridden before the check.
  const platform::testing::ScopedEnv path("PATH", (dir_.path() / "empty").string());
  const platform::testing::ScopedEnv named(kMihomoBinaryVariable, nullptr);
  build(nullptr);
  const ConfigCheck checked = check();
  EXPECT_EQ(checked.verdict, Verdict::NotChecked);
  EXPECT_EQ(checked.detail, "no engine installed");
  EXPECT_TRUE(checked.executable.empty());
}

TEST_F(ConfigCheckTest, AConfigurationThatDoesNotRenderFailsWithTheRendersText) {
  use_engine("exit 0\n");
  // The unclosed bracket makes the profile invalid YAML. The engine would accept anything, so the
  // error can only come from rendering, and check() is bypassed because it treats an error as a
  // test failure.
  candidate_.profiles.front().content = "proxies: [";
  const auto checked = check_next_start_config(*app_->state<AppState>(), candidate_);
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().empty());
}

}  // namespace
}  // namespace korvalen::desktop
