#include "broker/internal_controller.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "korvalen/platform/io_error.h"
#include "korvalen/platform/unique_fd.h"
#include "service_text.h"

namespace korvalen::service {
Result<ControllerAddress, std::string> allocate_internal_controller_port(
    std::uint16_t user_controller_port, std::uint16_t mixed_port) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.valid() ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 1) != 0) {
      return unexpected("allocate internal controller port: " + os_error(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return unexpected("inspect internal controller port: " + os_error(errno));
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (port < 1024 || port == user_controller_port || port == mixed_port) continue;
    return ControllerAddress{"127.0.0.1", port, false};
  }
  return unexpected(std::string("could not allocate available internal controller port >= 1024"));
}

Result<std::string, std::string> generate_controller_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected("getrandom failed: " + os_error(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string secret;
  for (const unsigned char byte : bytes) {
    secret.push_back(kDigits[byte >> 4]);
    secret.push_back(kDigits[byte & 0xF]);
  }
  return secret;
}

}  // namespace korvalen::service
