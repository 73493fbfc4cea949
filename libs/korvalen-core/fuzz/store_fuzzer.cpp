// Feeds arbitrary bytes to the store reader. Whatever it accepts must write back to a document
// that reads as the same store and writes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/store/store_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = korvalen::store::parse_store(text);
  if (!store) {
    // Every refusal has a message.
    if (store.error().to_string().empty()) std::abort();
    return 0;
  }
  auto written = korvalen::store::serialize_store(*store);
  if (!written) std::abort();
  auto reread = korvalen::store::parse_store(*written);
  if (!reread || !(*reread == *store)) std::abort();
  auto rewritten = korvalen::store::serialize_store(*reread);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
