/*
 * Builds the controller secret from 32 bytes of kernel randomness, each written as two hex digits.
 */
#include "broker/internal_controller.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "korvalen/platform/io_error.h"
#include "korvalen/text/hex.h"
#include "service_text.h"

namespace korvalen::service {
Result<std::string, std::string> generate_controller_secret() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may deliver fewer bytes than asked, so the next one continues behind those already
    // filled.
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected("getrandom failed: " + os_error(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return text::encode_hex(bytes);
}

}  // namespace korvalen::service
