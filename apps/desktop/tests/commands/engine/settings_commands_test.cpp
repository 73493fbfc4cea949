// The engine and settings commands through the real dispatcher: settings queries, UI preferences
// with the verified save, DNS settings, unified delay, engine choice and the core commands; and
// the engine switch end to end with the test engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../../../../libs/korvalen-platform/tests/support/private_netns.h"
#include "../../../../../libs/korvalen-platform/tests/support/scoped_env.h"
#include "../../engine/engine_test_support.h"
#include "../../support/command_app_fixture.h"
#include "../../updates/dpkg_database.h"
#include "app/app_state.h"
#include "commands/engine/engine_commands.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/stop_core.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "lifecycle/engine_binary.h"
#include "notifications/notice_store.h"
#include "updates/update_state.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::quoted;

// The commands must answer this word for word. set_unified_delay and core_stop send it as a plain
// JSON string, core_start as the message field of an object.
constexpr const char* kExitText = "Application is preparing to exit; retry after canceling exit";

// Registers the engine commands alone with the fixture's dispatcher. A test puts the files it
// needs under data_dir_, calls build_app directly or through build_app_with_both_test_engines, and
// then sends commands.
class SettingsCommandsTest : public testing::CommandAppTest {
 protected:
  SettingsCommandsTest() : CommandAppTest(register_engine_commands) {}

  // The test engine installed as mihomo and as sing-box, the app on `store` (the test profile
  // when none) with a manager for mihomo; the mihomo executable.
  fs::path build_app_with_both_test_engines(std::optional<store::StoreSchema> store = {}) {
    // Geo data, executables and manager are prepared first, because build_app at the end takes the
    // finished manager.
    testing::write_valid_geo_data(data_dir_ / "runtime");
    const fs::path mihomo = testing::install_test_engine(data_dir_ / "binaries", "mihomo");
    testing::install_test_engine(data_dir_ / "binaries", "sing-box");
    // The manager is made for mihomo even when the given store names sing-box, so with such a
    // store the engine in the settings and the executable of the first manager differ until
    // core_start.
    auto manager = new_engine_manager(mihomo, data_dir_ / "runtime",
                                      testing::test_start_settings(dir_.path()));
    // Attached before the manager is handed to the app, so the listener is already in place when
    // the first core is started.
    set_engine_event_sink(*manager, make_core_status_listener(app_));
    // Without a store the profile gets a newly picked port, so that a test does not depend on a
    // fixed port being free.
    build_app(store ? std::move(*store) : testing::store_with_test_profile(testing::fresh_port()),
              manager);
    return mihomo;
  }

  // The number of entries in the snapshots folder, 0 while there is none. A save keeps the
  // previous store.json, and the first save has none to keep, so the count is one less than the
  // saves made: two saves give 1, three give 2.
  std::size_t snapshots() {
    std::error_code ignored;
    const fs::path dir = data_dir_ / "snapshots";
    if (!fs::exists(dir)) return 0;
    // With an error code the iterator becomes the end iterator when the folder cannot be opened,
    // which counts as 0 instead of throwing. The distance is signed; the cast lets it be compared
    // with unsigned literals.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir, ignored), fs::directory_iterator()));
  }
};

TEST_F(SettingsCommandsTest, QueriesAnswerTheStoredSettings) {
  build_app();
  // The whole text is compared, so a renamed, added or reordered field fails here as well as a
  // changed default.
  EXPECT_EQ(call(dispatcher_, "get_ui_settings").json,
            R"({"theme":"system","lang":"en","lightweight_close":false,"deep_link_import_confirm":true})");
  // ordered_json keeps the fields in the order they were answered in; plain json would sort them
  // by name and the dump below would no longer match.
  auto engine = nlohmann::ordered_json::parse(call(dispatcher_, "get_engine_config").json);
  // The folders an engine put by hand is looked for in: beside the program, then the data
  // folder's binaries/ (then beside the service, where there is one).
  const auto folders = engine["core_folders"];
  // An ASSERT, because reading folders[0] or folders[1] from a shorter constant array is undefined
  // behaviour, not a failed expectation.
  ASSERT_GE(folders.size(), 2u) << engine;
  EXPECT_EQ(folders[0], platform::current_executable_path()->parent_path().string());
  EXPECT_EQ(folders[1], (data_dir_ / "binaries").string());
  // These paths differ from machine to machine and were checked above. Taking them out leaves a
  // text that can be compared as a whole.
  engine.erase("core_folders");
  EXPECT_EQ(engine.dump(),
            R"({"engine":"mihomo","mixed_port":7897,"allow_lan":false,"lan_blocked_by_tun":false,)"
            R"("flag_emoji":true,)"
            R"("unified_delay":true,"linux_wireguard_coexist":false,"proxy_bypass":[],)"
            R"("core_installed":false})");
  // The app is not rebuilt after the install: the answer has to change from false to true on the
  // next query, so the executable must be looked for at each query and not remembered.
  testing::install_test_engine(data_dir_ / "binaries", "mihomo");
  EXPECT_NE(call(dispatcher_, "get_engine_config").json.find(R"("core_installed":true)"),
            std::string::npos);
  EXPECT_EQ(call(dispatcher_, "get_dns_settings").json,
            R"({"mode":"inherit","proxy_nameservers":[],"direct_nameservers":[],)"
            R"("bootstrap_nameservers":[]})");
  // No desktop proxy settings, no service, no updater here.
  const auto capabilities = nlohmann::json::parse(call(dispatcher_, "platform_capabilities").json);
  EXPECT_EQ(capabilities["system_proxy"], false);
  EXPECT_EQ(capabilities["app_update"], false);
  // Whether TUN can be used depends on the machine running the test, so the type alone is checked;
  // the list of LAN addresses below is treated the same way.
  EXPECT_TRUE(capabilities["tun"].is_boolean());
  EXPECT_EQ(call(dispatcher_, "core_mode").json, quoted("rule"));
  EXPECT_TRUE(nlohmann::json::parse(call(dispatcher_, "lan_addresses").json).is_array());
}

// korvalen-service runs a TUN core for this machine alone: while TUN is on, LAN access the user
// switched on is answered as off, and kept as set for when TUN goes off again.
TEST_F(SettingsCommandsTest, UnderTunTheEngineSettingsSayLanAccessIsOff) {
  build_app();
  const struct {
    bool allow_lan;
    bool tun;
    bool blocked;
  } cases[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "allow_lan " << c.allow_lan << ", TUN " << c.tun);
    {
      // The lock is held for this inner block alone. Held across the call below, it would block a
      // command that needs the store, and the test would wait for that command without end.
      auto live = state().store.lock();
      live->handle.store.engine.allow_lan = c.allow_lan;
      live->handle.store.engine.tun_enable = c.tun;
    }
    const auto engine = nlohmann::json::parse(call(dispatcher_, "get_engine_config").json);
    // The stored choice is answered unchanged; the second field tells that it has no effect. With
    // both switched on the answer is allow_lan true and lan_blocked_by_tun true, and with TUN off
    // again the same allow_lan counts without a new save.
    EXPECT_EQ(engine["allow_lan"], c.allow_lan);
    EXPECT_EQ(engine["lan_blocked_by_tun"], c.blocked);
  }
}

// In a network namespace of the test's own: a TUN device of any name (a VPN's, a proxy core's)
// and a link named as the program's own capture device are up with addresses, beside a plain
// link. Only the plain link's addresses are offered to other devices.
TEST(LanAddressesCommand, NoTunDeviceAndNotTheProgramsOwnDeviceIsOffered) {
  // A machine may refuse to create the namespace. That says nothing about the command, so the test
  // is skipped with the reason and does not fail.
  if (auto refused = platform::testing::enter_private_network_namespace()) {
    GTEST_SKIP() << *refused;
  }
  using platform::testing::ip;
  // The descriptor is kept until the end of the test: a TUN device that was not made persistent
  // disappears when its descriptor is closed.
  const platform::UniqueFd tun = platform::testing::open_tun_device("othervpn0");
  ASSERT_TRUE(tun.valid());
  ASSERT_TRUE(ip("link set othervpn0 up") && ip("addr add 198.18.0.1/30 dev othervpn0"));
  // A veth link is made as a pair and has a carrier only while both ends are up, so the far end is
  // brought up too although it gets no address.
  ASSERT_TRUE(ip("link add Korvalen type veth peer name far0") && ip("link set Korvalen up") &&
              ip("link set far0 up") && ip("addr add 198.19.0.1/30 dev Korvalen"));
  ASSERT_TRUE(ip("link add uplink type veth peer name far1") && ip("link set uplink up") &&
              ip("link set far1 up") && ip("addr add 192.168.50.2/24 dev uplink"));
  // The dispatcher's thread is made here, inside the namespace.
  auto app = std::make_shared<App>();
  // On Linux a network namespace belongs to a thread, and a new thread inherits it from the one
  // that creates it. A dispatcher made before the namespace was entered would list the real
  // machine's links.
  CommandDispatcher dispatcher(*app);
  register_engine_commands(dispatcher);
  EXPECT_EQ(call(dispatcher, "lan_addresses").json,
            R"([{"interface":"uplink","address":"192.168.50.2"}])");
}

// The update entry is offered where the running installation can install an update itself: an
// AppImage, or the Debian package with a graphical package installer to hand the package to.
TEST_F(SettingsCommandsTest, AppUpdateIsOfferedWhereTheInstallationCanUpdateItself) {
  build_app();
  // Points the package lookup at a folder of this test, so the outcome does not depend on what is
  // installed on the machine.
  auto slots = std::make_shared<UpdateSlots>();
  slots->dpkg_admin_dir = dir_.path() / "dpkg";
  app_->manage(slots);
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  // Small executable scripts are enough to be found on PATH, and they do nothing if they are run.
  for (const char* program : {"xdg-open", "gnome-software"}) {
    std::ofstream(bin / program) << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin / program, fs::perms::owner_all);
  }
  const fs::path image = dir_.path() / "Korvalen.AppImage";
  std::ofstream(image) << "image";
  const fs::path own = platform::current_executable_path().value();
  // The package counts when its file list names the running executable and an installer is found.
  // In the third row the list holds the test program's own path, so the update is offered; the
  // last row lists another path and is refused although the installer is there.
  const struct {
    const char* name;
    bool appimage;
    std::string listed;  // the files dpkg lists for the package; empty: not installed
    bool installer;
    bool offered;
  } cases[] = {
      {"built from source", false, "", true, false},
      {"an AppImage", true, "", false, true},
      {"the Debian package with an installer", false, "/usr\n" + own.string() + "\n", true, true},
      {"the Debian package without an installer", false, own.string() + "\n", false, false},
      {"another copy than the packaged one", false, "/usr/bin/korvalen-desktop\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::testing::ScopedEnv appimage("APPIMAGE", c.appimage ? image.c_str() : nullptr);
    // APPDIR is set in every round, also in those without an AppImage. The first row therefore
    // shows that APPDIR alone does not make the program count as one.
    const platform::testing::ScopedEnv appdir("APPDIR", own.parent_path().string());
    // A PATH without any folder that exists hides installers the machine itself may have.
    const platform::testing::ScopedEnv path("PATH", c.installer ? bin.string() : "/nonexistent");
    // The database is emptied in each round, so a package listed for one case cannot be found in
    // the next.
    testing::empty_dpkg_database(slots->dpkg_admin_dir);
    if (!c.listed.empty()) testing::install_in_dpkg_database(slots->dpkg_admin_dir, c.listed);
    const auto capabilities =
        nlohmann::json::parse(call(dispatcher_, "platform_capabilities").json);
    EXPECT_EQ(capabilities["app_update"], c.offered);
  }
}

// The installed state is whatever the next start would run: a mihomo named in the environment,
// or one on PATH, counts as much as one the program downloaded.
TEST_F(SettingsCommandsTest, CoreInstalledCountsAMihomoNamedInTheEnvironmentOrOnThePath) {
  // Both copies lie outside data_dir_/binaries, so neither can be found as a downloaded engine.
  const fs::path named = testing::install_test_engine(data_dir_ / "elsewhere", "mihomo");
  const fs::path on_path = testing::install_test_engine(data_dir_ / "usr-bin", "mihomo");
  const platform::testing::ScopedEnv path_env("PATH", on_path.parent_path().string());
  build_app();
  // The second round drops the variable and leaves the copy on PATH as the one to be found.
  for (const bool named_set : {true, false}) {
    const platform::testing::ScopedEnv env(kMihomoBinaryVariable,
                                           named_set ? named.c_str() : nullptr);
    EXPECT_NE(call(dispatcher_, "get_engine_config").json.find(R"("core_installed":true)"),
              std::string::npos);
  }
  // The variable's guard ended with the loop, and this one hides the PATH set above, so neither
  // copy is reachable and the answer turns false. The two PATH guards are undone in reverse order
  // at the end of the test.
  const platform::testing::ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_NE(call(dispatcher_, "get_engine_config").json.find(R"("core_installed":false)"),
            std::string::npos);
}

TEST_F(SettingsCommandsTest, LanguageAndThemeAreSavedAndReachEveryWindow) {
  build_app();
  // Names are matched exactly: another case, a leading space, a region suffix and an unknown
  // language are refused alike, and the reply repeats the text as it was sent.
  for (const char* bad : {"EN", " en", "en-US", "fr"}) {
    EXPECT_EQ(call(dispatcher_, "set_lang", nlohmann::json{{"lang", bad}}.dump()).json,
              quoted(std::string("invalid lang: ") + bad));
  }
  EXPECT_EQ(call(dispatcher_, "set_theme", R"({"theme":"Dark"})").json,
            quoted("invalid theme: Dark"));
  // Checked before the first valid change, since that one creates store.json.
  EXPECT_EQ(snapshots(), 0u);
  EXPECT_FALSE(fs::exists(data_dir_ / "store.json"));

  EXPECT_TRUE(call(dispatcher_, "set_lang", R"({"lang":"zh"})").ok);
  EXPECT_EQ(live().ui.lang, "zh");
  EXPECT_EQ(text::pick({"en", "zh"}), "zh") << "messages follow the new language";
  // Read before the theme is set, so the one refresh belongs to the language change.
  EXPECT_EQ(tray_refreshes_.load(), 1);
  EXPECT_TRUE(call(dispatcher_, "set_theme", R"({"theme":"dark"})").ok);
  EXPECT_EQ(events("ui://lang"), std::vector<std::string>{quoted("zh")});
  EXPECT_EQ(events("ui://theme"), std::vector<std::string>{quoted("dark")});
  EXPECT_EQ(shell_.payloads("notifications", "ui://theme"), std::vector<std::string>{quoted("dark")});
  EXPECT_EQ(shell_.themes["main"], std::optional<bool>(true)) << "the main window turned dark";
  EXPECT_EQ(snapshots(), 1u) << "the second save kept the first file";
}

TEST_F(SettingsCommandsTest, PlainPreferencesAlwaysSaveButImportConfirmOnlyOnAChange) {
  build_app();
  // True is already the default, so this request changes nothing and must not create the file.
  EXPECT_TRUE(call(dispatcher_, "set_deep_link_import_confirm", R"({"enabled":true})").ok);
  EXPECT_FALSE(fs::exists(data_dir_ / "store.json")) << "the stored value saves nothing";
  EXPECT_TRUE(call(dispatcher_, "set_deep_link_import_confirm", R"({"enabled":false})").ok);
  EXPECT_FALSE(live().ui.deep_link_import_confirm);
  EXPECT_TRUE(call(dispatcher_, "set_lightweight_close", R"({"enabled":false})").ok);
  EXPECT_TRUE(call(dispatcher_, "set_flag_emoji", R"({"enabled":false})").ok);
  EXPECT_FALSE(live().engine.flag_emoji);
  // Switching the confirmation off is the first save and has no older file to keep.
  // lightweight_close is saved although it was false already, and flag_emoji follows: three saves,
  // two snapshots.
  EXPECT_EQ(snapshots(), 2u);
  EXPECT_FALSE(call(dispatcher_, "set_flag_emoji", R"({"enabled":"no"})").ok);
}

TEST_F(SettingsCommandsTest, AFailedSaveKeepsTheLanguageAndSaysWhy) {
  build_app();
  fs::create_directories(data_dir_);
  {
    // There must be an older store.json, because a first save has nothing to copy into the
    // snapshots folder and would not meet the obstacle set up below. The block closes the stream
    // so that the text is on disk.
    std::ofstream(data_dir_ / "store.json") << "{}";
  }
  std::ofstream(data_dir_ / "snapshots") << "a file where the folder belongs";
  const CommandReply reply = call(dispatcher_, "set_lang", R"({"lang":"zh"})");
  // rfind with position 0 tests the beginning of the text. The rest of the message comes from the
  // system and may differ, so it is left out of the comparison.
  EXPECT_EQ(reply.json.rfind("\"Save failed: io: ", 0), 0u) << reply.json;
  // The language in use and the windows are told after the save has succeeded, so a failure leaves
  // both as they were.
  EXPECT_EQ(text::pick({"en", "zh"}), "en");
  EXPECT_TRUE(events("ui://lang").empty());
}

TEST_F(SettingsCommandsTest, DnsSettingsAreCheckedForTheEngineAndKeptAsEntered) {
  build_app();
  // An empty reply means that the refusal is checked but not its wording. The third row has nine
  // addresses, one more than the limit of eight.
  const struct {
    std::string settings;
    std::string reply;
  } cases[] = {
      {R"({"mode":"custom"})",
       quoted("Custom DNS requires at least one upstream (proxy or direct)")},
      {R"({"mode":"custom","proxy_nameservers":["1.1.1.1"]})",
       quoted("Proxy DNS requires a direct or bootstrap upstream to avoid resolution loops")},
      {R"({"mode":"custom","direct_nameservers":["223.5.5.1","223.5.5.2","223.5.5.3","223.5.5.4",)"
       R"("223.5.5.5","223.5.5.6","223.5.5.7","223.5.5.8","223.5.5.9"]})",
       quoted("At most 8 DNS upstreams per category")},
      {R"({"mode":"other"})", ""},
  };
  for (const auto& c : cases) {
    const CommandReply reply =
        call(dispatcher_, "set_dns_settings", R"({"settings":)" + c.settings + "}");
    EXPECT_FALSE(reply.ok) << c.settings;
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.json, c.reply) << c.settings;
    }
  }
  EXPECT_FALSE(fs::exists(data_dir_ / "store.json"));

  // With mode inherit the entries are not checked: text that is no server is stored with its
  // spaces and comes back unchanged.
  const std::string kept = R"({"mode":"inherit","proxy_nameservers":[" not a server "],)"
                           R"("direct_nameservers":[],"bootstrap_nameservers":[]})";
  EXPECT_TRUE(call(dispatcher_, "set_dns_settings", R"({"settings":)" + kept + "}").ok);
  EXPECT_EQ(call(dispatcher_, "get_dns_settings").json, kept);
  EXPECT_TRUE(call(dispatcher_, "set_dns_settings",
                   R"({"settings":{"mode":"custom","direct_nameservers":["223.5.5.5"]}})")
                  .ok);
  EXPECT_EQ(live().dns.mode, store::DnsMode::Custom);
  // Six changes were sent. The three refused by the upstream rules and the two accepted make 5;
  // the unknown mode "other" is not counted.
  EXPECT_EQ(state().config_revision.load(), 5u) << "three refused changes counted as well";
}

TEST_F(SettingsCommandsTest, UnifiedDelaySavesOnlyAChangeAndNeverDuringExit) {
  store::StoreSchema sing_box = store::default_store();
  sing_box.engine.engine = store::EngineKind::SingBox;
  build_app(sing_box);
  EXPECT_TRUE(call(dispatcher_, "set_unified_delay", R"({"enabled":true})").ok);
  EXPECT_FALSE(fs::exists(data_dir_ / "store.json"));
  EXPECT_TRUE(call(dispatcher_, "set_unified_delay", R"({"enabled":false})").ok);
  EXPECT_FALSE(live().engine.unified_delay);
  // The change above was saved, yet the revision stays at 0, since for sing-box this setting does
  // not touch the core's configuration.
  EXPECT_EQ(state().config_revision.load(), 0u) << "sing-box only saves";
  state().exit_state = ExitState::Preparing;
  // False is the stored value by now, and without an exit it would be answered as no change. The
  // refusal shows that the exit check comes before that comparison.
  EXPECT_EQ(call(dispatcher_, "set_unified_delay", R"({"enabled":false})").json, quoted(kExitText));
  EXPECT_EQ(call(dispatcher_, "core_stop").json, quoted(kExitText));
  // core_start reports a failure as an object with a kind, a message and a port, so it is parsed
  // and compared field by field; the order of the fields does not matter.
  const auto start = nlohmann::json::parse(call(dispatcher_, "core_start").json);
  EXPECT_EQ(start, (nlohmann::json{{"kind", "startFailed"}, {"message", kExitText}, {"port", nullptr}}));
}

TEST_F(SettingsCommandsTest, EngineChoiceRefusesUnknownNamesAndMissingExecutables) {
  build_app();
  for (const char* command : {"engine_preflight", "set_engine"}) {
    // Commands take the name singbox. The hyphenated form appears in messages and as the name of
    // the executable, and is refused as an argument.
    EXPECT_EQ(call(dispatcher_, command, R"({"engine":"sing-box"})").json,
              quoted("unknown engine: sing-box"));
  }
  EXPECT_EQ(call(dispatcher_, "set_engine", R"({"engine":"singbox"})").json,
            quoted("Core sing-box is not installed; download it in Settings first"));
  // The preflight accepts an engine whose executable is missing, which set_engine has just
  // refused; passing it does not mean the switch will work.
  EXPECT_TRUE(call(dispatcher_, "engine_preflight", R"({"engine":"singbox"})").ok);

  testing::install_test_engine(data_dir_ / "binaries", "sing-box");
  EXPECT_TRUE(call(dispatcher_, "set_engine", R"({"engine":"singbox"})").ok);
  EXPECT_EQ(live().engine.engine, store::EngineKind::SingBox) << "saved while the core is stopped";
  EXPECT_EQ(events("engine://changed"), std::vector<std::string>{quoted("singbox")});
  // The decision log is written even with no core running, and its entry records the status after
  // the choice.
  EXPECT_NE(testing::read_text(data_dir_ / "runtime" / "core-decision.log")
                .find("set_engine: -> singbox status=Stopped"),
            std::string::npos);
}

TEST_F(SettingsCommandsTest, ModeWithoutACoreIsCachedAndAnnounced) {
  build_app();
  EXPECT_TRUE(call(dispatcher_, "set_core_mode", R"({"mode":"Global"})").ok)
      << "without a controller the text is not checked";
  // The capital letter is kept: the text is cached and announced exactly as it was sent.
  EXPECT_EQ(call(dispatcher_, "core_mode").json, quoted("Global"));
  EXPECT_EQ(events("core://mode"), std::vector<std::string>{quoted("Global")});
}

TEST_F(SettingsCommandsTest, SetEngineRestartsARunningCoreWithTheOtherEngine) {
  const fs::path mihomo = build_app_with_both_test_engines();

  const CommandReply started = call(dispatcher_, "core_start");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_EQ(state().engine_manager_handle()->binary_path, mihomo);

  const CommandReply switched = call(dispatcher_, "set_engine", R"({"engine":"singbox"})");
  ASSERT_TRUE(switched.ok) << switched.json;
  // The handle is fetched again after the switch, because the other engine runs under a manager
  // with a different executable; a handle taken before would still name mihomo.
  const auto current = state().engine_manager_handle();
  EXPECT_EQ(current->binary_path, data_dir_ / "binaries" / "sing-box");
  EXPECT_EQ(current->core_state().phase, CoreState::Phase::Running);
  const std::string log = testing::read_text(data_dir_ / "runtime" / "core-decision.log");
  EXPECT_NE(log.find("config change: Restart"), std::string::npos);
  EXPECT_NE(log.find("set_engine: -> singbox status=Running"), std::string::npos);
  EXPECT_EQ(events("engine://changed"), std::vector<std::string>{quoted("singbox")});
  EXPECT_TRUE(call(dispatcher_, "core_stop").ok);
  // The handle held here keeps the manager alive, so its phase can still be read after the stop.
  EXPECT_EQ(current->core_state().phase, CoreState::Phase::Stopped);
}

// The choices made in the old engine's groups are given to the other engine's core once it runs.
// The engines keep their choices in one cache file of the runtime directory, which each reads at
// its start; the switch does not rely on it: here the file cannot be read.
TEST_F(SettingsCommandsTest, SetEngineCarriesTheGroupChoicesToTheOtherEngine) {
  build_app_with_both_test_engines();
  ASSERT_TRUE(call(dispatcher_, "core_start").ok);
  // Asks the controller for the endpoint anew at each call, as the switch puts another core behind
  // it. Errors are returned as text, so a failed comparison shows the reason in place of a node
  // name.
  const auto now_of = [&](const std::string& group) -> std::string {
    const auto endpoint = running_controller_endpoint(state());
    if (!endpoint) return endpoint.error();
    const auto answer = controller_get_json(*endpoint, "/proxies/" + group);
    if (!answer) return answer.error();
    const json::Value* now = answer->find("now");
    return now != nullptr && now->is_string() ? now->string : "no now";
  };
  {
    const auto endpoint = running_controller_endpoint(state());
    ASSERT_TRUE(endpoint) << endpoint.error();
    // The choice is made at the controller itself and not through a command, so the app is not
    // told of it and has to read it from the old core when switching. Status 204 is success
    // without a body.
    const auto picked = LoopbackControllerClient(*endpoint).send(
        "PUT", "/proxies/GLOBAL", std::string(R"({"name":"Proxy"})"));
    ASSERT_TRUE(picked && picked->status == 204);
  }
  ASSERT_EQ(now_of("GLOBAL"), "Proxy");
  // Whatever node the group uses now is remembered; the test needs it to be the same after the
  // switch, not to be a particular one.
  const std::string node = now_of("Proxy");
  const fs::path cache = data_dir_ / "runtime" / "cache.db";
  // A folder of the same name takes the file's place, so opening it as a file fails. This is done
  // after the choice was made, or the old core could not have started normally.
  fs::remove(cache);
  fs::create_directory(cache);

  const CommandReply switched = call(dispatcher_, "set_engine", R"({"engine":"singbox"})");
  ASSERT_TRUE(switched.ok) << switched.json;
  EXPECT_EQ(now_of("GLOBAL"), "Proxy");
  EXPECT_EQ(now_of("Proxy"), node);
  EXPECT_TRUE(call(dispatcher_, "core_stop").ok);
}

TEST_F(SettingsCommandsTest, ModeOfARunningCoreReachesItsController) {
  const std::uint16_t port = testing::fresh_port();
  testing::write_valid_geo_data(data_dir_ / "runtime");
  const fs::path mihomo = testing::install_test_engine(data_dir_ / "binaries", "mihomo");
  auto manager = new_engine_manager(mihomo, data_dir_ / "runtime",
                                    testing::test_start_settings(dir_.path()));
  build_app(testing::store_with_test_profile(port), manager);
  // Gives up the test's own share of the manager, so that it does not keep the manager alive
  // beside the app.
  manager.reset();
  const CommandReply started = call(dispatcher_, "core_start");
  ASSERT_TRUE(started.ok) << started.json;

  ASSERT_TRUE(call(dispatcher_, "set_core_mode", R"({"mode":"global"})").ok);
  const auto endpoint = running_controller_endpoint(state());
  ASSERT_TRUE(endpoint) << endpoint.error();
  const auto configs = controller_get_json(*endpoint, "/configs");
  ASSERT_TRUE(configs) << configs.error();
  // An ASSERT, since the next line follows the pointer.
  ASSERT_NE(configs->find("mode"), nullptr);
  EXPECT_EQ(configs->find("mode")->string, "global");
  EXPECT_EQ(call(dispatcher_, "core_mode").json, quoted("global"));
  EXPECT_TRUE(call(dispatcher_, "core_stop").ok);
}

// The mode the running core reports, lower-cased (sing-box spells its modes capitalised).
std::string core_reported_mode(AppState& state) {
  // Each failure is returned as text, so a comparison with a mode name fails and prints what went
  // wrong.
  const auto endpoint = running_controller_endpoint(state);
  if (!endpoint) return "no controller: " + endpoint.error();
  const auto configs = controller_get_json(*endpoint, "/configs");
  if (!configs) return configs.error();
  const json::Value* mode = configs->find("mode");
  return mode != nullptr ? text::to_lower_ascii(mode->string) : "no mode";
}

// Every configuration a core gets carries the picked mode: a hot reload, a restart and an engine
// switch keep it.
TEST_F(SettingsCommandsTest, PickedModeHoldsAcrossAHotReloadARestartAndAnEngineSwitch) {
  build_app_with_both_test_engines();
  ASSERT_TRUE(call(dispatcher_, "core_start").ok);
  ASSERT_TRUE(call(dispatcher_, "set_core_mode", R"({"mode":"global"})").ok);

  // The order matters: the unified delay is changed while mihomo runs, where it leads to a hot
  // reload, as for sing-box it is merely saved. The restart appears twice so that each engine is
  // restarted once with the picked mode.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"set_unified_delay", R"({"enabled":false})"},
      {"core_restart", "{}"},
      {"set_engine", R"({"engine":"singbox"})"},
      {"core_restart", "{}"}};
  for (const auto& [command, arguments] : steps) {
    const CommandReply reply = call(dispatcher_, command, arguments);
    ASSERT_TRUE(reply.ok) << command << " " << reply.json;
    EXPECT_EQ(core_reported_mode(state()), "global") << "after " << command;
  }
  // Proves that the first step really was a hot reload; had the core been restarted instead, the
  // loop would have passed without testing one.
  EXPECT_NE(testing::read_text(data_dir_ / "runtime" / "core-decision.log")
                .find("config change: HotReload"),
            std::string::npos);
  EXPECT_EQ(call(dispatcher_, "core_mode").json, quoted("global"));
}

// sing-box answers success to a mode none of its rules names and keeps its own: the mode is read
// back, and the switch fails with what the core reports. The rendered configuration names all
// three modes; the engine here knows fewer, as one that leaves Global out of its list would.
TEST_F(SettingsCommandsTest, ModeTheCoreDoesNotTakeFailsWithWhatItReports) {
  store::StoreSchema store = testing::store_with_test_profile(testing::fresh_port());
  store.engine.engine = store::EngineKind::SingBox;
  store.profiles[0].content =
      R"({"outbounds":[{"type":"direct"}],"inbounds":[{"type":"mixed","tag":"mixed-in"}]})";
  build_app_with_both_test_engines(std::move(store));
  // Written before the core starts and beside the executables, where it changes the test engine's
  // behaviour: Global is left out of the modes it knows.
  testing::write_file(data_dir_ / "binaries" / "test-engine.json",
                      R"({"dropped_modes":["Global"]})");
  const CommandReply started = call(dispatcher_, "core_start");
  ASSERT_TRUE(started.ok) << started.json;
  // Direct is picked first so that the mode kept after the refusal differs from the default rule;
  // otherwise a reset to the default would look the same as keeping the mode.
  ASSERT_TRUE(call(dispatcher_, "set_core_mode", R"({"mode":"direct"})").ok);

  const CommandReply refused = call(dispatcher_, "set_core_mode", R"({"mode":"global"})");
  EXPECT_FALSE(refused.ok);
  // The requested mode appears as it was sent, in lower case, while the reported mode and the list
  // use the core's capitalised spelling. Of the three modes, the list lacks the dropped Global.
  EXPECT_EQ(refused.json,
            quoted("The core did not take routing mode global: it still reports Direct and knows "
                   "only Rule, Direct"));
  EXPECT_EQ(call(dispatcher_, "core_mode").json, quoted("direct")) << "the cache keeps the mode";
  EXPECT_EQ(core_reported_mode(state()), "direct");
}

}  // namespace
}  // namespace korvalen::desktop
