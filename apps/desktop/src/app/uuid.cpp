#include "app/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace korvalen::desktop {
namespace {

std::array<std::uint8_t, 16> random_v4_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails without kernel support, which Debian 12 always has; an identifier
      // from a weaker source would risk collisions that merge unrelated records.
      std::abort();
    }
    filled += static_cast<std::size_t>(count);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string hex_uuid(bool hyphens) {
  constexpr char kDigits[] = "0123456789abcdef";
  const auto bytes = random_v4_bytes();
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::string uuid_v4_hyphenated() { return hex_uuid(true); }
std::string uuid_v4_simple() { return hex_uuid(false); }

}  // namespace korvalen::desktop
