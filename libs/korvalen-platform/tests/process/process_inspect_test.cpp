/*
 * Checks how a running process is recognised by pid, executable path and start time, and how a TCP
 * port is traced to the process listening on it, using real children and sockets. The fixture
 * copies /bin/sleep into a temporary directory, and a test starts that copy and asks about its
 * pid. While a child is not yet reaped its pid cannot pass to another process, so the tests hold
 * the handle during their questions. The port tests make the test program itself the listener, so
 * the expected owner is known. The last test ends all children of its process and therefore runs
 * in a separate one.
 */
#include "korvalen/platform/process_inspect.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/shell_request.h"
#include "../support/temp_dir.h"
#include "korvalen/platform/process.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Asks every 20 ms for up to 60 s, and once more after the deadline, so a condition that came true
// during the last sleep still counts. The steady clock keeps the limit independent of changes to
// the system time.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::uint32_t pid_of(const ChildProcess& child) { return static_cast<std::uint32_t>(child.pid()); }

class ProcessInspectTest : public ::testing::Test {
 protected:
  // A private copy of sleep, so that no other process on the machine runs the same file.
  fs::path install_sleeper(const fs::path& sub_dir, const std::string& name = "sleeper") {
    // An existing directory is accepted here, but copy_file without options fails when the target
    // exists, so a test can install each pair of directory and name only once.
    fs::create_directories(dir_ / sub_dir);
    const fs::path copy = dir_ / sub_dir / name;
    fs::copy_file("/bin/sleep", copy);
    return copy;
  }

  // The text becomes the only argument of sleep: "0" gives a child that ends at once, while "600"
  // gives one that outlasts the checks.
  static ChildProcess start(const fs::path& executable, const std::string& seconds = "600") {
    SpawnRequest request;
    request.executable = executable;
    request.arguments = {seconds};
    auto child = spawn_process(request);
    EXPECT_TRUE(child.has_value()) << child.error().to_string();
    return std::move(*child);
  }

  testing::TempDir temp_;
  // Refers into temp_, so temp_ must stay declared first: members are initialised in the order of
  // their declaration.
  const fs::path& dir_ = temp_.path();
};

TEST_F(ProcessInspectTest, AnswersSameOnlyForTheExactExecutable) {
  const fs::path sleeper = install_sleeper("a");
  // The same bytes under the same file name, so only the directory tells the two programs apart.
  const fs::path other = install_sleeper("b");
  fs::create_symlink(sleeper, dir_ / "link-to-sleeper");
  ChildProcess child = start(sleeper);

  EXPECT_EQ(verify_process_image(pid_of(child), sleeper), ProcessImageMatch::Same);
  // The extra "." makes this path differ from the child's as text, so a match needs more than
  // comparing the paths as they are written.
  EXPECT_EQ(verify_process_image(pid_of(child), dir_ / "a" / "." / "sleeper"),
            ProcessImageMatch::Same);
  EXPECT_EQ(verify_process_image(pid_of(child), dir_ / "link-to-sleeper"), ProcessImageMatch::Same);
  // The same file name in another directory is another program.
  EXPECT_EQ(verify_process_image(pid_of(child), other), ProcessImageMatch::Different);
  // Linux file names are case-sensitive: no case folding.
  EXPECT_EQ(verify_process_image(pid_of(child), dir_ / "a" / "SLEEPER"),
            ProcessImageMatch::Different);
  auto image = process_executable(pid_of(child));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, sleeper);
}

TEST_F(ProcessInspectTest, AReplacedExecutableStillMatchesItsPath) {
  const fs::path sleeper = install_sleeper("a");
  ChildProcess child = start(sleeper);
  // The process keeps running from its removed file. Linux then adds " (deleted)" to the target of
  // the process's exe link, and both calls must still answer with the plain path.
  fs::remove(sleeper);

  EXPECT_EQ(verify_process_image(pid_of(child), sleeper), ProcessImageMatch::Same);
  EXPECT_EQ(process_executable(pid_of(child)).value_or(fs::path()), sleeper);
}

TEST_F(ProcessInspectTest, AnEndedProcessIsDifferent) {
  const fs::path sleeper = install_sleeper("a");
  // Nothing waits on this handle before the check, so the ended child stays in the process table
  // as a zombie.
  ChildProcess zombie = start(sleeper, "0");
  // Not reaped yet: only its zombie entry is left.
  ASSERT_TRUE(eventually([&] { return process_has_ended(pid_of(zombie)); }));
  EXPECT_EQ(verify_process_image(pid_of(zombie), sleeper), ProcessImageMatch::Different);

  ChildProcess reaped = start(sleeper);
  const std::uint32_t pid = pid_of(reaped);
  ASSERT_TRUE(reaped.kill_and_wait().has_value());
  EXPECT_EQ(verify_process_image(pid, sleeper), ProcessImageMatch::Different);
  EXPECT_TRUE(process_has_ended(pid));
  // Pid 0 has no entry in /proc, and it gets the same definite answer as an ended process, not
  // Unknown.
  EXPECT_EQ(verify_process_image(0, sleeper), ProcessImageMatch::Different);
}

TEST_F(ProcessInspectTest, AProcessWeMayNotExamineIsUnknown) {
  // Only a privileged process can switch to another user id, as the forked checker below does.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look at a process as another user";
  const fs::path sleeper = install_sleeper("a");
  ChildProcess child = start(sleeper);
  // A child of ours that becomes an unprivileged user may not read root's /proc/<pid>/exe.
  const pid_t checker = ::fork();
  ASSERT_GE(checker, 0);
  if (checker == 0) {
    // The group goes first, because after setuid the process would no longer be allowed to change
    // it. Code 2 marks a failed switch, apart from 1 for a wrong answer. Leaving through _exit
    // runs no destructors, so the forked copy of the handle does not kill the sleeper.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const auto answer = verify_process_image(pid_of(child), sleeper);
    ::_exit(answer == ProcessImageMatch::Unknown ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(checker, &status, 0), checker);
  // The exit code has a meaning only if the checker ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcessInspectTest, FindsOnlyProcessesOfTheListedExecutables) {
  // Both copies are called mihomo, so a search by name alone would find two processes.
  const fs::path listed = install_sleeper("listed", "mihomo");
  const fs::path elsewhere = install_sleeper("elsewhere", "mihomo");
  ChildProcess ours = start(listed);
  ChildProcess theirs = start(elsewhere);

  // The first path does not exist and must not stop the search from reaching the second.
  const auto found = find_processes_running({dir_ / "absent" / "mihomo", listed});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid_of(ours));
  EXPECT_EQ(found[0].executable, listed);
  // An empty list selects no process, rather than every process.
  EXPECT_TRUE(find_processes_running({}).empty());
}

TEST_F(ProcessInspectTest, SignalsOnlyAConfirmedProcess) {
  const fs::path sleeper = install_sleeper("a");
  ChildProcess child = start(sleeper);

  // The second copy is never started; it only supplies a path that the child is not running.
  EXPECT_EQ(signal_verified_process(pid_of(child), install_sleeper("b"), SIGKILL),
            SignalOutcome::Refused);
  EXPECT_FALSE(child.try_wait().value_or(std::nullopt).has_value());

  EXPECT_EQ(signal_verified_process(pid_of(child), sleeper, SIGKILL), SignalOutcome::Sent);
  // Reaping removes the process, so the last call finds nobody at this pid and answers Gone, where
  // a living process with another image gives Refused.
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::killed_by(SIGKILL));
  EXPECT_EQ(signal_verified_process(pid_of(child), sleeper, SIGKILL), SignalOutcome::Gone);
}

TEST_F(ProcessInspectTest, StartTimeAndArgumentsNameTheProcess) {
  const fs::path sleeper = install_sleeper("a");
  ChildProcess child = start(sleeper, "611");
  EXPECT_EQ(process_command_line(pid_of(child)).value(),
            (std::vector<std::string>{sleeper.string(), "611"}));

  // The start time stays fixed while a process lives, so two readings must agree. That is what
  // makes it fit to tell a process from a later one with the same pid.
  const auto started = process_start_time(pid_of(child));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_EQ(process_start_time(pid_of(child)).value(), *started);
  // The child started after this test program. Equality is allowed because both starts can fall
  // into the same unit of the clock.
  EXPECT_GE(*started, process_start_time(static_cast<std::uint32_t>(::getpid())).value());

  EXPECT_EQ(verify_process_identity(pid_of(child), sleeper, *started), ProcessImageMatch::Same);
  // Without a recorded start time the executable alone decides.
  EXPECT_EQ(verify_process_identity(pid_of(child), sleeper, std::nullopt), ProcessImageMatch::Same);
  // The same pid and executable at another start: a reused pid, never the recorded process.
  EXPECT_EQ(verify_process_identity(pid_of(child), sleeper, *started + 1),
            ProcessImageMatch::Different);
  // The path is right and the start time is off by one, which is enough to hold the signal back;
  // the child must still be running afterwards.
  EXPECT_EQ(signal_verified_process(pid_of(child), sleeper, SIGKILL, *started + 1),
            SignalOutcome::Refused);
  EXPECT_FALSE(child.try_wait().value_or(std::nullopt).has_value());

  EXPECT_EQ(signal_verified_process(pid_of(child), sleeper, SIGKILL, *started),
            SignalOutcome::Sent);
  ASSERT_TRUE(child.wait().has_value());
  EXPECT_EQ(verify_process_identity(pid_of(child), sleeper, *started),
            ProcessImageMatch::Different);
}

// Opens a listening TCP socket on the loopback address; a family other than AF_INET is treated as
// IPv6. The port stays 0, so the kernel picks a free one, which local_port reads back.
UniqueFd listen_on_loopback(int family) {
  UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(socket.valid());
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(socket.get(), 4), 0);
  return socket;
}

// The two families keep the port in different structures, so the family that getsockname filled in
// decides the cast. The port is stored in network byte order and converted for the caller.
std::uint16_t local_port(int socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Linux keeps at most 15 characters of a command name, so the file name is cut to match:
// "process_inspect_test" would become "process_inspect".
std::string own_command_name() {
  auto image = current_executable_path();
  return image ? image->filename().native().substr(0, 15) : std::string();
}

TEST(FindTcpListeners, NamesTheListeningProcessOnceForIpv4AndIpv6) {
  for (const int family : {AF_INET, AF_INET6}) {
    const UniqueFd listener = listen_on_loopback(family);
    const std::uint16_t port = local_port(listener.get());
    // A second descriptor of the same socket does not make a second owner.
    const UniqueFd second(::dup(listener.get()));

    const auto owners = find_tcp_listeners(port);
    ASSERT_EQ(owners.size(), 1u) << "family " << family;
    EXPECT_EQ(owners[0].pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(owners[0].image_name, own_command_name());
  }
}

TEST(FindTcpListeners, APortNobodyListensOnHasNoOwner) {
  std::uint16_t port = 0;
  {
    // The kernel picks a port that was free, and the socket closes at the end of the block, so the
    // search below looks for a port whose listener has just gone.
    const UniqueFd listener = listen_on_loopback(AF_INET);
    port = local_port(listener.get());
  }
  EXPECT_TRUE(find_tcp_listeners(port).empty());
}

TEST(CurrentExecutablePath, IsTheRunningTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(verify_process_image(static_cast<std::uint32_t>(::getpid()), *path),
            ProcessImageMatch::Same);
}


// A helper process of a library that does not end when told (its parent went): ending the
// children waits for those that end by themselves and kills the others. In a process of its own,
// whose only children are these.
TEST(EndChildrenTest, ChildrenThatDoNotEndInTimeAreKilledAndWaitedFor) {
  // The threadsafe style runs the test program again for the block below instead of only forking
  // it, so the block starts without this process's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pids are copied before disown, after which a handle no longer gives one. Within the 2000
  // ms allowed, the 0.1 s sleep ends by itself, while the 60 s sleep does not and has to be
  // killed. Exit code 2 means that a child did not start.
  EXPECT_EXIT(
      {
        auto lingering = spawn_process(testing::shell("exec sleep 60"));
        auto ending = spawn_process(testing::shell("exec sleep 0.1"));
        if (!lingering || !ending) ::_exit(2);
        const pid_t lingering_pid = lingering->pid();
        const pid_t ending_pid = ending->pid();
        lingering->disown();
        ending->disown();
        end_children(std::chrono::milliseconds(2000), std::chrono::milliseconds(30000));
        std::fprintf(
            stderr, "lingering %s, ending %s\n",
            process_has_ended(static_cast<std::uint32_t>(lingering_pid)) ? "ended" : "runs",
            process_has_ended(static_cast<std::uint32_t>(ending_pid)) ? "ended" : "runs");
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "lingering ended, ending ended");
}

}  // namespace
}  // namespace korvalen::platform
