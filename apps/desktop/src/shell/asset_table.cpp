/*
 * Looks up embedded files and page hashes by binary search and unpacks a found file through the
 * streaming Brotli decoder. Both lookups share find_by_key and so depend on the generated tables
 * being sorted by key. The tables are only read, and each call has its own decoder and result.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace korvalen::desktop {
namespace {

// Both sides of the decoder work in small pieces, so that a large asset never needs a second
// buffer the size of its output.
constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Feeds the stream in pieces, so 10000 bytes go in as 4096, 4096 and 1808. An empty stream makes
// the decoder ask for input that is not there and gives none.
std::optional<std::string> decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  // Only a starting size; the output usually grows beyond the compressed length.
  out.reserve(stream.size());
  std::uint8_t piece[kChunk];
  std::size_t offset = 0;
  for (;;) {
    const std::size_t feed = std::min(kChunk, stream.size() - offset);
    std::size_t available_in = feed;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data() + offset);
    BrotliDecoderResult result;
    do {
      // The inner loop drains the output before new input is offered, and `available_out` tells
      // how much of the piece stayed unused.
      std::size_t available_out = kChunk;
      std::uint8_t* next_out = piece;
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(piece), kChunk - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only the bytes the decoder consumed, so any left over are offered again in the next
    // round.
    offset += feed - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // More input wanted: a stream that has none left is truncated.
    if (offset >= stream.size()) return std::nullopt;
  }
}

// lower_bound gives the first entry not less than `key`, which may be a different one, hence the
// second comparison. The result points into the table itself.
template <typename Entry>
const Entry* find_by_key(std::span<const Entry> entries, std::string_view key) {
  const auto found = std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const Entry& entry, std::string_view wanted) { return entry.key < wanted; });
  if (found == entries.end() || found->key != key) return nullptr;
  return &*found;
}

}  // namespace

std::optional<std::string> find_asset(const AssetTable& table, std::string_view key) {
  const EmbeddedAsset* asset = find_by_key(table.assets, key);
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->data);
}

// A page without an entry of its own still gets the global hashes.
std::vector<PolicyHash> page_hashes(const AssetTable& table, std::string_view key) {
  std::vector<PolicyHash> hashes(table.global_hashes.begin(), table.global_hashes.end());
  if (const PageHashes* page = find_by_key(table.pages, key)) {
    hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
  }
  return hashes;
}

}  // namespace korvalen::desktop
