// Feeds arbitrary bytes to the binary rule-set check: as a whole file when the first byte is
// even, else as the rules that a file compresses (so that the walk of the rules is explored, not
// only zlib's refusals). It may refuse, never crash or hang; what it accepts decodes within the
// cap, and compressed rules decode to exactly what was compressed.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvalen/convert/binary_rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::uint64_t kCap = 1024 * 1024;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    auto checked = korvalen::convert::check_binary_rule_set(rest, kCap);
    if (checked && checked->decoded_bytes > kCap) std::abort();
    return 0;
  }
  std::string file = "SRS";
  file += static_cast<char>(1 + (data[0] >> 1) % korvalen::convert::kNewestBinaryRuleSetVersion);
  std::string compressed(compressBound(rest.size()), '\0');
  uLongf length = compressed.size();
  if (compress(reinterpret_cast<Bytef*>(compressed.data()), &length,
               reinterpret_cast<const Bytef*>(rest.data()), rest.size()) != Z_OK) {
    return 0;
  }
  file.append(compressed, 0, length);
  auto checked = korvalen::convert::check_binary_rule_set(file, kCap);
  if (checked && checked->decoded_bytes != rest.size()) std::abort();
  return 0;
}
