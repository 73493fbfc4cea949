// The diagnosis page's two system-proxy fixes through the real dispatcher: refusals when the
// situation changed, a fresh takeover, the repair of a partial one, and the give-back, on proxy
// settings in memory (several services) and once on GNOME's own settings with a private keyfile
// backend (in a process of its own, as the environment is the process's).

#include "diagnostics/diagnosis_fixes.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "../support/private_gnome.h"
#include "commands/diagnosis/diagnosis_commands.h"
#include "diagnosis_test_support.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "notifications/notice_store.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/takeover.h"
#include "sysproxy/tun_journal.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::quoted;
using Phase = CoreState::Phase;

// The proxy strings below spell this port out as 7897, so a change here has to be made there too,
// or kOurs and kHalfOurs stop being ours.
constexpr std::uint16_t kPort = 7897;
const platform::ProxyConfig kDirect{};
// A proxy of the user's own. The fixes must neither overwrite it unasked nor lose it from the
// journal.
const platform::ProxyConfig kCorp{3, "http=corp.example:3128;https=corp.example:3128", "", "", {}};
const platform::ProxyConfig kOurs{
    3, "http=127.0.0.1:7897;https=127.0.0.1:7897;socks=127.0.0.1:7897", "", "", {}};
// Only http and https point at us: a partial takeover.
const platform::ProxyConfig kHalfOurs{3, "http=127.0.0.1:7897;https=127.0.0.1:7897", "", "", {}};

// Neither path exists and no core is started: the phase is written straight into the manager's
// state, under its lock, which is all these tests need of a core.
std::shared_ptr<EngineManager> manager_in(Phase phase) {
  auto manager = new_engine_manager("/nonexistent/mihomo", "/nonexistent/runtime");
  manager->state.lock()->state.phase = phase;
  return manager;
}

// The port set here is the one the fixes compare the proxy settings with; apart from it and the
// TUN flag the store keeps its defaults.
store::StoreSchema store_with(bool tun) {
  store::StoreSchema schema = store::default_store();
  schema.engine.mixed_port = kPort;
  schema.engine.tun_enable = tun;
  return schema;
}

// Tests call build() first and may call it again for another situation. Each build replaces the
// application and the dispatcher, so write counts, notices and the manager's port start afresh.
class DiagnosisFixesTest : public ::testing::Test {
 protected:
  // The tests compare whole English messages, so the language is fixed for them. It is not part of
  // the application built here and would outlast the test, hence the reset in TearDown.
  void SetUp() override { store::set_message_language("en"); }
  void TearDown() override { store::set_message_language(""); }

  // An application with the services `services`, the core in `phase` and the TUN flag `tun`.
  void build(std::map<std::string, platform::ProxyConfig> services, Phase phase, bool tun = false) {
    app_ = std::make_unique<testing::DiagnosisApp>(manager_in(phase), store_with(tun));
    // Drops whatever services the test application starts with, so that a fix sees exactly the
    // ones a test names.
    app_->settings->services.clear();
    for (auto& [name, config] : services) app_->settings->services[name] = config;
    app_->app->manage(std::make_shared<Notifications>());
    // The dispatcher is built on the current App and has to be made anew whenever app_ is
    // replaced.
    dispatcher_ = std::make_unique<CommandDispatcher>(*app_->app);
    register_diagnosis_commands(*dispatcher_);
  }
  SysProxyManager& manager() { return *app_->state->sysproxy; }
  // Gives a reference into the settings in memory. Assigning to it plays a change made by someone
  // else and does not raise the write count. The name must be one given to build(), as a failed
  // find is not checked.
  platform::ProxyConfig& service(const std::string& name) {
    return app_->settings->services.find(name)->second;
  }
  fs::path journal() { return manager().journal_path; }
  void set_phase(Phase phase) {
    app_->state->engine_manager_handle()->state.lock()->state.phase = phase;
  }
  // Flattens each notice to its kind and "code/source", such as "tray.proxy/diagnostics-proxy", so
  // that a whole list can be compared at once.
  std::vector<std::pair<NoticeKind, std::string>> notices() {
    std::vector<std::pair<NoticeKind, std::string>> seen;
    for (const Notice& n : app_->app->state<Notifications>()->store.lock()->records) {
      seen.emplace_back(n.kind, n.code + "/" + n.source);
    }
    return seen;
  }

  std::unique_ptr<testing::DiagnosisApp> app_;
  // Declared after app_ and therefore destroyed before the App it was built on.
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

// Two refusals are told apart. "changed" answers when the core's phase or the TUN flag no longer
// fits the fix; "ownership" answers when those fit but the proxy settings do not, such as a
// corporate proxy found by either fix, or a complete takeover found by the disable fix.
TEST_F(DiagnosisFixesTest, AFixRefusesWhenTheSituationItWasOfferedForNoLongerHolds) {
  const std::string changed = "Takeover state has changed; re-run diagnostics";
  const std::string ownership =
      "Proxy settings changed; check system proxy ownership and diagnose again";
  const struct {
    const char* command;
    Phase phase;
    bool tun;
    platform::ProxyConfig a;
    std::string error;
  } cases[] = {
      {"diagnosis_enable_sysproxy", Phase::Running, true, kDirect, changed},
      {"diagnosis_enable_sysproxy", Phase::Starting, false, kDirect, changed},
      {"diagnosis_enable_sysproxy", Phase::Crashed, false, kDirect, changed},
      {"diagnosis_enable_sysproxy", Phase::Running, false, kCorp, ownership},
      {"diagnosis_disable_sysproxy", Phase::Running, false, kHalfOurs, changed},
      // TUN on while the core runs, but no "Korvalen" capture in place.
      {"diagnosis_disable_sysproxy", Phase::Running, true, kHalfOurs, changed},
      {"diagnosis_disable_sysproxy", Phase::Stopped, false, kOurs, ownership},
      {"diagnosis_disable_sysproxy", Phase::Stopped, false, kCorp, ownership},
  };
  for (const auto& c : cases) {
    build({{"A", c.a}, {"B", c.a}}, c.phase, c.tun);
    const CommandReply reply = call(*dispatcher_, c.command);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, quoted(c.error)) << c.command << " " << static_cast<int>(c.phase);
    // A refusal must leave no trace but its notice: no setting written, no journal created, and
    // exactly one error reported.
    EXPECT_EQ(app_->settings->writes, 0);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(notices(), (std::vector<std::pair<NoticeKind, std::string>>{
                             {NoticeKind::Error, "tray.proxy/diagnostics-proxy"}}));
  }
}

TEST_F(DiagnosisFixesTest, WhileExitingOrPreparingToExitNeitherFixChangesAnything) {
  for (const char* command : {"diagnosis_enable_sysproxy", "diagnosis_disable_sysproxy"}) {
    build({{"A", kDirect}}, Phase::Running);
    // The application's own exit state is tested first, then the manager's separate `exiting` flag
    // below; each has its own message.
    app_->state->exit_state = ExitState::Preparing;
    EXPECT_EQ(call(*dispatcher_, command).json,
              quoted("Application is preparing to exit; retry after canceling exit"));
    // Each fix gets the phase it is offered in, Running for enable and Stopped for disable. With
    // the wrong phase the "changed" refusal could answer instead of the one for exiting.
    build({{"A", kHalfOurs}}, std::string(command) == "diagnosis_enable_sysproxy"
                                  ? Phase::Running
                                  : Phase::Stopped);
    manager().exiting = true;
    EXPECT_EQ(call(*dispatcher_, command).json,
              quoted("Application is exiting; system proxy not enabled"));
    EXPECT_EQ(app_->settings->writes, 0);
  }
}

// Both services start direct and must end as ours, with the state before the takeover journaled
// for each of them, since giving back depends on those entries.
TEST_F(DiagnosisFixesTest, EnableTakesEveryDirectServiceOverBehindTheJournal) {
  build({{"A", kDirect}, {"B", kDirect}}, Phase::Running);
  const CommandReply reply = call(*dispatcher_, "diagnosis_enable_sysproxy");
  ASSERT_TRUE(reply.ok) << reply.json;
  // Success carries no value, so the reply is a JSON null.
  EXPECT_EQ(reply.json, "null");
  for (const char* name : {"A", "B"}) {
    EXPECT_TRUE(is_own_proxy_snapshot(snapshot_of(service(name)), kPort)) << name;
  }
  EXPECT_EQ(manager().current_port(), kPort);
  ASSERT_TRUE(parse_journal(journal()));
  EXPECT_EQ(parse_journal(journal())->snapshot.size(), 2u);
  for (const auto& [kind, what] : notices()) EXPECT_EQ(kind, NoticeKind::Success) << what;

  // Everything already ours: nothing written, the port left as it was.
  build({{"A", kOurs}}, Phase::Running);
  EXPECT_TRUE(call(*dispatcher_, "diagnosis_enable_sysproxy").ok);
  EXPECT_EQ(app_->settings->writes, 0);
  // No takeover ran, so the manager records no port, although the settings already point at it.
  EXPECT_FALSE(manager().current_port());
}

TEST_F(DiagnosisFixesTest, EnableRepairsAPartialTakeoverIntoTheJournalItKeeps) {
  build({{"A", kCorp}, {"B", kHalfOurs}, {"C", kDirect}}, Phase::Running);
  // A was taken over from the user's corporate proxy; B lost its socks entry since.
  ASSERT_TRUE(write_proxy_journal(manager(), kPort, {{"A", snapshot_of(kCorp)}}));
  // The journal now says corporate while the service says ours, which is the state a finished
  // takeover of A leaves behind.
  service("A") = kOurs;
  const CommandReply reply = call(*dispatcher_, "diagnosis_enable_sysproxy");
  ASSERT_TRUE(reply.ok) << reply.json;
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_TRUE(is_own_proxy_snapshot(snapshot_of(service(name)), kPort)) << name;
  }
  const std::optional<Journal> merged = parse_journal(journal());
  ASSERT_TRUE(merged);
  // Were A's entry replaced by its present settings, a later give-back would restore our own
  // endpoints and the corporate proxy would be lost. B has nothing of the user's left to save, and
  // C is journaled as the direct service it was.
  EXPECT_EQ(merged->snapshot.at("A"), snapshot_of(kCorp)) << "the first takeover's entry stays";
  EXPECT_EQ(merged->snapshot.at("B"), ServiceSnapshot{}) << "only our endpoints: empty entry";
  EXPECT_EQ(merged->snapshot.at("C"), snapshot_of(kDirect));
  EXPECT_EQ(manager().current_port(), kPort);

  // A failing apply writes the settings and the old journal back.
  build({{"A", kCorp}, {"B", kHalfOurs}, {"C", kDirect}}, Phase::Running);
  ASSERT_TRUE(write_proxy_journal(manager(), kPort, {{"A", snapshot_of(kCorp)}}));
  // Kept as raw bytes, because the rollback has to restore the very same file and not just an
  // equivalent journal.
  const std::string old_bytes = platform::read_file(journal()).value();
  service("A") = kOurs;
  // Makes the apply fail at C, after the merged journal has come into play, so both the settings
  // and the file have something to undo.
  app_->settings->refuse_loopback.insert("C");
  const CommandReply failed = call(*dispatcher_, "diagnosis_enable_sysproxy");
  EXPECT_FALSE(failed.ok);
  // rfind with position 0 is a test for a prefix: the reply is a quoted JSON string that has to
  // begin with the name of the refused service.
  EXPECT_EQ(failed.json.rfind("\"C: ", 0), 0u) << failed.json;
  EXPECT_EQ(failed.json.find("rollback incomplete"), std::string::npos) << failed.json;
  EXPECT_EQ(service("A"), kOurs);
  // The rollback goes back to what stood just before the fix, the partial takeover, and not to the
  // state before the first one.
  EXPECT_EQ(service("B"), kHalfOurs);
  EXPECT_EQ(platform::read_file(journal()).value(), old_bytes);
  EXPECT_FALSE(manager().current_port());
}

// The journal on disk is for port 1080 while the store says 7897, so its entries are not merged:
// the corporate proxy it holds for A must not turn up in the new journal.
TEST_F(DiagnosisFixesTest, EnableOverAJournalOfAnotherPortStartsAFreshTakeover) {
  build({{"A", kHalfOurs}, {"B", kDirect}}, Phase::Running);
  ASSERT_TRUE(write_proxy_journal(manager(), 1080, {{"A", snapshot_of(kCorp)}}));
  ASSERT_TRUE(call(*dispatcher_, "diagnosis_enable_sysproxy").ok);
  const std::optional<Journal> fresh = parse_journal(journal());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->port, kPort);
  // A held nothing but our own endpoints. Journaling those as the user's settings would make a
  // give-back point at us again, so A is recorded as direct.
  EXPECT_FALSE(fresh->snapshot.at("A").web) << "set direct before the takeover";
  EXPECT_EQ(fresh->snapshot.at("A").windows->flags, platform::kProxyFlagDirect);
  EXPECT_EQ(manager().current_port(), kPort);
}

TEST_F(DiagnosisFixesTest, DisableGivesThePartialTakeoverBackFromTheJournal) {
  build({{"A", kCorp}, {"B", kDirect}}, Phase::Running);
  // A real takeover writes the journal here, with the corporate proxy for A and direct for B; the
  // fix has nothing else to restore from once both are overwritten below.
  ASSERT_TRUE(enable_system_proxy(manager(), kPort));
  service("A") = kHalfOurs;
  service("B") = kHalfOurs;
  // While the core runs without TUN the disable fix refuses, so the core has to be stopped first.
  set_phase(Phase::Stopped);
  const CommandReply reply = call(*dispatcher_, "diagnosis_disable_sysproxy");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(service("A").server, kCorp.server);
  EXPECT_EQ(service("B").flags, platform::kProxyFlagDirect);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(manager().current_port());

  // Nothing ours and nothing journaled: nothing to do.
  build({{"A", kDirect}}, Phase::Stopped);
  EXPECT_TRUE(call(*dispatcher_, "diagnosis_disable_sysproxy").ok);
  EXPECT_EQ(app_->settings->writes, 0);
}

// Under TUN a journaled corporate proxy is not put back at once but saved in the TUN journal. A
// journaled direct setting leaves nothing to save, so no such file may appear. The service is
// direct already, which is why neither case writes a setting.
TEST_F(DiagnosisFixesTest, UnderTunTheJournalsSettingsAreParkedForTheEndOfTun) {
  const struct {
    platform::ProxyConfig journaled;
    bool parked;
  } cases[] = {{kCorp, true}, {kDirect, false}};
  for (const auto& c : cases) {
    build({{"A", kDirect}}, Phase::Running, true);
    ASSERT_TRUE(write_proxy_journal(manager(), kPort, {{"A", snapshot_of(c.journaled)}}));
    {
      // This calls the give-back directly and not through a command, so the test takes the
      // operation lock itself and holds it just for the call.
      auto operation = manager().operation_lock.lock();
      ASSERT_TRUE(give_back_system_proxy(manager(), kPort, true, {}, {}));
    }
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(app_->settings->writes, 0);
    const auto bytes = platform::read_file(manager().tun_journal_path());
    ASSERT_EQ(bytes.has_value(), c.parked);
    if (!c.parked) continue;
    const SuspendedSysProxy record = parse_suspended_sysproxy(*bytes).value();
    EXPECT_EQ(record.snapshot.at("A"), snapshot_of(kCorp));
    EXPECT_FALSE(record.journal);
    EXPECT_FALSE(record.enabled_port);
    // Records the direct setting that was in place when the corporate one was parked, beside the
    // one to restore.
    EXPECT_EQ(record.windows_suspended_from.at("A"), kDirect);
  }
}

// On GNOME's own settings: the child reports with its exit code.
int gnome_fixes_take_over_and_give_back() {
  // The process id keeps test runs at the same time out of each other's directory.
  const fs::path home = fs::temp_directory_path() / ("kv-fix-" + std::to_string(::getpid()));
  // Has to come before the settings object is obtained, so that it works on the private backend
  // and not on the settings of whoever runs the tests.
  testing::use_private_gnome_settings(home);
  store::set_message_language("en");
  const auto settings = platform::desktop_proxy_settings();
  // Each step has a number of its own and the first one to fail ends the chain, so the exit code
  // names the step; 0 means that all passed.
  int failure = 0;
  {
    // The inner block ends the application and its dispatcher before their directory is removed.
    App app;
    AppStateParts parts;
    parts.data_dir = home;
    parts.store.handle.path = home / "store.json";
    parts.store.handle.store = store_with(false);
    parts.engine_manager = manager_in(Phase::Running);
    parts.sysproxy = std::make_shared<SysProxyManager>(home / "sysproxy-journal.json",
                                                       std::vector<std::string>{}, settings);
    const auto state = std::make_shared<AppState>(app, std::move(parts));
    app.manage(state);
    CommandDispatcher dispatcher(app);
    register_diagnosis_commands(dispatcher);
    if (!settings->write("GNOME", kDirect)) failure = 2;
    else if (!call(dispatcher, "diagnosis_enable_sysproxy").ok) failure = 3;
    else if (!is_own_proxy_snapshot(snapshot_of(settings->read("GNOME").value()), kPort)) failure = 4;
    // The socks entry gets lost and the core stops: the disable fix is offered and gives back.
    else if (!settings->write("GNOME", kHalfOurs)) failure = 5;
    else {
      // The fix is refused while the core runs without TUN, so the stop has to come before the
      // call.
      state->engine_manager_handle()->state.lock()->state.phase = Phase::Stopped;
      const CommandReply reply = call(dispatcher, "diagnosis_disable_sysproxy");
      if (!reply.ok) failure = 6;
      else if (settings->read("GNOME").value().flags != platform::kProxyFlagDirect) failure = 7;
      else if (fs::exists(home / "sysproxy-journal.json")) failure = 8;
    }
  }
  fs::remove_all(home);
  return failure;
}

TEST(DiagnosisFixesGnomeTest, EnableAndDisableWorkOnGnomesOwnSettings) {
  // In this style the child runs the test program anew instead of going on from a bare fork, so it
  // does not inherit a state left by threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit ends the child at once with the step number as its status, without running exit handlers
  // or static destructors.
  EXPECT_EXIT(::_exit(gnome_fixes_take_over_and_give_back()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvalen::desktop
