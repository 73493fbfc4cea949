// The takeover against the desktops' real settings, each run in processes of its own with a
// private desktop: GSettings with the keyfile backend (and once dconf on a private session bus)
// under a private XDG_CONFIG_HOME, KDE's kioslaverc there too, read back with gsettings and
// KDE's own kreadconfig5. korvalen-sysproxy-probe runs the program's takeover and give-back;
// the self-heal after kill -9 is the real korvalen-desktop's start. Nothing here reaches the
// user's own settings or session bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/private_bus.h"
#include "engine/ports.h"
#include "korvalen/platform/process.h"

namespace korvalen::desktop {
namespace {

using testing::read_text;
using namespace std::chrono_literals;

// Drives takeovers, give-backs and program starts as child processes and reads the resulting
// desktop settings back through separate command-line tools, so a change counts only once another
// process can see it. The fixture holds a temporary home and a list of environment entries, and
// both steer every child. A test adjusts that list first, since a child gets the entries as they
// stand when it is spawned. Most checks take a text snapshot of the settings, run the probe or the
// killed-holder sequence, and compare with a second snapshot, while the journal file shows whether
// a takeover is still open.
constexpr const char* kGsettings = "/usr/bin/gsettings";
constexpr const char* kKreadconfig = "/usr/bin/kreadconfig5";
constexpr const char* kKwriteconfig = "/usr/bin/kwriteconfig5";
constexpr const char* kDconf = "/usr/bin/dconf";

// `out` holds standard output and standard error in one stream, or the spawn error's text when the
// process could not be started.
struct Outcome {
  platform::ExitStatus status;
  std::string out;
};

// Counted from the moment of the call; in run() that is after the child's output has ended.
std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + 60s; }

class DesktopProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running. The dconf tests check for their
    // additional tools themselves.
    for (const char* tool : {kGsettings, kKreadconfig, KORVALEN_SYSPROXY_PROBE}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    std::filesystem::create_directories(home_.path() / "run");
    // Mode 0700, which the XDG base directory rules require of a runtime directory.
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    set("HOME", home_.path().string());
    set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    set("XDG_DATA_HOME", (home_.path() / "data").string());
    set("XDG_CACHE_HOME", (home_.path() / "cache").string());
    set("XDG_RUNTIME_DIR", (home_.path() / "run").string());
    set("GSETTINGS_BACKEND", "keyfile");
    set("XDG_CURRENT_DESKTOP", "GNOME");
    // No way to the user's session bus, and none is started for us.
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
    // Inherited entries that could lead a child away from the private desktop or change what it
    // prints. With neither display variable set, the real program cannot open a window, which
    // kill_then_start_heals() relies on to have its start end by itself.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GIO_USE_PROXY_RESOLVER",
                             "GSETTINGS_SCHEMA_DIR", "KORVALEN_PROBE_LANG", "SUDO_"}) {
      platform::remove_environment_entries(environment_, name);
    }
  }

  // Changes only the list handed to children, not this process's own environment, so it takes
  // effect from the next spawn on.
  void set(const std::string& name, const std::string& value) {
    platform::set_environment_entry(environment_, name, value);
  }

  // Collects the output to its end first and the exit status afterwards. A failed spawn is
  // reported as exit code 127, as a shell does for a command it cannot find, so callers need to
  // compare only the status.
  Outcome run(const std::string& executable, std::vector<std::string> arguments) {
    int fds[2];
    // Close-on-exec keeps stray copies of the pipe out of children; a copy of the write end held
    // elsewhere would keep the read loop from seeing the end of the output. The child gets its
    // ends through `descriptors` instead.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::SpawnRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = environment_;
    request.descriptors = {{1, fds[1]}, {2, fds[1]}};
    auto child = platform::spawn_process(request);
    ::close(fds[1]);
    // Read before waiting: a child that fills the pipe blocks until someone empties it, and would
    // then never exit. The loop ends once no process holds the write end, which is why this
    // process closed its own copy first.
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    if (!child) return {platform::ExitStatus::exited(127), child.error().to_string()};
    auto ended = child->wait_until(deadline());
    // A child that misses the deadline is killed and reported with the status of that kill, so a
    // hang becomes a failed status check.
    if (!ended || !*ended) return {child->kill_and_wait().value(), out};
    return {**ended, out};
  }

  Outcome probe(std::vector<std::string> arguments) {
    return run(KORVALEN_SYSPROXY_PROBE, std::move(arguments));
  }

  // Returns the tool's output unchanged, in GVariant text with a newline: a string comes back as
  // 'manual' with its quotes, a port as bare digits.
  std::string gsettings(const std::string& schema, const std::string& key) {
    return run(kGsettings, {"get", schema, key}).out;
  }
  // Every GNOME proxy key, authentication included: a give-back must leave all of them as found.
  std::string gnome_state() {
    return run(kGsettings, {"list-recursively", "org.gnome.system.proxy"}).out;
  }
  // The tool parses values as GVariant text and accepts a bare word for a string, so manual needs
  // no quotes, but an empty string has to be passed as ''.
  void gsettings_set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_EQ(run(kGsettings, {"set", schema, key, value}).status, platform::ExitStatus::exited(0));
  }
  // The HTTP and HTTPS ports differ (3128 and 3129) and authentication is on, so a give-back that
  // mixes up the protocols or drops a key shows in the snapshot.
  void set_users_gnome_proxy() {
    gsettings_set("org.gnome.system.proxy", "mode", "manual");
    gsettings_set("org.gnome.system.proxy.http", "host", "proxy.corp.example");
    gsettings_set("org.gnome.system.proxy.http", "port", "3128");
    gsettings_set("org.gnome.system.proxy.http", "use-authentication", "true");
    gsettings_set("org.gnome.system.proxy.http", "authentication-user", "alice");
    gsettings_set("org.gnome.system.proxy.https", "host", "proxy.corp.example");
    gsettings_set("org.gnome.system.proxy.https", "port", "3129");
    gsettings_set("org.gnome.system.proxy", "ignore-hosts", "['corp.example', '::1']");
  }
  void expect_gnome_taken_over(std::uint16_t port) {
    EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'\n");
    for (const char* scheme : {"http", "https", "socks"}) {
      const std::string schema = std::string("org.gnome.system.proxy.") + scheme;
      EXPECT_EQ(gsettings(schema, "host"), "'127.0.0.1'\n") << scheme;
      EXPECT_EQ(gsettings(schema, "port"), std::to_string(port) + "\n") << scheme;
    }
  }

  // A takeover on a free port, then the give-back: every GNOME key ends as it started.
  void expect_gnome_round_trip() {
    const std::string before = gnome_state();
    const std::uint16_t port = pick_free_loopback_port().value();
    const Outcome taken = probe({"take-over", std::to_string(port)});
    ASSERT_EQ(taken.status, platform::ExitStatus::exited(0)) << taken.out;
    expect_gnome_taken_over(port);
    // The journal has to be read between the two probes, because a completed give-back removes it.
    // It must name the old host, which is needed for restoring, but not the login. As the final
    // snapshot includes the authentication keys, it can match only if the takeover leaves those
    // keys in place.
    const std::string journal_text = read_text(journal());
    EXPECT_NE(journal_text.find("proxy.corp.example"), std::string::npos);
    EXPECT_EQ(journal_text.find("alice"), std::string::npos) << "no credentials in the journal";
    EXPECT_EQ(journal_text.find("authentication"), std::string::npos);

    const Outcome given = probe({"give-back"});
    ASSERT_EQ(given.status, platform::ExitStatus::exited(0)) << given.out;
    EXPECT_EQ(gnome_state(), before);
    EXPECT_FALSE(std::filesystem::exists(journal()));
  }

  std::string kde(const std::string& key) {
    return run(kKreadconfig, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key})
        .out;
  }
  // Joins name=value lines into one comparable text. A key that is not set reads as an empty
  // value, so the snapshot works before kioslaverc exists too.
  std::string kde_state() {
    std::string state;
    for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "ftpProxy", "socksProxy",
                            "NoProxyFor", "Proxy Config Script", "ReversedException"}) {
      state += std::string(key) + "=" + kde(key);
    }
    return state;
  }

  // Lies under the XDG_DATA_HOME given to the children, so the probe and the real program find the
  // same journal.
  std::filesystem::path journal() const {
    return home_.path() / "data" / "com.tamsell.korvalen" / "sysproxy-journal.json";
  }

  // A kill -9 of a process that took the proxy over while listening on the port like a core,
  // then the real program's start: the self-heal finds the journal's port dead and gives back.
  void kill_then_start_heals(std::uint16_t port) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::SpawnRequest request;
    request.executable = KORVALEN_SYSPROXY_PROBE;
    request.arguments = {"hold", std::to_string(port)};
    request.environment = environment_;
    // Only standard output goes into the pipe, so messages on standard error cannot get into the
    // text compared with "ready".
    request.descriptors = {{1, fds[1]}};
    auto holder = platform::spawn_process(request);
    ::close(fds[1]);
    ASSERT_TRUE(holder);
    // Read byte by byte and only up to "ready": the holder stays alive with its output open, so
    // reading to the end would block. If the holder exits early, the read returns 0, the loop
    // stops and the check on `line` fails.
    std::string line;
    char c;
    while (line != "ready" && ::read(fds[0], &c, 1) == 1) line = c == '\n' ? line : line + c;
    ::close(fds[0]);
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(std::filesystem::exists(journal()));
    // SIGKILL cannot be caught, so the holder gets no chance to give the proxy back. Waiting for
    // it makes sure that its listening socket is gone before the next start tests the port.
    ASSERT_TRUE(holder->send_signal(SIGKILL));
    ASSERT_TRUE(holder->wait());
    ASSERT_TRUE(std::filesystem::exists(journal()));

    // Without a display the start ends with 101 after the self-heal has run.
    const Outcome start = run(KORVALEN_DESKTOP_EXECUTABLE, {});
    EXPECT_NE(start.out.find("stale system proxy: journal port " + std::to_string(port) +
                             " has no listener; restoring settings"),
              std::string::npos)
        << start.out;
    EXPECT_EQ(start.out.find("stale system proxy restore failed"), std::string::npos) << start.out;
    EXPECT_FALSE(std::filesystem::exists(journal()));
  }

  testing::TempDir home_;
  // Starts as a copy of this process's environment, so ordinary entries such as PATH reach the
  // children; SetUp() then overrides or removes the ones that matter here.
  std::vector<std::string> environment_ = platform::inherited_environment();
};

std::uint16_t free_port() { return pick_free_loopback_port().value(); }

TEST_F(DesktopProxyTest,
       GnomeTakeOverPointsEveryProtocolAtTheLoopbackPortAndGiveBackRestoresTheUsersProxy) {
  set_users_gnome_proxy();
  expect_gnome_round_trip();
}

// The program reads and writes the settings from its workers while its main loop runs; GLib's
// keyfile backend reloads its file from a main loop when the file changes, without a lock.
TEST_F(DesktopProxyTest, ManyThreadsBesideTheMainLoopReadAndWriteTheGnomeProxyIntact) {
  const std::uint16_t port = pick_free_loopback_port().value();
  const Outcome churned = probe({"churn", std::to_string(port), "100"});
  EXPECT_EQ(churned.status, platform::ExitStatus::exited(0)) << churned.out;
  // Standard error is part of the output, so the exact match also rules out GLib warnings printed
  // during the churn.
  EXPECT_EQ(churned.out, "done\n");
  EXPECT_EQ(gsettings("org.gnome.system.proxy", "mode"), "'manual'\n");
}

TEST_F(DesktopProxyTest, GnomeProxyLeftByAKilledProgramIsGivenBackByTheNextStart) {
  set_users_gnome_proxy();
  const std::string before = gnome_state();
  kill_then_start_heals(free_port());
  EXPECT_EQ(gnome_state(), before);
}

TEST_F(DesktopProxyTest, GiosGnomeResolverHonoursTheTranslatedBypassList) {
  const std::uint16_t port = free_port();
  ASSERT_EQ(probe({"take-over", std::to_string(port), "*.corp.example", "203.0.113.7"}).status,
            platform::ExitStatus::exited(0));
  set("GIO_USE_PROXY_RESOLVER", "gnome");
  const std::string proxied = "http://127.0.0.1:" + std::to_string(port) + "\n";
  const struct {
    const char* url;
    std::string expected;
  } cases[] = {
      {"http://example.com/", proxied},          {"https://example.com/", proxied},
      {"http://localhost:8080/", "direct://\n"}, {"http://127.0.0.5/", "direct://\n"},
      {"http://10.20.30.40/", "direct://\n"},    {"http://192.168.1.1/", "direct://\n"},
      {"http://172.16.0.1/", "direct://\n"},     {"http://172.31.255.254/", "direct://\n"},
      {"http://172.32.0.1/", proxied},           {"http://169.254.1.1/", "direct://\n"},
      {"http://printer.local/", "direct://\n"},  {"https://wiki.corp.example/", "direct://\n"},
      {"http://203.0.113.7/", "direct://\n"},
  };
  for (const auto& c : cases) {
    const Outcome resolved = probe({"resolve", c.url});
    EXPECT_EQ(resolved.out, c.expected) << c.url;
  }
}

TEST_F(DesktopProxyTest, PlasmaTakeOverSetsKioslavercAndGnomeKeysAndGivesBothBack) {
  set("XDG_CURRENT_DESKTOP", "KDE");
  // The values mix two spellings, a space before the port for HTTP and a colon for SOCKS, so a
  // give-back that normalises them instead of restoring the text fails the snapshot.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ProxyType", "1"},
           {"httpProxy", "http://proxy.corp.example 3128"},
           {"socksProxy", "socks://proxy.corp.example:1080"},
           {"NoProxyFor", "corp.example,.lan"},
           {"ReversedException", "true"}}) {
    ASSERT_EQ(run(kKwriteconfig,
                  {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value})
                  .status,
              platform::ExitStatus::exited(0));
  }
  set_users_gnome_proxy();
  const std::string kde_before = kde_state();
  const std::string gnome_before = gnome_state();
  const std::uint16_t port = free_port();

  const Outcome taken = probe({"take-over", std::to_string(port)});
  ASSERT_EQ(taken.status, platform::ExitStatus::exited(0)) << taken.out;
  const std::string endpoint = "127.0.0.1 " + std::to_string(port) + "\n";
  EXPECT_EQ(kde("ProxyType"), "1\n");
  EXPECT_EQ(kde("httpProxy"), "http://" + endpoint);
  EXPECT_EQ(kde("httpsProxy"), "http://" + endpoint);
  EXPECT_EQ(kde("socksProxy"), "socks://" + endpoint);
  // With the exception list reversed, KDE uses the proxy only for the hosts listed, so the user's
  // "true" has to be off while the bypass list is in force.
  EXPECT_EQ(kde("ReversedException"), "false\n");
  EXPECT_NE(kde("NoProxyFor").find("192.168.0.0/16"), std::string::npos);
  expect_gnome_taken_over(port);

  const Outcome given = probe({"give-back"});
  ASSERT_EQ(given.status, platform::ExitStatus::exited(0)) << given.out;
  EXPECT_EQ(kde_state(), kde_before);
  EXPECT_EQ(gnome_state(), gnome_before);
}

// Here giving back means unsetting: a ProxyType written back as 0 would read as "0" instead of
// empty and break the comparison.
TEST_F(DesktopProxyTest, PlasmaProxyLeftByAKilledProgramIsGivenBackByTheNextStart) {
  set("XDG_CURRENT_DESKTOP", "KDE");
  const std::string kde_before = kde_state();  // no kioslaverc at all: every key unset
  const std::string gnome_before = gnome_state();
  kill_then_start_heals(free_port());
  EXPECT_EQ(kde_state(), kde_before);
  EXPECT_EQ(gnome_state(), gnome_before);
}

// Desktops that keep no proxy settings: the system proxy cannot be set there, while TUN capture
// has nothing to park and goes ahead without a TUN journal.
TEST_F(DesktopProxyTest, DesktopsWithNeitherRefuseInBothLanguagesAndTunParksNothing) {
  const auto tun_journal = journal().parent_path() / "tun-proxy-journal.json";
  for (const char* desktop : {"XFCE", "LXQt", "MATE", "sway", "i3", ""}) {
    SCOPED_TRACE(desktop);
    set("XDG_CURRENT_DESKTOP", desktop);
    set("KORVALEN_PROBE_LANG", "en");
    Outcome taken = probe({"take-over", "7897"});
    EXPECT_EQ(taken.status, platform::ExitStatus::exited(1));
    // rfind with position 0 can match only at the start, so this requires the message to come
    // first in the output.
    EXPECT_EQ(taken.out.rfind("The system proxy can only be set on GNOME", 0), 0u) << taken.out;
    set("KORVALEN_PROBE_LANG", "zh-CN");
    taken = probe({"take-over", "7897"});
    EXPECT_EQ(taken.out.rfind("系统代理仅支持 GNOME", 0), 0u) << taken.out;
    EXPECT_FALSE(std::filesystem::exists(journal()));

    const Outcome parked = probe({"park"});
    EXPECT_EQ(parked.status, platform::ExitStatus::exited(0)) << parked.out;
    EXPECT_EQ(parked.out, "nothing to park\n");
    EXPECT_FALSE(std::filesystem::exists(tun_journal));
  }
  // A GNOME desktop whose settings cannot be kept still refuses to park: there are settings
  // there that TUN capture would leave pointing elsewhere.
  set("XDG_CURRENT_DESKTOP", "GNOME");
  set("GSETTINGS_BACKEND", "memory");
  set("KORVALEN_PROBE_LANG", "en");
  const Outcome refused = probe({"park"});
  EXPECT_EQ(refused.status, platform::ExitStatus::exited(1)) << refused.out;
  EXPECT_NE(refused.out.find("no lasting settings backend"), std::string::npos) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(tun_journal));
}

TEST_F(DesktopProxyTest, AMemoryOnlyBackendIsAnErrorNeverASuccess) {
  set("GSETTINGS_BACKEND", "memory");
  // The memory backend keeps values inside one process, so a takeover could look complete to the
  // probe while no other program ever saw it.
  const Outcome taken = probe({"take-over", "7897"});
  EXPECT_EQ(taken.status, platform::ExitStatus::exited(1));
  EXPECT_NE(taken.out.find("no lasting settings backend"), std::string::npos) << taken.out;
  EXPECT_FALSE(std::filesystem::exists(journal()));
}

TEST_F(DesktopProxyTest, DconfWithoutASessionBusKeepsNothingAndTheTakeOverFails) {
  if (::access(kDconf, X_OK) != 0) GTEST_SKIP() << "dconf is not installed";
  set("GSETTINGS_BACKEND", "dconf");
  // dconf reads its database file directly but writes through a service on the session bus, and
  // the address set in SetUp() leads to no bus. Reading therefore works here while a write does
  // not last.
  const std::string before = gnome_state();
  const Outcome taken = probe({"take-over", "7897"});
  EXPECT_EQ(taken.status, platform::ExitStatus::exited(1));
  EXPECT_NE(taken.out.find("did not keep the change"), std::string::npos) << taken.out;
  EXPECT_EQ(gnome_state(), before);
  EXPECT_FALSE(std::filesystem::exists(journal())) << "a complete rollback removes the journal";
}

TEST_F(DesktopProxyTest, DconfOnAPrivateSessionBusTakesOverAndGivesBack) {
  if (::access(kDconf, X_OK) != 0 || ::access(testing::kDbusDaemon, X_OK) != 0) {
    GTEST_SKIP() << "dconf or dbus-daemon is not installed";
  }
  set("GSETTINGS_BACKEND", "dconf");
  // dconf-service starts on the bus with the private environment, so it keeps its database in
  // the private configuration directory.
  testing::PrivateBus bus(environment_);
  // The bus has to be up before its address goes into the environment, and as a local object it
  // lives until the test ends, so dconf-service stays reachable for the whole round trip.
  ASSERT_FALSE(bus.address().empty());
  set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  set("GSETTINGS_BACKEND", "dconf");
  set_users_gnome_proxy();
  expect_gnome_round_trip();
  // Shows that the round trip really went through dconf, since the keyfile backend would have
  // stored the same values in a different file.
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "config" / "dconf" / "user"))
      << "dconf-service wrote the private database";
}

TEST_F(DesktopProxyTest, InspectionClassifiesTheGnomeSettingsAgainstTheMixedPort) {
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  // Each call starts a new probe that reads the stored settings afresh. The steps below build on
  // one another, so their order matters.
  const auto inspected = [&] {
    const Outcome outcome = probe({"inspect", p});
    EXPECT_EQ(outcome.status, platform::ExitStatus::exited(0)) << outcome.out;
    return outcome.out;
  };
  EXPECT_EQ(inspected(), "off\n");
  ASSERT_EQ(probe({"take-over", p}).status, platform::ExitStatus::exited(0));
  EXPECT_EQ(inspected(), "configured\n");
  // Clears SOCKS alone; HTTP and HTTPS still point at the port, which makes the result partial and
  // not a mismatch.
  gsettings_set("org.gnome.system.proxy.socks", "host", "''");
  gsettings_set("org.gnome.system.proxy.socks", "port", "0");
  EXPECT_EQ(inspected(), "partial [][GNOME][]\n");
  // Replaces the HTTP and HTTPS endpoints while SOCKS stays empty from the step before, so no
  // protocol points at the port any more.
  set_users_gnome_proxy();
  EXPECT_EQ(inspected(), "mismatch [][GNOME]---\n");
  // Changes only the mode and leaves the hosts as they were; an automatic proxy configuration
  // counts as a mismatch too, not as off.
  gsettings_set("org.gnome.system.proxy", "mode", "auto");
  EXPECT_EQ(inspected(), "mismatch [GNOME][]---\n");
}

}  // namespace
}  // namespace korvalen::desktop
