#include "broker/internal_controller.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "korvalen/platform/io_error.h"
#include "service_text.h"

namespace korvalen::service {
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
