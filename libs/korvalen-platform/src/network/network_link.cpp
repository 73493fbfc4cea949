/*
 * Asks the kernel for one interface's flags through an ioctl on a throwaway socket and reduces
 * them to up, not up or undetermined.
 */
#include "korvalen/platform/network_link.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvalen::platform {

LinkState interface_link_state(std::string_view name) {
  // Leaves room for the terminator, which the zeroed request supplies after the copied bytes.
  if (name.empty() || name.size() >= IFNAMSIZ) return LinkState::NotUp;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LinkState::Undetermined;
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  const int done = ::ioctl(fd, SIOCGIFFLAGS, &request);
  // Saved because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (done != 0)
    return error == ENODEV || error == ENXIO ? LinkState::NotUp : LinkState::Undetermined;
  const bool up = (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
  return up ? LinkState::Up : LinkState::NotUp;
}

}  // namespace korvalen::platform
