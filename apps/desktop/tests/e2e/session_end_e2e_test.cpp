// The end of a desktop session as the real korvalen-desktop meets it, with its core running and the
// GNOME proxy (a private keyfile backend) pointing at the core: SIGTERM or SIGHUP to the program,
// the session's scope stopped (SIGTERM and SIGHUP to every process of the program at once, the
// core and the web view's processes among them, as logind stops a session), the session bus
// ending, the display ending. Each time the proxy is given back, and once the program has ended
// nothing of it is left: no core, no window process, no web process. A program that is killed
// outright cannot give anything back: its windows go with it, and its core runs on, so that the
// proxy the desktop still points at keeps working until the next start takes the core over (or
// the session's end stops it with everything else of the session).
// The program's processes are found by the environment it hands to everything it starts (the
// test's own data folder) and, for a core, by its runtime folder on the command line.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../../libs/korvalen-platform/tests/support/loopback_server.h"
#include "../../../../libs/korvalen-platform/tests/support/real_engines.h"
#include "../real_engine/real_mihomo_support.h"
#include "../support/private_bus.h"
#include "korvalen/platform/instance_lock.h"
#include "private_gnome_proxy.h"
#include "webdriver_session.h"
#include "window_engine.h"

namespace korvalen::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

// logind's default: the session's processes are killed outright once it has passed.
constexpr auto kScopeStopTimeout = std::chrono::seconds(90);

enum class Ending { Sigterm, Sighup, ScopeStop, BusEnds, DisplayEnds };
enum class Core { StandIn, StandInIgnoringSigterm, RealMihomo };

struct EndCase {
  const char* name;
  Ending ending;
  Core core;
};

void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

const EndCase kEndings[] = {
    {"SigtermToTheProgram", Ending::Sigterm, Core::StandIn},
    {"SighupToTheProgram", Ending::Sighup, Core::StandIn},
    {"TheScopeStopsWithTheRealMihomo", Ending::ScopeStop, Core::RealMihomo},
    {"TheScopeStopsWithACoreThatIgnoresSigterm", Ending::ScopeStop, Core::StandInIgnoringSigterm},
    {"TheSessionBusEnds", Ending::BusEnds, Core::StandIn},
    {"TheDisplayEnds", Ending::DisplayEnds, Core::StandIn},
};

std::string describe_all(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) text += "\n  " + describe_process(pid);
  return text;
}

class SessionEndTest : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override {
    if (const auto reason = e2e_unavailable()) GTEST_SKIP() << *reason;
    if (GetParam().core == Core::RealMihomo) KV_REAL_ENGINE(korvalen::testing::real_mihomo());
    display_ = std::make_unique<VirtualDisplay>();
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb did not start here";
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_FALSE(bus_->address().empty());
    server_.set_handler([](const platform::testing::Request&) {
      return platform::testing::Response::text(200, flag_node_subscription());
    });
  }

  void TearDown() override {
    if (session_ && HasFailure()) std::cerr << "program output:\n" << session_->output() << "\n";
    session_.reset();
  }

  void start() {
    const Core core = GetParam().core;
    session_ = std::make_unique<DesktopSession>(
        display_->display(), KORVALEN_DESKTOP_EXECUTABLE,
        [core](const std::filesystem::path& home) {
          if (core == Core::RealMihomo) {
            write_valid_geo_data(data_dir_in(home) / "runtime");
            install_real_mihomo(korvalen::testing::real_mihomo(), data_dir_in(home) / "binaries");
          } else {
            install_engine_in_home(home, core == Core::StandInIgnoringSigterm
                                             ? Json{{"ignore_sigterm", true}}
                                             : Json::object());
          }
        },
        std::vector<std::string>{"GSETTINGS_BACKEND=keyfile", "XDG_CURRENT_DESKTOP=GNOME",
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()});
    ASSERT_TRUE(session_->started()) << session_->output();
    ASSERT_TRUE(session_->wait_for("document.readyState === 'complete' && window.__korvalen"))
        << session_->output();
  }

  // Every live process of the program (the driver, which shares its environment, is the test's).
  std::vector<pid_t> program_processes() const {
    const std::filesystem::path home = session_->home();
    std::vector<pid_t> except;
    if (const auto driver = session_->driver_pid()) except.push_back(*driver);
    return processes_marked_by("XDG_DATA_HOME=" + (home / "data").string(),
                               (data_dir_in(home) / "runtime").string(), except);
  }

  std::optional<pid_t> program_pid() const {
    const auto pid = platform::parse_pid_file(read_text(session_->data_dir() / "app.pid"));
    if (!pid) return std::nullopt;
    return static_cast<pid_t>(*pid);
  }

  // Ends the session's part that the case names.
  void end_session(const std::vector<pid_t>& processes, pid_t program) {
    switch (GetParam().ending) {
      case Ending::Sigterm:
        ASSERT_EQ(::kill(program, SIGTERM), 0);
        return;
      case Ending::Sighup:
        ASSERT_EQ(::kill(program, SIGHUP), 0);
        return;
      case Ending::ScopeStop: {
        // As systemd stops a session's scope: SIGTERM to every process, then SIGHUP.
        ProcessGroupWatch scope(processes);
        scope.signal_all(SIGTERM);
        scope.signal_all(SIGHUP);
        return;
      }
      case Ending::BusEnds:
        ASSERT_TRUE(bus_->end());
        return;
      case Ending::DisplayEnds:
        ASSERT_TRUE(display_->kill_server());
        return;
    }
  }

  // The subscription the core is started from.
  platform::testing::LoopbackServer server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_P(SessionEndTest, TheProxyIsGivenBackAndNothingOfTheProgramIsLeft) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::filesystem::path home = session_->home();
  const auto core = start_core_and_system_proxy(*session_, server_.url("/sub/session.yaml"));
  ASSERT_TRUE(core);
  const auto program = program_pid();
  ASSERT_TRUE(program);
  const auto window = window_process_of(*program);
  ASSERT_TRUE(window);
  // What the session's end has to end: the program, its window process, the web view's
  // processes and the core.
  const std::vector<pid_t> processes = program_processes();
  for (const pid_t expected : {*program, *window, *core}) {
    ASSERT_NE(std::find(processes.begin(), processes.end(), expected), processes.end())
        << describe_process(expected) << " is not among" << describe_all(processes);
  }
  ASSERT_GE(processes.size(), 4u) << describe_all(processes);

  const auto ending = Clock::now();
  ASSERT_NO_FATAL_FAILURE(end_session(processes, *program));
  ASSERT_TRUE(eventually([&] { return !running(*program); })) << session_->output();
  const auto took = Clock::now() - ending;
  // The program waits for what it ends: once it has gone, nothing of it may be left.
  EXPECT_EQ(describe_all(program_processes()), "") << "left running after the program ended";
  EXPECT_LT(took, kScopeStopTimeout);
  std::cout << GetParam().name << ": the program ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the session's end began\n";
  EXPECT_EQ(proxy_mode(home), "'none'\n");
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "sysproxy-journal.json"));
  EXPECT_FALSE(std::filesystem::exists(session_->data_dir() / "app.pid"));
  // The window process that the session's end signalled too did not crash.
  EXPECT_EQ(read_text(session_->data_dir() / "panic.log"), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionEndTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                           return std::string(param.param.name);
                         });

// Killed outright (a crash, a WebDriver session closed), the program gives nothing back: its
// windows and the web view's processes end with it, and its core alone runs on, still serving the
// proxy the desktop points at, for the next start to take over.
class KilledProgramTest : public SessionEndTest {};

TEST_P(KilledProgramTest, ItsWindowsEndWithItAndItsCoreRunsOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto core = start_core_and_system_proxy(*session_, server_.url("/sub/killed.yaml"));
  ASSERT_TRUE(core);
  const auto program = program_pid();
  ASSERT_TRUE(program);
  ASSERT_EQ(::kill(*program, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !running(*program); }));
  EXPECT_TRUE(eventually([&] { return program_processes() == std::vector<pid_t>{*core}; }))
      << "running after the program was killed:" << describe_all(program_processes());
  EXPECT_TRUE(running(*core));
  ::kill(*core, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Killed, KilledProgramTest,
                         ::testing::Values(EndCase{"Sigkill", Ending::Sigterm, Core::StandIn}),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace korvalen::desktop::testing
