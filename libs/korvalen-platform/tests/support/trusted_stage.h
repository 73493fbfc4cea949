#pragma once

// korvalen-service starts a core only while the programs it trusts (itself, the desktop it
// serves, the core) and every folder above them can be changed by nobody but root. A build tree
// below a folder others may write (a clone under /tmp, a CI workspace) fails that as a whole, so
// tests that need a core from the service would see nothing there. They run from a stage
// instead: before such a test runs, the test program, the service and the engines it names are
// placed into a fresh folder below /var/lib/korvalen-tests (root-owned, 0755, checked the way
// the service checks), and the test program is run again from there, standing in for the
// installed desktop as it does in the tree. The first program waits for the staged one, removes
// the stage and ends with its status.
//
// A test file names its tests and the programs they need with stage_for_service; a test checks
// with KV_SERVICE_TRUSTS, which skips it where the service would still refuse (not root,
// no stage could be made) and fails it under CI. Tests name their programs through
// staged_program(), which is the staged copy in a staged run and the program itself otherwise.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec_vectors.h"
#include "korvalen/base/result.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/root_owned_path.h"
#include "real_engines.h"

namespace korvalen::testing {

namespace stage_detail {

namespace fs = std::filesystem;

inline constexpr const char* kStageVariable = "KORVALEN_TEST_STAGE";
inline const fs::path kStageParent = "/var/lib/korvalen-tests";

struct StagedTests {
  std::vector<std::string> tests;  // suite names, or "Suite.Test"
  std::vector<fs::path> programs;
};

inline std::vector<StagedTests>& registry() {
  static std::vector<StagedTests> entries;
  return entries;
}

// Why no stage could be made for this run; empty when none was needed or it worked.
inline std::string& stage_failure() {
  static std::string failure;
  return failure;
}

inline fs::path self() { return *platform::current_executable_path(); }

// Why the service would refuse `programs`, the first fault only; none when it would not.
inline std::optional<std::string> refused(const std::vector<fs::path>& programs) {
  for (const fs::path& program : programs) {
    const auto checked = platform::check_root_owned_program(program);
    if (checked) continue;
    const platform::RootOwnedPathError& error = checked.error();
    std::string why = error.fault == platform::RootOwnedFault::WritableByOthers
                          ? " is writable by group or others"
                      : error.fault == platform::RootOwnedFault::NotOwnedByRoot
                          ? " is not owned by root"
                          : " is not a trusted path";
    return "the service would not trust " + program.string() + ": " + error.path.string() + why;
  }
  return std::nullopt;
}

// The folder the stages go in: made when missing, and only used when root owns it and no one
// else may write it.
inline std::optional<std::string> prepare_parent() {
  if (::mkdir(kStageParent.c_str(), 0755) != 0 && errno != EEXIST) {
    return kStageParent.string() + ": " + std::strerror(errno);
  }
  struct stat status {};
  if (::lstat(kStageParent.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return kStageParent.string() + " must be a folder of root's that nobody else can write";
  }
  return std::nullopt;
}

// Stages left by runs that were killed before they could remove theirs: each names the process
// that made it ("pid start-time"), and goes once that process has ended. A stage without its
// name yet may be one being made right now; only an old one goes.
inline void remove_abandoned_stages() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kStageParent, error)) {
    if (!entry.path().filename().string().starts_with("stage-")) continue;
    std::ifstream owner(entry.path() / "owner");
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    if (owner >> pid >> started) {
      const auto now = platform::process_start_time(pid);
      if (now && *now == started) continue;
    } else {
      const auto changed = fs::last_write_time(entry.path(), error);
      if (error || fs::file_time_type::clock::now() - changed < std::chrono::minutes(10)) continue;
    }
    fs::remove_all(entry.path(), error);
  }
}

// Places `program` into `stage` under its own name: a link the service would follow to a
// trusted file stays a link, a root-owned file that only root can write is linked hard (the
// same file, which nobody else can change), anything else is copied into a file of root's.
inline std::optional<std::string> place(const fs::path& program, const fs::path& stage) {
  const fs::path destination = stage / program.filename();
  std::error_code error;
  if (fs::is_symlink(program, error)) {
    fs::path target = fs::read_symlink(program, error);
    if (target.is_relative()) target = program.parent_path() / target;
    if (platform::check_root_owned_program(target)) {
      fs::create_symlink(target, destination, error);
      return error ? std::optional(destination.string() + ": " + error.message()) : std::nullopt;
    }
  }
  const fs::path file = fs::canonical(program, error);
  if (error) return program.string() + ": " + error.message();
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0 && status.st_uid == 0 &&
      (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      ::link(file.c_str(), destination.c_str()) == 0) {
    return std::nullopt;
  }
  fs::copy_file(file, destination, error);
  if (error) return destination.string() + ": " + error.message();
  if (::chown(destination.c_str(), 0, 0) != 0 || ::chmod(destination.c_str(), 0755) != 0) {
    return destination.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

// A new stage holding `programs` (the test program first), or why none could be made.
inline Result<fs::path, std::string> make_stage(const std::vector<fs::path>& programs) {
  if (auto refused_parent = prepare_parent()) return unexpected(*refused_parent);
  remove_abandoned_stages();
  std::string pattern = (kStageParent / "stage-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return unexpected(pattern + ": " + std::strerror(errno));
  const fs::path stage = pattern;
  // Others run programs from here too (the flood tool as nobody); only root writes.
  ::chmod(stage.c_str(), 0755);
  std::ofstream(stage / "owner") << ::getpid() << " " << *platform::process_start_time(::getpid());
  std::set<fs::path> names;
  std::vector<fs::path> staged;
  for (const fs::path& program : programs) {
    if (!names.insert(program.filename()).second) continue;
    if (auto failed = place(program, stage)) {
      std::error_code ignored;
      fs::remove_all(stage, ignored);
      return unexpected(*failed);
    }
    staged.push_back(stage / program.filename());
  }
  if (auto still = refused(staged)) {
    std::error_code ignored;
    fs::remove_all(stage, ignored);
    return unexpected(*still);
  }
  return stage;
}

// This process's arguments, from the kernel's copy.
inline std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// Runs the test program again from `stage` with the same arguments, waits for it, removes the
// stage and ends this process with its status. Never returns.
[[noreturn]] inline void run_from_stage(const fs::path& stage, const std::string& why) {
  std::vector<std::string> arguments = own_arguments();
  const std::string program = (stage / self().filename()).string();
  if (arguments.empty()) arguments.push_back(program);
  arguments[0] = program;
  std::vector<std::string> environment =
      platform::testing::environment_with(kStageVariable, stage.string());
  std::vector<char*> argv = platform::testing::exec_array(arguments);
  std::vector<char*> envp = platform::testing::exec_array(environment);

  std::printf("[  STAGED  ] %s; running from %s\n", why.c_str(), stage.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // A run killed from outside (CTest's time-out) takes the staged run with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::error_code ignored;
  fs::remove_all(stage, ignored);
  if (child < 0) ::_exit(126);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// The programs the tests about to run need trusted, the test program itself first; empty when
// none of them needs the service.
inline std::vector<fs::path> programs_for_selected_tests() {
  std::vector<fs::path> programs;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int suite_index = 0; suite_index < unit.total_test_suite_count(); ++suite_index) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(suite_index);
    for (int test_index = 0; test_index < suite.total_test_count(); ++test_index) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(test_index);
      if (!test.should_run()) continue;
      const std::string full = std::string(suite.name()) + "." + test.name();
      for (const StagedTests& entry : registry()) {
        for (const std::string& name : entry.tests) {
          if (name != suite.name() && name != full) continue;
          if (programs.empty()) programs.push_back(self());
          programs.insert(programs.end(), entry.programs.begin(), entry.programs.end());
        }
      }
    }
  }
  return programs;
}

class StageEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::getenv(kStageVariable) != nullptr || ::geteuid() != 0) return;
    const std::vector<fs::path> programs = programs_for_selected_tests();
    if (programs.empty()) return;
    const auto why = refused(programs);
    if (!why) return;
    auto stage = make_stage(programs);
    if (!stage) {
      stage_failure() = "no stage for the service's programs: " + stage.error();
      return;
    }
    run_from_stage(*stage, *why);
  }
};

inline const bool kEnvironmentAdded =
    (::testing::AddGlobalTestEnvironment(new StageEnvironment), true);

}  // namespace stage_detail

// Registers `tests` (suite names, or "Suite.Test") as needing a service that trusts `programs`;
// called from a namespace-scope initialiser of the test file, so that it is known before any
// test runs.
inline bool stage_for_service(std::vector<std::string> tests,
                              std::vector<std::filesystem::path> programs) {
  (void)stage_detail::kEnvironmentAdded;
  stage_detail::registry().push_back({std::move(tests), std::move(programs)});
  return true;
}

// The stage this program runs from, or none.
inline std::optional<std::filesystem::path> current_stage() {
  const char* stage = ::getenv(stage_detail::kStageVariable);
  if (stage == nullptr || stage_detail::self().parent_path() != stage) return std::nullopt;
  return std::filesystem::path(stage);
}

// `program`, or its staged copy in a staged run.
inline std::filesystem::path staged_program(const std::filesystem::path& program) {
  const auto stage = current_stage();
  if (!stage) return program;
  std::error_code error;
  const std::filesystem::path staged = *stage / program.filename();
  return std::filesystem::symlink_status(staged, error).type() ==
                 std::filesystem::file_type::not_found
             ? program
             : staged;
}

// Why a service started by this test would refuse `programs` (taken as staged_program gives
// them) or the test program standing in for the desktop; none when it would start cores.
inline std::optional<std::string> service_refuses(std::vector<std::filesystem::path> programs) {
  for (std::filesystem::path& program : programs) program = staged_program(program);
  programs.insert(programs.begin(), stage_detail::self());
  auto reason = stage_detail::refused(programs);
  if (reason && !stage_detail::stage_failure().empty()) {
    *reason += " (" + stage_detail::stage_failure() + ")";
  }
  return reason;
}

}  // namespace korvalen::testing

// Skips the test (fails it under CI) unless a service started now would trust the programs
// named (and the test program as its desktop).
#define KV_SERVICE_TRUSTS(...)                                                   \
  do {                                                                           \
    const auto kv_refused = ::korvalen::testing::service_refuses({__VA_ARGS__}); \
    if (kv_refused) {                                                            \
      if (::korvalen::testing::running_under_ci()) FAIL() << *kv_refused;        \
      GTEST_SKIP() << *kv_refused;                                               \
    }                                                                            \
  } while (false)
