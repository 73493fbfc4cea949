// korvalen-service in the foreground, spoken to as korvalen-desktop speaks to it (the requests
// are built by the desktop's own encoder).

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "../../../../libs/korvalen-platform/tests/support/refusing_sandbox.h"
#include "korvalen/service/service_protocol.h"
#include "service_harness.h"

namespace korvalen::service {
namespace {

using namespace testing;
using service::ServiceRequest;

// Every start request meets the installation check first, refusals included.
[[maybe_unused]] const bool kStaged = korvalen::testing::stage_for_service(
    {"ServiceSocket", "ServiceInstallation", "ServiceUnderSandbox"},
    {KORVALEN_SERVICE_EXECUTABLE, KORVALEN_TEST_ENGINE});

// The encoder's result is dereferenced unchecked, so pass only requests that it can encode.
std::string request_line(const ServiceRequest& request) { return *encode_service_request(request); }

// Gives each test a service of its own, so a core started or a file left by one test is not seen
// by the next. A test that cannot run as root is skipped before any service is started.
class ServiceSocket : public ::testing::Test {
 protected:
  // The service is made here and not in the constructor, so that a skip comes first. A failed
  // assertion in SetUp also keeps the test body from running, so bodies may use run_ without
  // checking it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    KV_SERVICE_TRUSTS(service_program(), test_engine());
    run_.emplace();
    ASSERT_TRUE(run_->started());
  }

  std::string ask(const std::string& line) { return exchange(run_->socket_path(), line); }

  // The default binary is the one core this service accepts; a test names another only to see it
  // refused.
  std::string start_request(const fs::path& config, const fs::path& log,
                            const std::string& binary = test_engine().string()) {
    return request_line(ServiceRequest::start(binary, config.string(), log.string()));
  }

  // The file has a directory of its own below the user's, because relative provider paths and
  // geodata are looked up beside the configuration. A second call in the same test overwrites the
  // first file.
  fs::path write_config(const std::string& extra = "") {
    const fs::path config = run_->user_dir() / "profile" / "config.yaml";
    write_text(config, core_config(run_->controller, run_->mixed, extra));
    return config;
  }

  std::optional<ServiceRun> run_;
};

TEST_F(ServiceSocket, AnswersEachMalformedOrUnknownRequestWithItsText) {
  // The text before the padding is 23 bytes and the closing quote and brace are 2, so 4071 "x"
  // bring the line to exactly 4096.
  const std::string padded_status = [] {
    std::string line = "{\"cmd\":\"status\",\"pad\":\"";
    line += std::string(4096 - line.size() - 2, 'x') + "\"}";
    return line;
  }();
  ASSERT_EQ(padded_status.size(), 4096u);
  // The limit of 4096 bytes leaves out the line feed: the padded line passes with it, and one more
  // byte is too large. That longer line is not valid JSON either, but its size is what gets
  // reported. A repeated "cmd" makes the request invalid instead of letting one of the two win,
  // while an unknown member such as "pad" is ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}\n", R"({"error":"unknown command","ok":false})"},
      {"{\"cmd\":1}\n", R"({"error":"unknown command","ok":false})"},
      {"not json\n", R"({"error":"invalid request","ok":false})"},
      {"{\"cmd\":\"status\",\"cmd\":\"stop\"}\n", R"({"error":"invalid request","ok":false})"},
      {padded_status + "\n", R"({"ok":true,"pid":null,"running":false})"},
      {padded_status + "x\n", R"({"error":"request too large","ok":false})"},
      {request_line(ServiceRequest::stop()), R"({"error":"no core","ok":false})"},
      {"{\"cmd\":\"start\"}\n", R"({"error":"missing binary","ok":false})"},
  };
  // The label is cut to 40 characters so that a failing padded row does not print 4 KiB.
  for (const auto& [line, reply] : cases) EXPECT_EQ(ask(line), reply) << line.substr(0, 40);
}

TEST_F(ServiceSocket, TimesOutARequestWithoutLineFeed) {
  const UniqueFd socket = connect_unix(run_->socket_path());
  // The JSON is complete, yet only a line feed ends a request, so the service has to go on
  // waiting.
  send_bytes(socket.get(), "{\"cmd\":\"status\"}");
  const auto begun = Clock::now();
  EXPECT_EQ(read_line(socket.get(), 10s), R"({"error":"service pipe timeout","ok":false})");
  // The lower bound shows that the service waited for the rest of the line and did not refuse it
  // at once.
  EXPECT_GE(Clock::now() - begun, 4s);
}

TEST_F(ServiceSocket, RefusesStartsThatNameAnythingButTheInstalledFiles) {
  const fs::path config = write_config();
  const fs::path log = run_->user_dir() / "core.log";
  // A sound configuration in the wrong place: only its location can be the reason for the refusal.
  // It also serves as the target of the provider link below.
  const fs::path outside = run_->root() / "elsewhere.yaml";
  write_text(outside, core_config(run_->controller, run_->mixed));
  const fs::path link = run_->user_dir() / "link.yaml";
  // The link and its target both lie in the user's directory, so it is refused for being a link
  // and not for where it leads. The linked directory below tests the same for a link in the middle
  // of a path.
  fs::create_symlink(config, link);
  const fs::path linked_dir = run_->user_dir() / "linked";
  fs::create_directory_symlink(config.parent_path(), linked_dir);
  const fs::path fifo = run_->user_dir() / "fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a service
  // that opened it plainly would hang instead of answering.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const fs::path bad_controller = run_->user_dir() / "open.yaml";
  write_text(bad_controller, "mixed-port: 7890\nexternal-controller: 0.0.0.0:9090\nsecret: " +
                                 std::string(kUserSecret) + "\n");

  // Provider files and geodata beside a configuration are opened the same way.
  const std::string provider_rules =
      "rule-providers: {r: {type: file, behavior: domain, path: providers/r.yaml}}\n";
  // The configuration itself is sound; the refusal has to come from the provider file, whose
  // relative path leads to a link beside it.
  const fs::path linked_provider = run_->user_dir() / "p1" / "config.yaml";
  write_text(linked_provider, core_config(run_->controller, run_->mixed, provider_rules));
  fs::create_directories(linked_provider.parent_path() / "providers");
  fs::create_symlink(outside, linked_provider.parent_path() / "providers" / "r.yaml");
  const fs::path fifo_geodata = run_->user_dir() / "p2" / "config.yaml";
  write_text(fifo_geodata, core_config(run_->controller, run_->mixed));
  // No extra configuration line names this file: the service finds geodata by its name beside the
  // configuration.
  ASSERT_EQ(::mkfifo((fifo_geodata.parent_path() / "GeoIP.dat").c_str(), 0666), 0);

  const std::string links = "symbolic links are not allowed in service paths";
  // The row with ".." would resolve to a place inside the user's directory and is refused all the
  // same, so such paths are not resolved first. The log path meets the same rules as the
  // configuration, with its own text when it is not a regular file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {start_request(config, log, "/bin/true"), "only the installed mihomo is allowed"},
      {start_request(outside, log), "path outside the allowed directories"},
      {start_request(run_->user_dir() / "profile" / ".." / "config.yaml", log),
       "path outside the allowed directories"},
      {start_request(link, log), links},
      {start_request(linked_dir / "config.yaml", log), links},
      {start_request(fifo, log), "source must be a regular file"},
      {start_request(config, fifo), "log path must be a regular file"},
      {start_request(config, link), links},
      {start_request(config, run_->root() / "core.log"), "path outside the allowed directories"},
      {start_request(bad_controller, log), "controller must be loopback on port >= 1024"},
      {start_request(linked_provider, log), links},
      {start_request(fifo_geodata, log), "source must be a regular file"},
  };
  // All rows go to the same service. A start that wrongly succeeded would also show in the later
  // rows, as a core already running.
  for (const auto& [line, error] : cases) {
    EXPECT_EQ(ask(line), R"({"error":")" + error + R"(","ok":false})") << line;
  }
  // A refused log path must not leave a new file behind.
  EXPECT_FALSE(fs::exists(run_->root() / "core.log"));
}

TEST_F(ServiceSocket, StartsStagesAndStopsTheCore) {
  // These files have to exist before the start, since that is when the service copies them to its
  // runtime directory.
  write_text(run_->user_dir() / "profile" / "providers" / "rules.yaml", "payload: []\n");
  write_text(run_->user_dir() / "profile" / "Country.mmdb", "mmdb");
  // The provider "gone" names a file that does not exist. This must not stop the start, and no
  // file may be made up for it in the runtime directory.
  const fs::path config = write_config(
      "rule-providers: {r: {type: file, behavior: domain, path: ./providers/rules.yaml}, "
      "gone: {type: file, behavior: domain, path: providers/missing.yaml}}\n");
  const fs::path log = run_->user_dir() / "core.log";

  const std::string started = ask(start_request(config, log));
  ASSERT_TRUE(started.starts_with(R"({"ok":true,"pid":)")) << started;
  // The text before the number is 17 characters long and one brace follows it:
  // {"ok":true,"pid":4242} has 22 characters, and 22 - 18 leaves the 4 digits. This relies on
  // "pid" being the last member.
  const std::string pid = started.substr(17, started.size() - 18);
  EXPECT_EQ(ask(request_line(ServiceRequest::status())),
            R"({"ok":true,"pid":)" + pid + R"(,"running":true})");
  EXPECT_EQ(ask(start_request(config, log)), R"({"error":"core already running","ok":false})");

  const fs::path runtime = run_->runtime_root() / "0";
  EXPECT_EQ(read_text(runtime / "providers" / "rules.yaml"), "payload: []\n");
  EXPECT_EQ(read_text(runtime / "Country.mmdb"), "mmdb");
  EXPECT_FALSE(fs::exists(runtime / "providers" / "missing.yaml"));
  // The core is given a configuration written by the service, not the user's own file, and the
  // user's secret must not turn up in it.
  const std::string runtime_config = read_text(runtime / "runtime.yaml");
  EXPECT_EQ(runtime_config.find(kUserSecret), std::string::npos);
  EXPECT_EQ(runtime_config.find("port: 7899"), std::string::npos);
  EXPECT_NE(runtime_config.find("allow-lan: false"), std::string::npos);
  // Mode 0700: only the owner may enter. The tests that act as nobody rely on this.
  EXPECT_EQ(fs::status(run_->runtime_root()).permissions() & fs::perms::all, fs::perms::owner_all);

  const auto command = platform::process_command_line(static_cast<std::uint32_t>(std::stoul(pid)));
  ASSERT_TRUE(command.has_value());
  // The comparison skips argv[0] and covers all that follows, so an added argument fails it too.
  EXPECT_EQ(std::vector<std::string>(command->begin() + 1, command->end()),
            (std::vector<std::string>{"-d", runtime.string(), "-f",
                                      (runtime / "runtime.yaml").string()}));

  EXPECT_EQ(ask(request_line(ServiceRequest::stop())), R"({"ok":true})");
  // Checked without waiting: the reply to a stop may come only after the core has ended and its
  // runtime configuration is gone.
  EXPECT_TRUE(platform::process_has_ended(static_cast<std::uint32_t>(std::stoul(pid))));
  EXPECT_FALSE(fs::exists(runtime / "runtime.yaml"));
  EXPECT_EQ(ask(request_line(ServiceRequest::status())),
            R"({"ok":true,"pid":null,"running":false})");
}

TEST_F(ServiceSocket, ForgetsACoreThatEndedByItself) {
  const std::string started = ask(start_request(write_config(), run_->user_dir() / "core.log"));
  ASSERT_TRUE(started.starts_with(R"({"ok":true,"pid":)")) << started;
  // stoul stops at the closing brace, so the end need not be cut off here.
  const auto pid = static_cast<pid_t>(std::stoul(started.substr(17)));
  // A pidfd stays bound to this one process, so the SIGKILL cannot hit another that has been given
  // the same number.
  const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0), 0);
  // No request is sent meanwhile: the service has to notice the death and clean up by itself,
  // which takes a moment, hence the wait.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(run_->runtime_root() / "0" / "runtime.yaml"); }));
  EXPECT_EQ(ask(request_line(ServiceRequest::stop())), R"({"error":"no core","ok":false})");
}

// Runs `body` in a child that has become nobody:nogroup; its exit code is the result.
int as_nobody(const std::function<bool()>& body) {
  // The change of user happens in a child because the test program must stay root for the tests
  // that follow. A failed expectation in the child would not reach the parent, so `body` reports
  // through its return value. The child leaves by _exit, which skips exit handlers and the
  // parent's buffered output.
  const pid_t child = ::fork();
  if (child == 0) {
    // Callers must have checked that the user nobody exists, as the result is used directly.
    const passwd* nobody = ::getpwnam("nobody");
    const gid_t gid = nobody->pw_gid;
    // The order matters: after the user is changed, the process may no longer set its groups.
    // Real, effective and saved ids are all replaced, so root cannot be taken back.
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 0 means that `body` returned true, 1 that it returned false, 2 that the change of user failed,
  // and 3 that the child did not exit normally. Comparing with 0 therefore also catches a failed
  // setup.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(ServiceSocket, AnotherUserCannotTouchTheCoreNorReadWhatItCannot) {
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  const fs::path config = write_config();
  ::chmod(config.c_str(), 0600);
  const fs::path log = run_->user_dir() / "core.log";
  // nobody gets a log name of its own, so that its requests never name root's log.
  const std::string nobody_log = (run_->user_dir() / "nobody.log").string();

  // Files are opened with the caller's rights: root's 0600 configuration is not nobody's.
  EXPECT_EQ(as_nobody([&] {
              return ask(start_request(config, nobody_log)) ==
                     "{\"error\":\"Permission denied (os error 13)\",\"ok\":false}";
            }),
            0);

  ASSERT_TRUE(ask(start_request(config, log)).starts_with(R"({"ok":true,"pid":)"));
  const std::string theirs = R"({"error":"core belongs to another user","ok":false})";
  // The start is answered like the other two, although nobody cannot read this configuration, as
  // seen above. So the owner of the running core is checked before any file is opened.
  for (const ServiceRequest& request :
       {ServiceRequest::status(), ServiceRequest::stop(),
        ServiceRequest::start(test_engine().string(), config.string(), nobody_log)}) {
    EXPECT_EQ(as_nobody([&] { return ask(request_line(request)) == theirs; }), 0) << request.cmd;
  }
  // Root's stop still finds a core to end, which shows that nobody's stop did nothing.
  EXPECT_EQ(ask(request_line(ServiceRequest::stop())), R"({"ok":true})");
}

TEST_F(ServiceSocket, TheCoreABinaryNamesIsLookedUpWithTheCallersRights) {
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  const fs::path config = write_config();
  const std::string log = (run_->user_dir() / "nobody.log").string();
  // The run-time root is root's alone: whether something exists there is not nobody's to learn.
  const fs::path hidden = run_->runtime_root() / "present";
  write_text(hidden, "x");
  const std::string denied = R"x({"error":"Permission denied (os error 13)","ok":false})x";
  // One path exists and the other does not, and both must get the same reply. If "present" were
  // answered as a wrong binary and "absent" as missing, the caller could tell them apart.
  for (const fs::path& binary : {hidden, run_->runtime_root() / "absent"}) {
    EXPECT_EQ(as_nobody([&] {
                return ask(request_line(
                           ServiceRequest::start(binary.string(), config.string(), log))) == denied;
              }),
              0)
        << binary;
  }
}

// A core runs as root: a service whose core could be rewritten by someone else starts none,
// and says why.
// The systemd unit's seccomp filters refuse clone3 (RestrictNamespaces=) and openat2
// (RestrictSUIDSGID=) with ENOSYS; a service running under such a filter starts, stages, stops
// and refuses exactly as these tests expect without one.
TEST(ServiceUnderSandbox, ServesAsUnderTheUnitsSeccompFilter) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  using platform::testing::Refusal;
  // Runs the named tests again in a copy of this program where both calls fail with ENOSYS, the
  // error of a kernel that lacks them. Code that can fall back to older calls does so on that
  // error.
  const platform::testing::CopyRun run = platform::testing::run_in_refusing_copy(
      {Refusal{SYS_clone3, ENOSYS, 0}, Refusal{SYS_openat2, ENOSYS, 0}},
      "ServiceSocket.StartsStagesAndStopsTheCore:"
      "ServiceSocket.RefusesStartsThatNameAnythingButTheInstalledFiles:"
      "ServiceSocket.TheCoreABinaryNamesIsLookedUpWithTheCallersRights");
  // Must match the number of names in the filter above. A renamed test would no longer be
  // selected, and without this count the run would pass having tested less.
  EXPECT_EQ(run.tests_run, 3);
  // What a test skipped under the filter was not seen to work there.
  if (!run.skipped.empty()) {
    std::string names;
    for (const std::string& name : run.skipped) names += (names.empty() ? "" : ", ") + name;
    GTEST_SKIP() << "skipped under the filter: " << names;
  }
}

TEST(ServiceInstallation, NoCoreStartsFromAnInstallationOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  // The refusal must name this test's directory, not one further up.
  KV_SERVICE_TRUSTS(service_program(), test_engine());
  // Beside this program, in the build tree, which root owns and nobody else can write.
  std::string pattern =
      (platform::current_executable_path()->parent_path() / "untrusted-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, so the directory name can be read from it only
  // after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path core = dir / "mihomo";
  // A copy of the accepted core, so that nothing but the mode of its directory can be at fault.
  fs::copy_file(test_engine(), core);
  ::chmod(dir.c_str(), 0777);
  // The service is told that this copy is its installed core; otherwise the start would be refused
  // for naming another program, before the directory mattered. The service itself comes up despite
  // the open directory, as the check belongs to each start request.
  ServiceRun run(ServiceOptions{std::nullopt, "", core});
  ASSERT_TRUE(run.started());
  const fs::path config = run.user_dir() / "profile" / "config.yaml";
  write_text(config, core_config(run.controller, run.mixed));
  const std::string answer = exchange(
      run.socket_path(), request_line(ServiceRequest::start(core.string(), config.string(),
                                                            (run.user_dir() / "log").string())));
  EXPECT_EQ(answer, R"({"error":"installation is not trusted: )" + dir.string() +
                        R"( is writable by group or others","ok":false})");
  // The refusal has to leave no core running, and the service still answers.
  EXPECT_TRUE(exchange(run.socket_path(), request_line(ServiceRequest::status()))
                  .starts_with(R"({"ok":true,"pid":null)"));
  std::error_code ignored;
  // The error_code form does not throw, so a failed cleanup does not fail the test.
  fs::remove_all(dir, ignored);
}

TEST(ServiceCaller, RefusesAnyProgramButTheInstalledDesktopBeforeReadingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root";
  // The installed desktop is some other program: this test program is not it.
  ServiceRun run(ServiceOptions{fs::path(KORVALEN_TEST_ENGINE), "", std::nullopt});
  ASSERT_TRUE(run.started());
  const UniqueFd socket = connect_unix(run.socket_path());
  const auto begun = Clock::now();
  // Nothing is sent: the refusal cannot depend on a request, and comes at once.
  EXPECT_EQ(read_line(socket.get(), 10s),
            R"({"error":"only the installed Korvalen GUI may use this service","ok":false})");
  // Less than the 4 s that a request without a line feed takes at least, so the reply cannot be
  // that timeout in disguise.
  EXPECT_LT(Clock::now() - begun, 3s);

  // A client that sends a valid request before reading gets the same refusal.
  EXPECT_EQ(exchange(run.socket_path(), "{\"cmd\":\"status\"}\n"),
            R"({"error":"only the installed Korvalen GUI may use this service","ok":false})");
}

TEST(ServiceCaller, RefusesCallersOutsideTheGroup) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root";
  // The name is looked up by number, since the service takes a group name and the name of group 0
  // may differ between systems.
  const group* root_group = ::getgrgid(0);
  ASSERT_NE(root_group, nullptr);
  ServiceRun run(ServiceOptions{std::nullopt, root_group->gr_name, std::nullopt});
  ASSERT_TRUE(run.started());
  // The word "struct" is needed, because the function stat hides the type of the same name.
  struct stat status {};
  ASSERT_EQ(::stat(run.socket_path().c_str(), &status), 0);
  // Owner and group may connect and others may not. With group 0 on the socket, root is served
  // below, while nobody fails at connecting and never gets a reply.
  EXPECT_EQ(status.st_mode & 0777, 0660u);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_EQ(exchange(run.socket_path(), "{\"cmd\":\"status\"}\n"),
            R"({"ok":true,"pid":null,"running":false})");
  // nobody is not in root's group: the socket's permissions keep it out.
  EXPECT_EQ(as_nobody([&] { return !connect_unix(run.socket_path()).valid(); }), 0);
}

}  // namespace
}  // namespace korvalen::service
