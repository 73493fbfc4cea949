/*
 * Turns the ending program into a process that only waits for children. keep_handed_over_core
 * checks that a detached core is held as a child, then executes the same binary again with
 * kKeeperSwitch; run_core_keeper is the body for that new image. Memory does not survive the exec,
 * so the inherited children are all that links the two.
 */
#include "lifecycle/core_keeper.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "app/app_state.h"
#include "engine/engine_manager.h"
#include "korvalen/platform/process.h"

namespace korvalen::desktop {

int run_core_keeper() {
  ::prctl(PR_SET_NAME, "korvalen-keeper");
  // The program's descriptors went with the image, all but the standard streams, which a parent
  // may read until they end: the keeper holds none of them.
  if (const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  }
  ::syscall(SYS_close_range, 3U, static_cast<unsigned>(INT_MAX), 0U);
  // Each successful wait reaps one child of any kind and a signal just restarts the wait. ECHILD
  // means no child is left, the normal end with code 0.
  while (true) {
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED) == 0) continue;
    if (errno == EINTR) continue;
    return errno == ECHILD ? 0 : 1;
  }
}

void keep_handed_over_core(App& app) {
  const auto state = app.state<AppState>();
  if (!state || state->exit_state.load() != ExitState::Done) return;
  const auto manager = state->engine_manager_handle();
  if (!manager) return;
  {
    // The record's lock is held for this check only and is released before the image is replaced.
    const auto record = manager->state.lock();
    if (!record->detached || !record->child) return;
  }
  // Buffered output lives in the old image and would be lost with it.
  std::fflush(nullptr);
  // Returns only on failure, so the error can be read without a test.
  const auto kept =
      platform::replace_image_keeping_children(platform::kSelfExecutable, {kKeeperSwitch});
  std::fprintf(stderr,
               "korvalen: no keeper for the core the light quit handed over, which ends with the "
               "program: %s\n",
               kept.error().to_string().c_str());
}

}  // namespace korvalen::desktop
