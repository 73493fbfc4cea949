// The takeover commands through the real dispatcher, with no core running and the proxy settings
// kept in memory (the switch itself runs end to end in tun_tests/).

#include "commands/takeover/takeover_commands.h"

#include <gtest/gtest.h>

#include "../../support/shell_test_support.h"
#include "../../sysproxy/fake_proxy_settings.h"
#include "app/app_state.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {
namespace {

using testing::call;

// Fixture that keeps the store, the journals and the proxy settings out of the real system. The
// tests share settings_ with the SysProxyManager, so they can plant a proxy beforehand and see
// afterwards whether a command touched it.
class TakeoverCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_message_language("en");
    // The switch commands post their results here, and notices() dereferences it, so it has to be
    // managed before a test runs.
    app_.manage(std::make_shared<Notifications>());
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.store.handle.path = dir_.path() / "store.json";
    parts.store.handle.store = store::default_store();
    parts.sysproxy = std::make_shared<SysProxyManager>(dir_.path() / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings_);
    app_.manage(std::make_shared<AppState>(app_, std::move(parts)));
    register_takeover_commands(dispatcher_);
  }
  void TearDown() override { store::set_message_language(""); }
  AppState& state() { return *app_.state<AppState>(); }
  // Returns a copy made under the lock, so a test never holds the store while it dispatches the
  // next command.
  store::EngineConfig stored() { return state().store.lock()->handle.store.engine; }
  std::vector<Notice> notices() {
    // auto makes this a copy of the records; the guard is gone by the time the vector is built.
    const auto records = app_.state<Notifications>()->store.lock()->records;
    return {records.begin(), records.end()};
  }

  // Destroyed after the App and its state, whose files live in this folder.
  testing::TempDir dir_;
  std::shared_ptr<testing::FakeProxySettings> settings_ =
      std::make_shared<testing::FakeProxySettings>();
  App app_;
  CommandDispatcher dispatcher_{app_};
};

TEST_F(TakeoverCommandsTest, MixedPortIsCheckedThenChangedThroughTheConfigurationChange) {
  // The stored column is what remains after each call, so the order of rows matters: a refusal
  // keeps the port of the last accepted row, first the default 7897 and later 65535.
  const struct {
    const char* arguments;
    bool ok;
    std::uint16_t stored;
  } cases[] = {
      {R"({"port":1023})", false, 7897},    {R"({"port":1024})", true, 1024},
      {R"({"port":65535})", true, 65535},   {R"({"port":65536})", false, 65535},
      {R"({"port":-1})", false, 65535},     {R"({"port":7897.5})", false, 65535},
      {R"({"port":"7897"})", false, 65535},
  };
  for (const auto& c : cases) {
    const CommandReply reply = call(dispatcher_, "set_mixed_port", c.arguments);
    EXPECT_EQ(reply.ok, c.ok) << c.arguments << " " << reply.json;
    EXPECT_EQ(stored().mixed_port, c.stored) << c.arguments;
  }
  // The range error is a readable sentence, sent as a JSON string like other command errors.
  EXPECT_EQ(call(dispatcher_, "set_mixed_port", R"({"port":1023})").json,
            R"("Port must be at least 1024")");
  EXPECT_EQ(state().config_revision.load(), 2u) << "only the two accepted changes count";
  EXPECT_TRUE(call(dispatcher_, "set_allow_lan", R"({"enabled":true})").ok);
  EXPECT_TRUE(stored().allow_lan);
  // Reads the file back to show that the change was saved and not only made in memory.
  EXPECT_TRUE(store::parse_store(testing::read_text(dir_.path() / "store.json"))->engine.allow_lan);
}

TEST_F(TakeoverCommandsTest, DuringAnExitSettingsAndTheSwitchAreRefused) {
  state().exit_state = ExitState::Preparing;
  const std::string exit_text = R"("Application is preparing to exit; retry after canceling exit")";
  // The port range is checked before the exit state: 1023 still gets its own message, while the
  // valid 8000 below is refused because of the exit.
  EXPECT_EQ(call(dispatcher_, "set_mixed_port", R"({"port":1023})").json,
            R"("Port must be at least 1024")");
  EXPECT_EQ(call(dispatcher_, "set_mixed_port", R"({"port":8000})").json, exit_text);
  EXPECT_EQ(call(dispatcher_, "set_allow_lan", R"({"enabled":true})").json, exit_text);
  EXPECT_EQ(call(dispatcher_, "set_tun", R"({"enable":true})").json, exit_text);
  // A change refused by the exit state must not count as a new configuration.
  EXPECT_EQ(state().config_revision.load(), 0u);
  EXPECT_FALSE(stored().tun_enable);
  const std::vector<Notice> posted = notices();
  // The two refused settings posted nothing; the single notice belongs to set_tun.
  ASSERT_EQ(posted.size(), 1u) << "the result replaced the progress notice";
  EXPECT_EQ(posted.front().kind, NoticeKind::Error);
  EXPECT_EQ(posted.front().code, "tray.tun");
  EXPECT_EQ(posted.front().details, "Application is preparing to exit; retry after canceling exit");
}

TEST_F(TakeoverCommandsTest, TunStatusAndTheRefusedWireGuardSwitch) {
  EXPECT_EQ(call(dispatcher_, "tun_status").json,
            R"({"enabled":false,"ready":false,"core_running":false})")
      << "no korvalen-service beside this test program";
  // Both values are refused, even false, which is already stored: the platform is checked, not the
  // difference.
  for (const char* arguments : {R"({"enabled":true})", R"({"enabled":false})"}) {
    const CommandReply reply = call(dispatcher_, "set_linux_wireguard_coexist", arguments);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("Linux WireGuard coexistence is not supported on this platform")");
  }
  EXPECT_FALSE(stored().linux_wireguard_coexist);
  const std::vector<Notice> posted = notices();
  ASSERT_FALSE(posted.empty());
  // The newest notice is at the back of the records.
  EXPECT_EQ(posted.back().code, "linux.wireguardCoexist");
  EXPECT_EQ(posted.back().kind, NoticeKind::Error);
  // The text is chosen when the reply is made, so a language change applies to the next call.
  store::set_message_language("zh");
  EXPECT_EQ(call(dispatcher_, "set_linux_wireguard_coexist", R"({"enabled":true})").json,
            R"("当前平台不支持 Linux WireGuard 共存设置")");
}

TEST_F(TakeoverCommandsTest, SwitchingOnWithoutTheServiceProgramChangesNothing) {
  // A proxy that is switched on gives the command something to park; its flags would change if
  // parking had begun before the service check.
  settings_->services["GNOME"] = platform::ProxyConfig{3, "http=proxy.corp:3128", "", "", {}};
  const CommandReply reply = call(dispatcher_, "set_tun", R"({"enable":true})");
  EXPECT_EQ(reply.json,
            R"("Linux TUN requires the full installation; install korvalen-service with its )"
            R"(systemd unit as root")");
  EXPECT_FALSE(stored().tun_enable);
  EXPECT_EQ(settings_->services["GNOME"].flags, 3u) << "nothing parked";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "tun-proxy-journal.json"));
  // Unlike a refusal during an exit, which leaves 0, this attempt got far enough to count one
  // revision, although the stored switch stayed off.
  EXPECT_EQ(state().config_revision.load(), 1u);
  // The flag must be released on the failure path too, or later changes would find one still in
  // progress.
  EXPECT_FALSE(state().change_in_progress.load());
  // Off is what the store already holds, so this succeeds without the service program.
  EXPECT_TRUE(call(dispatcher_, "set_tun", R"({"enable":false})").ok) << "the stored value";
  EXPECT_FALSE(call(dispatcher_, "set_tun", R"({"enable":"yes"})").ok);
}

TEST_F(TakeoverCommandsTest, CoexistDetectAnswersAnArray) {
  const CommandReply reply = call(dispatcher_, "coexist_detect");
  ASSERT_TRUE(reply.ok);
  // Only the shape is checked, because the entries depend on the machine that runs the test.
  EXPECT_EQ(reply.json.front(), '[');
}

}  // namespace
}  // namespace korvalen::desktop
