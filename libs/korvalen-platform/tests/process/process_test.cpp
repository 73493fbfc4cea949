/*
 * Follows a child process from its start, through descriptors, environment and signals, to its
 * reaping, and repeats this where a sandbox refuses the clone system calls. Most tests run a small
 * shell script and look at its exit status, at a pipe or at /proc. A test that reads a pipe to its
 * end must first close its own write end, or the end would never come. The SpawnFallback tests
 * play two roles: the ordinary run holds the expected lines, and a copy of the program under the
 * refusing filter produces lines and reports them back.
 */
#include "korvalen/platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/refusing_sandbox.h"
#include "../support/shell_request.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/unique_fd.h"

namespace korvalen::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::in_refusing_copy;
using testing::outcomes_in_refusing_copy;
using testing::Refusal;
using testing::report_from_copy;

// Owns both ends separately, so a test can close the write end and go on reading.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are close-on-exec, so a child gets an end only when its request maps it.
Pipe make_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Read gives 0 once the last write end is closed, in the child as well as here, and a negative
// number on an error; both end the loop with the text collected so far.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

using testing::shell;

// Runs `request` with its standard output captured; returns the output and the status.
std::pair<std::string, ExitStatus> run_captured(SpawnRequest request) {
  Pipe out = make_pipe();
  // The first number is the descriptor in the child, the second the one in this process. The entry
  // is appended, so mappings the caller made stay in force.
  request.descriptors.push_back({1, out.write_end.get()});
  auto child = spawn_process(request);
  EXPECT_TRUE(child.has_value()) << child.error().to_string();
  // The child has its own copy by now; with ours still open the read below would never see the
  // end.
  out.write_end.reset();
  // Reading comes before waiting, because a child that prints more than the pipe holds would block
  // and never end.
  std::string text = read_to_end(out.read_end.get());
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  return {text, *status};
}

TEST(ProcessTest, ReportsTheExitCode) {
  auto child = spawn_process(shell("exit 3"));
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(3));
  EXPECT_EQ(status->to_string(), "exit code 3");
  // The handle keeps the status after the child has been reaped.
  EXPECT_EQ(child->exit_status(), ExitStatus::exited(3));
}

TEST(ProcessTest, ADisownedChildRunsOnWhenItsHandleEnds) {
  pid_t pid = -1;
  UniqueFd pidfd;
  {
    auto child = spawn_process(shell("sleep 60"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    // Opened before disown, after which the handle gives no pid. The pidfd goes on naming this
    // very process.
    pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd.valid());
    child->disown();
    EXPECT_EQ(child->pid(), -1);
  }  // the handle ends here without killing the child
  // Signal 0 delivers nothing and only checks that the process is still there to be signalled.
  EXPECT_EQ(::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0), 0);
  EXPECT_EQ(::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0), 0);
  // No handle looks after the child any more, so the test reaps it itself.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
}

TEST(ProcessTest, ReportsTheTerminatingSignal) {
  // The shell replaces $$ with its own pid, so it ends itself with SIGTERM, which is number 15.
  auto child = spawn_process(shell("kill -TERM $$"));
  ASSERT_TRUE(child.has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::killed_by(SIGTERM));
  EXPECT_EQ(status->to_string(), "signal 15");
}

TEST(ProcessTest, MapsDescriptorsOntoTheChildsNumbers) {
  Pipe extra = make_pipe();
  SpawnRequest request = shell("echo out; echo five >&5");
  request.descriptors.push_back({5, extra.write_end.get()});
  auto [text, status] = run_captured(request);
  // The same rule as for standard output: this write end must go before the extra pipe is read to
  // its end.
  extra.write_end.reset();
  EXPECT_EQ(text, "out\n");
  EXPECT_EQ(read_to_end(extra.read_end.get()), "five\n");
  EXPECT_EQ(status, ExitStatus::exited(0));
}

TEST(ProcessTest, MapsADescriptorOntoItsOwnNumberEvenWhenItIsCloseOnExec) {
  // A descriptor that happens to carry the number it gets in the child must still survive exec.
  Pipe out = make_pipe();
  SpawnRequest request = shell("echo same >&" + std::to_string(out.write_end.get()));
  // dup2 does nothing when both numbers are equal and so leaves close-on-exec set; the spawn has
  // to handle this case separately.
  request.descriptors.push_back({out.write_end.get(), out.write_end.get()});
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  out.write_end.reset();
  EXPECT_EQ(read_to_end(out.read_end.get()), "same\n");
  EXPECT_EQ(*child->wait(), ExitStatus::exited(0));
}

TEST(ProcessTest, ClosesEveryDescriptorThatIsNotMapped) {
  // Neither close-on-exec nor its absence decides: only the mapping does.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  // Opened without O_CLOEXEC, so exec alone would pass it on to the child.
  ASSERT_TRUE(inheritable.valid());
  SpawnRequest request;
  request.executable = "/bin/sleep";
  request.arguments = {"30"};
  auto child = spawn_process(request);
  ASSERT_TRUE(child.has_value());
  // The program's loader opens its libraries for a moment after exec; a leaked descriptor
  // would stay.
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> open_fds;
  const auto give_up = steady_clock::now() + std::chrono::seconds(5);
  do {
    // Each round starts from an empty set, so a descriptor that has been closed since the last
    // look no longer counts.
    open_fds.clear();
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
      open_fds.insert(entry.path().filename().string());
    }
    if (open_fds == standard) break;
    std::this_thread::sleep_for(milliseconds(10));
  } while (steady_clock::now() < give_up);
  EXPECT_EQ(open_fds, standard);
  // Unmapped standard streams lead to /dev/null.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/0"),
            "/dev/null");
  EXPECT_EQ(*child->kill_and_wait(), ExitStatus::killed_by(SIGKILL));
}

TEST(ProcessTest, GivesTheChildExactlyTheEnvironmentAsked) {
  SpawnRequest request;
  request.executable = "/usr/bin/env";
  // The env program prints one entry per line, so an inherited variable would show as an extra
  // line. A variable with an empty value must arrive as such and not vanish.
  request.environment = {"FOO=bar baz", "EMPTY="};
  EXPECT_EQ(run_captured(request).first, "FOO=bar baz\nEMPTY=\n");
}

TEST(ProcessTest, StartsInTheWorkingDirectoryAsked) {
  SpawnRequest request = shell("pwd");
  request.working_directory = "/";
  EXPECT_EQ(run_captured(request).first, "/\n");
}

TEST(ProcessTest, SetsNoNewPrivilegesWhenAsked) {
  SpawnRequest request = shell("grep NoNewPrivs /proc/self/status");
  // A child inherits this flag, so 0 is right only while the test program does not have it set
  // itself.
  EXPECT_EQ(run_captured(request).first, "NoNewPrivs:\t0\n");
  request.no_new_privileges = true;
  EXPECT_EQ(run_captured(request).first, "NoNewPrivs:\t1\n");
}

TEST(ProcessTest, SignalsTheChildWhenTheSpawningThreadEnds) {
  // Lives outside the thread, because a handle that ended with the thread would kill the child
  // itself and the test would show nothing about the signal.
  std::optional<ChildProcess> child;
  std::thread spawner([&] {
    SpawnRequest request;
    request.executable = "/bin/sleep";
    request.arguments = {"30"};
    // Linux ties this signal to the thread that made the child, not to the whole process, so the
    // end of the spawner is enough.
    request.parent_death_signal = SIGKILL;
    auto started = spawn_process(request);
    ASSERT_TRUE(started.has_value());
    child.emplace(std::move(*started));
  });
  spawner.join();
  ASSERT_TRUE(child.has_value());
  // The child would sleep for 30 s, so an end by SIGKILL within 10 s comes from the spawner's end.
  auto status = child->wait_until(steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::killed_by(SIGKILL));
}

TEST(ProcessTest, ReportsAnExecutableThatCannotRun) {
  SpawnRequest request;
  request.executable = "/nonexistent/program";
  auto child = spawn_process(request);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().os_code(), ENOENT);

  // The program exists this time, so ENOENT can only come from the missing working directory.
  request.executable = "/bin/sh";
  request.working_directory = "/nonexistent";
  child = spawn_process(request);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().os_code(), ENOENT);
}

TEST(ProcessTest, WaitUntilReturnsAtTheDeadlineWhileTheChildRuns) {
  auto child = spawn_process(shell("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  // The outer result says that the query worked, the inner optional whether the child has ended.
  EXPECT_FALSE(child->try_wait()->has_value());
  const auto start = steady_clock::now();
  auto status = child->wait_until(start + milliseconds(100));
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->has_value());
  // Only the lower bound is checked, since a loaded machine may return much later.
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  EXPECT_EQ(*child->kill_and_wait(), ExitStatus::killed_by(SIGKILL));
}

TEST(ProcessTest, WaitUntilReturnsAsSoonAsTheChildEnds) {
  auto child = spawn_process(shell("exit 0"));
  ASSERT_TRUE(child.has_value());
  const auto start = steady_clock::now();
  auto status = child->wait_until(start + std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, ExitStatus::exited(0));
  // A wait that slept through to its deadline would take 20 s and fail here.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessTest, RefusesSignalsOnceReapedButKillStillSucceeds) {
  auto child = spawn_process(shell("exit 0"));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  // After the reaping the pid may belong to another process, so nothing is sent and the answer is
  // ESRCH.
  auto sent = child->send_signal(SIGTERM);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().os_code(), ESRCH);
  // Kill asks for a child that no longer runs, which is already so, and it succeeds. The status
  // below remains the real exit code 0, not a SIGKILL.
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_EQ(*child->kill_and_wait(), ExitStatus::exited(0));
}

TEST(ProcessTest, AHandleThatEndsKillsAndReapsItsChild) {
  // Kept outside the block, because the number is needed after the handle has ended.
  pid_t pid;
  {
    auto child = spawn_process(shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Reaped: no such process any more (not even a zombie).
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, EditsEnvironmentEntries) {
  std::vector<std::string> environment = {"A=1", "JSC_x=2", "B=3", "A=4", "JSCX=5"};
  // Replaces both entries of A, "A=1" and "A=4", by a single "A=9" at the end.
  set_environment_entry(environment, "A", "9");
  // The underscore belongs to the prefix, so "JSC_x=2" goes and "JSCX=5" stays.
  remove_environment_entries(environment, "JSC_");
  EXPECT_EQ(environment, (std::vector<std::string>{"B=3", "JSCX=5", "A=9"}));
  EXPECT_FALSE(inherited_environment().empty());
}

// Where a sandbox refuses clone3 (systemd's RestrictNamespaces= answers ENOSYS) or even the
// legacy clone's pidfd, children start, report and end the same.
constexpr std::uint32_t kClonePidfd = 0x1000;

// Gives the symbol, such as ENOENT, rather than a message, so the expected lines do not depend on
// the language set.
std::string error_name(int error) { return ::strerrorname_np(error); }

// Which process a pidfd refers to, as the kernel reports it.
pid_t pid_behind(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    // The line reads "Pid:", a tab and the number: substr drops the four characters of the label,
    // and stol skips the tab.
    if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return -1;
}

// How the kernel, behind whatever filter this process runs under, answers the two clone forms.
// Both calls are invalid, so neither makes a process: without a filter both fail with EINVAL.
std::string clone_probe() {
  const long clone3 = ::syscall(SYS_clone3, nullptr, 0);
  // Saved at once, because the next system call may overwrite errno.
  const int clone3_error = errno;
  int pidfd = -1;
  // With this call both flags would return their value through the same pointer, so the kernel
  // rejects the pair with EINVAL. A filter answers before that, with its own error.
  const long legacy =
      ::syscall(SYS_clone, kClonePidfd | CLONE_PARENT_SETTID, nullptr, &pidfd, nullptr, nullptr);
  const int legacy_error = errno;
  return "clone3 " + (clone3 < 0 ? error_name(clone3_error) : "made a process") +
         ", clone with pidfd " + (legacy < 0 ? error_name(legacy_error) : "made a process");
}

// How a started child ended, waited for through its pidfd.
std::string ending(Result<ChildProcess, IoError>& child) {
  // A child that did not start is reported by its error name, so callers can pass the result of a
  // spawn on unchecked.
  if (!child) return "not started: " + error_name(child.error().os_code());
  auto status = child->wait();
  if (!status) return "not reaped: " + status.error().to_string();
  return status->to_string();
}

// `echo word` with its standard output captured: what it printed and how it ended.
std::string echo_outcome(const std::string& word) {
  Pipe out = make_pipe();
  SpawnRequest request = shell("echo " + word);
  request.descriptors.push_back({1, out.write_end.get()});
  auto child = spawn_process(request);
  // Also needed when the spawn failed: then no writer is left, the read ends at once, and the line
  // begins with "output: , not started".
  out.write_end.reset();
  std::string text = read_to_end(out.read_end.get());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return "output: " + text + ", " + ending(child);
}

// Turns each outcome, failures included, into one line of text instead of asserting it, so the
// lines made in a sandboxed copy can be compared with those made here.
std::vector<std::string> spawn_outcomes() {
  std::vector<std::string> lines;
  {
    auto child = spawn_process(shell("exit 3"));
    // Compared before ending() reaps the child, since the kernel gives no pid for the pidfd of a
    // reaped process.
    const bool pidfd_names_child = child && pid_behind(child->pidfd()) == child->pid();
    lines.push_back("exit: " + ending(child) +
                    (pidfd_names_child ? ", pidfd names the child" : ", pidfd names another"));
  }
  lines.push_back(echo_outcome("hello"));
  {
    SpawnRequest request;
    request.executable = "/nonexistent/program";
    auto child = spawn_process(request);
    lines.push_back("missing program: " + ending(child));
  }
  {
    SpawnRequest request = shell("exit 0");
    request.working_directory = "/nonexistent";
    auto child = spawn_process(request);
    lines.push_back("missing directory: " + ending(child));
  }
  {
    auto child = spawn_process(shell("exec sleep 30"));
    const bool sent = child && child->send_signal(SIGTERM).has_value();
    lines.push_back(std::string("signal: ") + (sent ? "sent, " : "refused, ") + ending(child));
  }
  return lines;
}

TEST(SpawnFallback, StartsReapsAndReportsTheSameWhereTheSandboxRefusesClone3) {
  if (in_refusing_copy()) {
    std::vector<std::string> lines = spawn_outcomes();
    // The probe goes first, so the outer run can see that the filter was in force and then strip
    // that line before comparing.
    lines.insert(lines.begin(), clone_probe());
    report_from_copy(lines);
    return;
  }
  const std::vector<std::string> expected = {
      "exit: exit code 3, pidfd names the child",
      "output: hello, exit code 0",
      "missing program: not started: ENOENT",
      "missing directory: not started: ENOENT",
      "signal: sent, signal 15",
  };
  // Without a filter both calls get as far as the kernel's own check. This shows that ENOSYS or
  // EPERM in the sandboxes below comes from the filter.
  EXPECT_EQ(clone_probe(), "clone3 EINVAL, clone with pidfd EINVAL");
  EXPECT_EQ(spawn_outcomes(), expected);

  struct Sandbox {
    std::vector<Refusal> refusals;
    std::string probe;
  };
  // The last sandbox refuses clone only when the pidfd flag is set, so a child can still be made
  // there by a clone without it.
  const std::vector<Sandbox> sandboxes = {
      {{{SYS_clone3, ENOSYS, 0}}, "clone3 ENOSYS, clone with pidfd EINVAL"},
      {{{SYS_clone3, EPERM, 0}}, "clone3 EPERM, clone with pidfd EINVAL"},
      {{{SYS_clone3, ENOSYS, 0}, {SYS_clone, EPERM, kClonePidfd}},
       "clone3 ENOSYS, clone with pidfd EPERM"},
  };
  for (const Sandbox& sandbox : sandboxes) {
    std::vector<std::string> lines = outcomes_in_refusing_copy(sandbox.refusals);
    ASSERT_FALSE(lines.empty()) << sandbox.probe;
    EXPECT_EQ(lines.front(), sandbox.probe);
    lines.erase(lines.begin());
    EXPECT_EQ(lines, expected) << sandbox.probe;
    // Everything else children are promised holds there too, where the C library can still
    // start threads (it falls back from clone3 on ENOSYS only).
    if (sandbox.refusals.front().error == ENOSYS) {
      // The filter names only ProcessTest, so the copy does not run this test again. Without root
      // a process must set no_new_privs before it can install a system call filter, and its
      // children inherit that, so the test that first expects 0 is left out.
      outcomes_in_refusing_copy(sandbox.refusals,
                                ::geteuid() == 0
                                    ? "ProcessTest.*"
                                    : "ProcessTest.*:-ProcessTest.SetsNoNewPrivilegesWhenAsked");
    }
  }
}

// Where the sandbox refuses both clone forms that hand back a pidfd, the child's pidfd is opened
// after the clone, which names our child only while nothing reaps it first: with SIGCHLD ignored
// or SA_NOCLDWAIT set the kernel reaps by itself, the pid could be another process's by then, so
// no child is made at all. With the default disposition back, children start again.
TEST(SpawnFallback, MakesNoChildWithoutAPidfdWhereTheKernelReapsChildrenItself) {
  if (in_refusing_copy()) {
    std::vector<std::string> lines;
    // Puts the disposition in force for the whole life of one echo child, from spawn to wait, and
    // then restores the previous one, so the attempts do not affect each other.
    const auto attempt = [&lines](const char* disposition, void (*handler)(int), int flags) {
      struct sigaction wanted {};
      wanted.sa_handler = handler;
      wanted.sa_flags = flags;
      struct sigaction previous {};
      ::sigaction(SIGCHLD, &wanted, &previous);
      lines.push_back(std::string(disposition) + ": " + echo_outcome("started"));
      ::sigaction(SIGCHLD, &previous, nullptr);
    };
    attempt("ignored", SIG_IGN, 0);
    attempt("no zombies", SIG_DFL, SA_NOCLDWAIT);
    attempt("default", SIG_DFL, 0);
    report_from_copy(lines);
    return;
  }
  // In the first two cases no child writes to the pipe, so the output is empty and the spawn
  // reports ENOSYS.
  EXPECT_EQ(outcomes_in_refusing_copy({{SYS_clone3, ENOSYS, 0}, {SYS_clone, EPERM, kClonePidfd}}),
            (std::vector<std::string>{
                "ignored: output: , not started: ENOSYS",
                "no zombies: output: , not started: ENOSYS",
                "default: output: started, exit code 0",
            }));
}

}  // namespace
}  // namespace korvalen::platform
