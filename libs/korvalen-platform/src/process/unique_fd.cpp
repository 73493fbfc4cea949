#include "korvalen/platform/unique_fd.h"

#include <unistd.h>

namespace korvalen::platform {

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is released whatever it returns.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace korvalen::platform
