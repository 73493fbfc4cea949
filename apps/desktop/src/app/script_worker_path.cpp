/*
 * Finds a helper program by trying two places relative to the running executable and taking the
 * first that holds a regular file. The searches for the running program ask the platform for its
 * own path first, and an unknown path gives an empty result too.
 */
#include "app/script_worker_path.h"

#include <system_error>

#include "korvalen/platform/process_inspect.h"

#ifndef KORVALEN_LIBEXEC_FROM_BINDIR
// Taken from the executable's directory: with /usr/bin/korvalen-desktop it leads to
// /usr/libexec/korvalen.
#define KORVALEN_LIBEXEC_FROM_BINDIR "../libexec/korvalen"
#endif

namespace korvalen::desktop {

namespace fs = std::filesystem;

fs::path helper_program_beside(const fs::path& own_executable, std::string_view name) {
  if (!own_executable.has_parent_path()) return {};
  const fs::path dir = own_executable.parent_path();
  // The program's own path has its links resolved already (/proc/self/exe): ".." can be taken
  // away by the text.
  for (const fs::path& candidate :
       {dir / name, (dir / KORVALEN_LIBEXEC_FROM_BINDIR / name).lexically_normal()}) {
    // The overload with an error code does not throw, so an unreadable candidate merely counts as
    // absent.
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

fs::path script_worker_beside(const fs::path& own_executable) {
  return helper_program_beside(own_executable, kScriptWorkerName);
}

fs::path script_worker_executable() {
  auto own = platform::current_executable_path();
  if (!own) return {};
  return script_worker_beside(*own);
}

fs::path window_program_executable() {
  auto own = platform::current_executable_path();
  if (!own) return {};
  return helper_program_beside(*own, kWindowProgramName);
}

}  // namespace korvalen::desktop
