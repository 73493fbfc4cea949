#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "shell/window_link.h"
#include "window_process/window_host.h"

// korvalen-desktop starts this program with its end of the window link on a fixed descriptor;
// started any other way it has nothing to do.
int main() {
  struct stat link {};
  if (::fstat(korvalen::desktop::kWindowLinkChildFd, &link) != 0 || !S_ISSOCK(link.st_mode)) {
    std::fputs("korvalen-window is started by korvalen-desktop\n", stderr);
    return 2;
  }
  // The web engine's own processes must not hold the link open: korvalen-desktop learns from
  // its end that this process has gone.
  ::fcntl(korvalen::desktop::kWindowLinkChildFd, F_SETFD, FD_CLOEXEC);
  return korvalen::desktop::run_window_process(korvalen::desktop::kWindowLinkChildFd);
}
