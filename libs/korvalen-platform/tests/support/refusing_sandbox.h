#pragma once

// Runs the current test once more in a fresh copy of the test program whose chosen system calls
// fail the way a sandbox's seccomp filter makes them fail (systemd answers ENOSYS for calls its
// filter cannot inspect, some older sandboxes EPERM). The filter is installed in a forked child
// that only sets it up and executes the test program again, so neither the test process nor a
// copy of its threads' state is ever filtered or reused. The copy runs the same test body, which
// sees `in_refusing_copy()` and hands its outcomes back with `report_from_copy`.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec_vectors.h"

namespace korvalen::platform::testing {

inline constexpr const char* kRefusalFdVariable = "KORVALEN_TEST_REFUSAL_FD";

// System call `number` fails with `error`; with `when_first_argument_has`, only calls whose
// first argument has one of those bits set (clone's flags).
struct Refusal {
  long number;
  int error;
  std::uint32_t when_first_argument_has = 0;
};

inline bool in_refusing_copy() { return ::getenv(kRefusalFdVariable) != nullptr; }

// In the copy: the outcomes, one per line, for the test that started it.
inline void report_from_copy(const std::vector<std::string>& lines) {
  const int fd = ::atoi(::getenv(kRefusalFdVariable));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

#if defined(__x86_64__)
inline constexpr std::uint32_t kNativeAudit = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kNativeAudit = AUDIT_ARCH_AARCH64;
#else
#error "name this architecture's AUDIT_ARCH value"
#endif

inline std::vector<sock_filter> refusal_program(const std::vector<Refusal>& refusals) {
  std::vector<sock_filter> program;
  auto add = [&](sock_filter op) { program.push_back(op); };
  add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeAudit, 1, 0));
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const Refusal& refusal : refusals) {
    const std::uint32_t answer =
        SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA);
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (refusal.when_first_argument_has == 0) {
      add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refusal.number), 0, 1));
      add(BPF_STMT(BPF_RET | BPF_K, answer));
      continue;
    }
    add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refusal.number), 0, 3));
    // The low half of the first argument (little-endian).
    add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.when_first_argument_has, 0, 1));
    add(BPF_STMT(BPF_RET | BPF_K, answer));
  }
  add(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// What a copy ran: the lines its test bodies reported, how many tests it ran and which of them
// skipped ("Suite.Name").
struct CopyRun {
  std::vector<std::string> lines;
  int tests_run = 0;
  std::vector<std::string> skipped;
};

// The tests a GoogleTest JSON report names as run and as skipped.
inline void read_copy_report(const std::string& report, CopyRun& run) {
  const auto value_of = [&report](const std::string& key, std::size_t from, bool backwards) {
    const std::string opening = "\"" + key + "\": \"";
    const std::size_t at = backwards ? report.rfind(opening, from) : report.find(opening, from);
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + opening.size();
    return report.substr(begin, report.find('"', begin) - begin);
  };
  for (std::size_t at = report.find("\"status\": \"RUN\""); at != std::string::npos;
       at = report.find("\"status\": \"RUN\"", at + 1)) {
    ++run.tests_run;
  }
  const std::string skipped = "\"result\": \"SKIPPED\"";
  for (std::size_t at = report.find(skipped); at != std::string::npos;
       at = report.find(skipped, at + 1)) {
    run.skipped.push_back(value_of("classname", at, false) + "." + value_of("name", at, true));
  }
}

// The current test's body run in a copy under `refusals`, or, with `tests` (a GoogleTest
// filter), those tests instead. A copy that could not run, ran no test or whose tests failed
// fails the calling test; tests the copy skipped are named in the result, for the caller to skip
// with.
inline CopyRun run_in_refusing_copy(const std::vector<Refusal>& refusals, std::string tests = "") {
  if (tests.empty()) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    tests = std::string(test->test_suite_name()) + "." + test->name();
  }
  const std::string filter = "--gtest_filter=" + tests;
  // The copy's report of what it ran, in a directory of this run's own.
  std::string report_dir = "/tmp/korvalen-refusing-copy-XXXXXX";
  if (::mkdtemp(report_dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string report_path = report_dir + "/report.json";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  // Everything the child uses is made before the fork: it may only make async-signal-safe calls.
  std::vector<sock_filter> program = refusal_program(refusals);
  sock_fprog filter_program{static_cast<unsigned short>(program.size()), program.data()};
  std::string executable = "/proc/self/exe";
  std::vector<std::string> arguments = {executable, filter, "--gtest_output=json:" + report_path};
  std::vector<std::string> environment =
      environment_with(kRefusalFdVariable, std::to_string(ends[1]));
  std::vector<char*> argv = exec_array(arguments);
  std::vector<char*> envp = exec_array(environment);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::fcntl(ends[1], F_SETFD, 0) != 0) ::_exit(126);
    // Without privileges a filter needs no_new_privs, which the copy then carries too.
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter_program) != 0 &&
        (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter_program) != 0)) {
      ::_exit(126);
    }
    ::execve(executable.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(ends[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  CopyRun run;
  if (child < 0 || ::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "the refusing copy did not start";
    return run;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the refusing copy of " << filter << " failed (status " << status << ")";
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    run.lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  std::string report;
  if (const int fd = ::open(report_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  ::unlink(report_path.c_str());
  ::rmdir(report_dir.c_str());
  read_copy_report(report, run);
  EXPECT_GT(run.tests_run, 0) << "the refusing copy of " << filter << " ran no test";
  return run;
}

// The lines the current test's body reported in a copy run under `refusals` (see
// run_in_refusing_copy).
inline std::vector<std::string> outcomes_in_refusing_copy(const std::vector<Refusal>& refusals,
                                                          std::string tests = "") {
  return run_in_refusing_copy(refusals, std::move(tests)).lines;
}

}  // namespace korvalen::platform::testing
