// The real korvalen-desktop started over a data directory that a killed run left behind, with the
// GNOME proxy settings in a private keyfile backend: a core that still answers is taken over
// together with the system proxy pointing at it, the proxy settings TUN capture had parked are
// given back without a core whatever the stored TUN flag says, and a flag left on is cleared.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "../engine/engine_test_support.h"
#include "korvalen/store/store_persistence.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

constexpr const char* kGsettings = "/usr/bin/gsettings";

class LeftOverSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    if (::access(kGsettings, X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    for (const char* dir : {"data", "config"}) std::filesystem::create_directories(dir_.path() / dir);
  }

  // The same data and settings folders for every start of the program and for the tools.
  std::vector<std::string> desktop() const {
    return {"XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(), "GSETTINGS_BACKEND=keyfile",
            "XDG_CURRENT_DESKTOP=GNOME"};
  }

  std::unique_ptr<DesktopSession> start_program() {
    auto session = std::make_unique<DesktopSession>(display_->display(),
                                                    KORVALEN_DESKTOP_EXECUTABLE, nullptr, desktop());
    EXPECT_TRUE(session->started()) << session->output();
    EXPECT_TRUE(session->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session->output();
    return session;
  }

  // A tool run with the program's desktop; its standard output.
  std::string run_tool(const std::string& executable, std::vector<std::string> arguments) {
    auto environment = platform::inherited_environment();
    for (const std::string& entry : desktop()) {
      const auto equals = entry.find('=');
      platform::set_environment_entry(environment, entry.substr(0, equals),
                                      entry.substr(equals + 1));
    }
    platform::remove_environment_entries(environment, "DBUS_SESSION_BUS_ADDRESS");
    platform::set_environment_entry(environment, "DBUS_SESSION_BUS_ADDRESS",
                                    "unix:path=" + (dir_.path() / "no-bus").string());
    TempDir out;
    const auto log = out.path() / "out";
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = environment;
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    request.descriptors = {{1, fd}, {2, fd}};
    auto child = platform::spawn_process(request);
    ::close(fd);
    if (!child) return child.error().to_string();
    auto ended = child->wait_until(deadline_from_now());
    if (!ended || !*ended) (void)child->kill_and_wait();
    return read_text(log);
  }

  std::string gnome_proxy() {
    return run_tool(kGsettings, {"list-recursively", "org.gnome.system.proxy"});
  }
  std::string gnome(const std::string& schema, const std::string& key) {
    return run_tool(kGsettings, {"get", schema, key});
  }
  void set_users_gnome_proxy() {
    for (const auto& [schema, key, value] : std::vector<std::array<std::string, 3>>{
             {"org.gnome.system.proxy", "mode", "manual"},
             {"org.gnome.system.proxy.http", "host", "proxy.corp.example"},
             {"org.gnome.system.proxy.http", "port", "3128"}}) {
      run_tool(kGsettings, {"set", schema, key, value});
    }
  }

  std::filesystem::path data_dir() const { return dir_.path() / "data" / "com.tamsell.korvalen"; }

  void write_store(const store::StoreSchema& schema) {
    std::filesystem::create_directories(data_dir());
    store::StoreHandle handle{data_dir() / "store.json", schema};
    ASSERT_TRUE(store::save_store(handle).has_value());
  }

  // What TUN capture leaves when the program is killed: the services set direct and the user's
  // settings parked in the TUN journal; the stored flag as given.
  void park_users_proxy_under_tun(bool tun_flag) {
    store::StoreSchema schema = store::default_store();
    schema.engine.tun_enable = tun_flag;
    write_store(schema);
    ASSERT_EQ(run_tool(KORVALEN_SYSPROXY_PROBE, {"park"}), "");
    ASSERT_TRUE(std::filesystem::exists(data_dir() / "tun-proxy-journal.json"));
    ASSERT_EQ(gnome("org.gnome.system.proxy", "mode"), "'none'\n");
  }

  bool stored_tun_flag() const {
    const Json stored = Json::parse(read_text(data_dir() / "store.json"), nullptr, false);
    return stored.is_object() && stored.contains("engine") &&
           stored.at("engine").value("tun_enable", false);
  }

  TempDir dir_;
  std::unique_ptr<VirtualDisplay> display_;
};

std::uint32_t pid_in(const std::filesystem::path& file) {
  const std::string text = read_text(file);
  std::uint32_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

TEST_F(LeftOverSessionTest, ACoreLeftByAKilledRunIsTakenOverWithTheSystemProxyPointingAtIt) {
  set_users_gnome_proxy();
  const std::uint16_t mixed_port = fresh_port();
  write_store(store_with_test_profile(mixed_port));
  install_test_engine(data_dir() / "binaries", "mihomo");
  write_valid_geo_data(data_dir() / "runtime");

  auto first = start_program();
  ASSERT_EQ(first->invoke("core_start", "{}").rfind("ok:", 0), 0u) << first->output();
  ASSERT_TRUE(eventually([&] {
    return first->invoke("core_status", "{}").find("\"Running\"") != std::string::npos;
  }));
  ASSERT_EQ(first->invoke("sysproxy_toggle", "{}").rfind("ok:", 0), 0u) << first->output();
  ASSERT_EQ(gnome("org.gnome.system.proxy.http", "port"), std::to_string(mixed_port) + "\n");
  const std::uint32_t program = pid_in(data_dir() / "app.pid");
  ASSERT_NE(program, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(program), SIGKILL), 0);
  // The kill is done once the core no longer hangs below the program: ending the driver's
  // session signals every process below it, and a core still there would be stopped with it.
  ASSERT_TRUE(eventually([&] { return descendants_of(static_cast<pid_t>(program)).empty(); }));
  first.reset();

  auto second = start_program();
  EXPECT_TRUE(eventually([&] {
    return second->invoke("core_status", "{}").find("\"Running\"") != std::string::npos;
  })) << second->output();
  const std::string output = second->output();
  EXPECT_NE(output.find("adopted detached core from previous lightweight session"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("system proxy state restored :" + std::to_string(mixed_port)),
            std::string::npos);
  EXPECT_NE(second->invoke("sysproxy_status", "{}").find("\"enabled\":true"), std::string::npos);
  EXPECT_EQ(gnome("org.gnome.system.proxy.http", "port"), std::to_string(mixed_port) + "\n");

  // A normal end gives the proxy back and stops the adopted core.
  ASSERT_EQ(second->invoke("sysproxy_toggle", "{}").rfind("ok:", 0), 0u);
  EXPECT_EQ(gnome("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'\n");
  EXPECT_EQ(second->invoke("core_stop", "{}").rfind("ok:", 0), 0u);
}

TEST_F(LeftOverSessionTest, ATunFlagLeftWithoutACoreIsClearedAndTheParkedProxyGivenBack) {
  set_users_gnome_proxy();
  const std::string users = gnome_proxy();
  park_users_proxy_under_tun(true);

  auto session = start_program();
  EXPECT_TRUE(eventually([&] { return !stored_tun_flag(); })) << session->output();
  EXPECT_TRUE(eventually([&] {
    return !std::filesystem::exists(data_dir() / "tun-proxy-journal.json");
  }));
  EXPECT_NE(session->output().find("cleared stale TUN flag: no running core was adopted"),
            std::string::npos)
      << session->output();
  EXPECT_EQ(gnome_proxy(), users);
}

// Switching TUN on parks the settings before it saves the flag, and switching it off clears the
// flag before it gives them back: a run killed in between leaves them parked with the flag off.
TEST_F(LeftOverSessionTest, SettingsParkedByTunAreGivenBackWhenTheStoredFlagIsOff) {
  set_users_gnome_proxy();
  const std::string users = gnome_proxy();
  park_users_proxy_under_tun(false);

  auto session = start_program();
  EXPECT_TRUE(eventually([&] {
    return !std::filesystem::exists(data_dir() / "tun-proxy-journal.json");
  })) << session->output();
  EXPECT_EQ(gnome_proxy(), users);
  EXPECT_FALSE(stored_tun_flag());
}

}  // namespace
}  // namespace korvalen::desktop::testing
