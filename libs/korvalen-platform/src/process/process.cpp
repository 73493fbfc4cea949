#include "korvalen/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

extern char** environ;

namespace korvalen::platform {
namespace {

// The kernel's clone3 argument block (first version, 64 bytes); defined here because
// <linux/sched.h> clashes with glibc's <sched.h>.
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
};

#ifndef CLONE_PIDFD
constexpr std::uint64_t CLONE_PIDFD = 0x1000;
#endif
// waitid's selector for a pidfd (Linux 5.4); older C libraries lack the name.
constexpr auto kIdTypePidfd = static_cast<idtype_t>(3);

IoError last_error() { return IoError::from_errno(errno); }

// Everything the child needs, prepared by the parent: after the fork-like clone the child may
// only make async-signal-safe calls, so it must not allocate.
struct ChildPlan {
  const char* executable;
  char* const* argv;
  char* const* envp;
  const std::vector<FdMapping>* descriptors;
  std::vector<int>* temporary_fds;  // one slot per mapping, written by the child
  int lowest_free_fd;               // above every child_fd and above 2
  int error_pipe;                   // write end; close-on-exec
  const char* working_directory;    // nullptr: inherited
  int parent_death_signal;
  pid_t parent_pid;
  bool no_new_privileges;
};

// Process exit without the C library's or a sanitizer's exit handlers: the child is a copy of a
// multi-threaded parent whose locks may be held by threads that do not exist here.
[[noreturn]] void exit_now(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_trap();
}

[[noreturn]] void child_fails(const ChildPlan& plan, int error) {
  const int code = error != 0 ? error : EINVAL;
  [[maybe_unused]] const ssize_t written = ::write(plan.error_pipe, &code, sizeof code);
  exit_now(127);
}

bool is_target(const ChildPlan& plan, int fd) {
  for (const FdMapping& mapping : *plan.descriptors) {
    if (mapping.child_fd == fd) return true;
  }
  return false;
}

void close_from(int first, int last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) ==
      0) {
    return;
  }
  // Kernels before 5.9: close one by one up to the descriptor limit.
  const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 1L << 20);
  for (long fd = first; fd <= std::min<long>(last, limit); ++fd) ::close(static_cast<int>(fd));
}

// Places the mapped descriptors and closes all others. Every source is first copied above the
// highest target, so that placing one target can never overwrite a source still to be placed,
// and so that a descriptor mapped onto its own number loses its close-on-exec flag too.
void place_descriptors(ChildPlan& plan) {
  const int error_pipe = ::fcntl(plan.error_pipe, F_DUPFD_CLOEXEC, plan.lowest_free_fd);
  if (error_pipe < 0) child_fails(plan, errno);
  plan.error_pipe = error_pipe;
  const std::vector<FdMapping>& mappings = *plan.descriptors;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const int copy = ::fcntl(mappings[i].parent_fd, F_DUPFD_CLOEXEC, plan.lowest_free_fd);
    if (copy < 0) child_fails(plan, errno);
    (*plan.temporary_fds)[i] = copy;
  }
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    if (::dup2((*plan.temporary_fds)[i], mappings[i].child_fd) < 0) child_fails(plan, errno);
  }
  for (int fd = 0; fd < plan.lowest_free_fd; ++fd) {
    if (!is_target(plan, fd)) ::close(fd);
  }
  close_from(plan.lowest_free_fd, error_pipe - 1);
  close_from(error_pipe + 1, INT_MAX);
}

[[noreturn]] void run_child(ChildPlan& plan) {
  // Handlers of the parent mean nothing in the new program, and signals the parent ignores
  // (SIGPIPE, typically) must not stay ignored there.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &default_action, nullptr);
  }
  place_descriptors(plan);
  if (plan.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) child_fails(plan, errno);
    // The parent may have died before the line above; the signal would then never come.
    if (::getppid() != plan.parent_pid) child_fails(plan, ESRCH);
  }
  if (plan.no_new_privileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    child_fails(plan, errno);
  }
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    child_fails(plan, errno);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.executable, plan.argv, plan.envp);
  child_fails(plan, errno);
}

std::vector<char*> pointer_array(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Blocks every signal of the calling thread for its lifetime: between the clone and the
// reset of handlers the child must not run a handler of the parent.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Reads the child's report: nothing when execve succeeded (the pipe closed on exec), its errno
// when a step failed.
Result<int, IoError> read_child_error(int pipe_read_end) {
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n =
        ::read(pipe_read_end, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof code ? code : 0;
}

// How the child is made. clone3 first; a sandbox whose seccomp filter cannot look into clone3's
// argument block (systemd's RestrictNamespaces=) refuses it with ENOSYS, some older ones with
// EPERM, and expects callers to fall back to clone as the C library does. The legacy clone
// still returns a pidfd; where that is refused too, the child is made without one and its pidfd
// opened afterwards. The first refusal is remembered so later spawns go straight to what works.
enum class CloneForm : int { Clone3 = 0, CloneWithPidfd = 1, CloneThenPidfdOpen = 2 };

std::atomic<int> usable_clone_form{static_cast<int>(CloneForm::Clone3)};

void remember_refusal(CloneForm refused) {
  int seen = static_cast<int>(refused);
  // Only ever forward: a spawn that started with an older answer must not undo a newer one.
  while (seen <= static_cast<int>(refused) &&
         !usable_clone_form.compare_exchange_weak(seen, static_cast<int>(refused) + 1)) {
  }
}

// The legacy clone, fork-like (no new stack): the pid in the parent, 0 in the child.
long legacy_clone(unsigned long flags, int* pidfd) {
#if defined(__s390__)
  return ::syscall(SYS_clone, nullptr, flags, pidfd, nullptr, nullptr);
#else
  // With CLONE_PIDFD the kernel writes the pidfd through the parent_tid argument, the third on
  // every architecture (x86-64 and arm64 differ only in the order of the last two).
  return ::syscall(SYS_clone, flags, nullptr, pidfd, nullptr, nullptr);
#endif
}

long clone_in_form(CloneForm form, int* pidfd) {
  switch (form) {
    case CloneForm::Clone3: {
      CloneArgs args{};
      args.flags = CLONE_PIDFD;
      args.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
      args.exit_signal = SIGCHLD;
      return ::syscall(SYS_clone3, &args, sizeof args);
    }
    case CloneForm::CloneWithPidfd:
      return legacy_clone(CLONE_PIDFD | SIGCHLD, pidfd);
    case CloneForm::CloneThenPidfdOpen:
      return legacy_clone(SIGCHLD, nullptr);
  }
  errno = EINVAL;
  return -1;
}

// A pidfd opened after the clone names our child only because nothing reaps it before we do;
// where the kernel reaps children by itself, the pid could be reused in between.
bool children_are_reaped_automatically() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return true;
  return current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

// Forks the child in the first form the kernel and the sandbox allow: the pid in the parent,
// with *pidfd set when the form hands one back; 0 in the child; -1 and errno on failure.
long clone_with_fallback(int* pidfd) {
  auto form = static_cast<CloneForm>(usable_clone_form.load());
  while (true) {
    if (form == CloneForm::CloneThenPidfdOpen && children_are_reaped_automatically()) {
      errno = ENOSYS;
      return -1;
    }
    const long pid = clone_in_form(form, pidfd);
    if (pid >= 0) return pid;
    const int error = errno;
    if ((error != ENOSYS && error != EPERM) || form == CloneForm::CloneThenPidfdOpen) return -1;
    remember_refusal(form);
    form = static_cast<CloneForm>(static_cast<int>(form) + 1);
  }
}

// The pidfd of a child just cloned. A kernel that predates CLONE_PIDFD ignores the flag (its
// bit is an old, now unused one) and leaves *pidfd as it was; the child is ours and not yet
// reaped, so opening its pidfd now cannot reach a process that reused the pid.
Result<UniqueFd, IoError> pidfd_of_own_child(pid_t pid, int cloned_pidfd) {
  if (cloned_pidfd >= 0) return UniqueFd(cloned_pidfd);
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) return pidfd;
  const IoError error = last_error();
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return unexpected(error);
}

std::string_view entry_name(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

}  // namespace

std::string ExitStatus::to_string() const {
  return (signaled ? "signal " : "exit code ") + std::to_string(code);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::move(other.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pidfd_.valid() && !status_) (void)kill_and_wait();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::move(other.pidfd_);
  status_ = std::move(other.status_);
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pidfd_.valid() && !status_) (void)kill_and_wait();
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::reap(bool block) {
  if (status_) return status_;
  siginfo_t info{};
  const int options = WEXITED | (block ? 0 : WNOHANG);
  while (::waitid(kIdTypePidfd, static_cast<id_t>(pidfd_.get()), &info, options) != 0) {
    if (errno != EINTR) return unexpected(last_error());
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  status_ = info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                       : ExitStatus::killed_by(info.si_status);
  return status_;
}

Result<std::optional<ExitStatus>, IoError> ChildProcess::try_wait() { return reap(false); }

Result<std::optional<ExitStatus>, IoError> ChildProcess::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  while (true) {
    std::optional<ExitStatus> status = KV_TRY(reap(false));
    if (status) return status;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::optional<ExitStatus>();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(nanos / 1'000'000'000),
                           static_cast<long>(nanos % 1'000'000'000)};
    pollfd watch{pidfd_.get(), POLLIN, 0};
    if (::ppoll(&watch, 1, &timeout, nullptr) < 0 && errno != EINTR) {
      return unexpected(last_error());
    }
  }
}

Result<ExitStatus, IoError> ChildProcess::wait() {
  std::optional<ExitStatus> status = KV_TRY(reap(true));
  return *status;
}

Result<void, IoError> ChildProcess::send_signal(int signal) {
  if (status_) return unexpected(IoError::from_errno(ESRCH));
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
    return unexpected(last_error());
  }
  return {};
}

Result<void, IoError> ChildProcess::kill() {
  Result<void, IoError> sent = send_signal(SIGKILL);
  if (!sent && sent.error().os_code() == ESRCH) return {};
  return sent;
}

Result<ExitStatus, IoError> ChildProcess::kill_and_wait() {
  KV_TRY_VOID(kill());
  return wait();
}

void ChildProcess::disown() {
  pidfd_.reset();
  pid_ = -1;
}

Result<ChildProcess, IoError> spawn_process(const SpawnRequest& request) {
  std::vector<std::string> argument_texts;
  argument_texts.reserve(request.arguments.size() + 1);
  argument_texts.push_back(request.executable.string());
  argument_texts.insert(argument_texts.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment_texts = request.environment;
  std::vector<char*> argv = pointer_array(argument_texts);
  std::vector<char*> envp = pointer_array(environment_texts);
  const std::string executable = request.executable.string();
  const std::string working_directory =
      request.working_directory ? request.working_directory->string() : std::string();

  std::vector<FdMapping> mappings = request.descriptors;
  UniqueFd null_device;
  for (int standard_fd = 0; standard_fd <= 2; ++standard_fd) {
    const bool mapped = std::any_of(mappings.begin(), mappings.end(),
                                    [&](const FdMapping& m) { return m.child_fd == standard_fd; });
    if (mapped) continue;
    if (!null_device.valid()) {
      null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_device.valid()) return unexpected(last_error());
    }
    mappings.push_back({standard_fd, null_device.get()});
  }
  int highest_target = 2;
  for (const FdMapping& mapping : mappings) {
    if (mapping.child_fd < 0 || mapping.parent_fd < 0) {
      return unexpected(IoError::invalid_input("invalid descriptor mapping"));
    }
    highest_target = std::max(highest_target, mapping.child_fd);
  }
  std::vector<int> temporary_fds(mappings.size(), -1);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return unexpected(last_error());
  UniqueFd error_read(pipe_ends[0]);
  UniqueFd error_write(pipe_ends[1]);

  ChildPlan plan{executable.c_str(),
                 argv.data(),
                 envp.data(),
                 &mappings,
                 &temporary_fds,
                 highest_target + 1,
                 error_write.get(),
                 request.working_directory ? working_directory.c_str() : nullptr,
                 request.parent_death_signal,
                 ::getpid(),
                 request.no_new_privileges};

  int pidfd = -1;
  long pid;
  {
    AllSignalsBlocked blocked;
    pid = clone_with_fallback(&pidfd);
    if (pid == 0) run_child(plan);
  }
  if (pid < 0) return unexpected(last_error());
  UniqueFd child_pidfd = KV_TRY(pidfd_of_own_child(static_cast<pid_t>(pid), pidfd));
  ChildProcess child(static_cast<pid_t>(pid), std::move(child_pidfd));
  error_write.reset();
  const int child_error = KV_TRY(read_child_error(error_read.get()));
  if (child_error != 0) {
    (void)child.wait();
    return unexpected(IoError::from_errno(child_error));
  }
  return child;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

void set_environment_entry(std::vector<std::string>& environment, std::string_view name,
                           std::string_view value) {
  std::erase_if(environment, [&](const std::string& entry) { return entry_name(entry) == name; });
  std::string entry(name);
  entry.push_back('=');
  entry.append(value);
  environment.push_back(std::move(entry));
}

void remove_environment_entries(std::vector<std::string>& environment, std::string_view prefix) {
  std::erase_if(environment, [&](const std::string& entry) {
    return entry_name(entry).substr(0, prefix.size()) == prefix;
  });
}

}  // namespace korvalen::platform
