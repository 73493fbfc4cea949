#pragma once

// GTK in a test: the work runs in a death-test child on a private X server, so that no display
// connection outlives its server inside the test binary. The child ends with _exit, which keeps
// GTK's teardown (and the leak checker's verdict on it) out of its result.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../e2e/webdriver_session.h"
#include "shell/gtk_shell.h"

namespace korvalen::desktop::testing {

// Runs `body` on the main thread of a child process whose GDK uses the X server `display`;
// the child exits with `body`'s result (0 for success).
[[noreturn]] inline void run_with_display(const std::string& display,
                                          const std::function<int()>& body) {
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::_exit(body());
}

// A real window shell serving the embedded UI; null when GTK cannot start.
inline std::unique_ptr<WindowShell> test_shell(ShellHandlers handlers = {}) {
  ShellOptions options;
  options.window_program = KORVALEN_WINDOW_EXECUTABLE;
  auto created = create_gtk_shell(std::move(options), std::move(handlers));
  return created ? std::move(created).value() : nullptr;
}

// Iterates the default main context until `done` holds; the deadline only guards a hang.
template <typename Done>
bool iterate_until(Done done) {
  const auto deadline = deadline_from_now();
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

}  // namespace korvalen::desktop::testing

// Skips the test where no X server can run, else expects `body` (returning 0) to succeed in a
// child that uses a fresh one.
#define KV_EXPECT_IN_GTK_CHILD(body)                                                     \
  do {                                                                                   \
    if (const auto reason = ::korvalen::desktop::testing::e2e_unavailable()) {           \
      GTEST_SKIP() << *reason;                                                           \
    }                                                                                    \
    ::korvalen::desktop::testing::VirtualDisplay display;                                \
    if (display.display().empty()) GTEST_SKIP() << "Xvfb did not start here";            \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                      \
    EXPECT_EXIT(::korvalen::desktop::testing::run_with_display(display.display(), body), \
                ::testing::ExitedWithCode(0), "");                                       \
  } while (false)
