// Feeds arbitrary bytes to the subscription content reader: it may refuse, never crash or hang;
// whatever it accepts must have a readable node list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/import/profile_content.h"
#include "korvalen/import/subscription_content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto content = korvalen::import::parse_subscription_content(text);
  if (content && !korvalen::import::validate_profile_content(*content)) std::abort();
  return 0;
}
