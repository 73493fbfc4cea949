#pragma once

// What reading a big answer does to the heap, for the tests of giving freed memory back: many
// small blocks, written to, then freed but for one in kSurvivorEvery (records that outlive the
// read), so that the free space lies between blocks in use and never at the top of an arena,
// where glibc would give it back by itself.

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace korvalen::desktop::testing {

// Allocates `bytes` in small blocks, calls `before_free` (when given), frees them but the
// survivors, and answers the survivors, for the caller to free.
inline std::vector<void*> churn(std::size_t bytes, const std::function<void()>& before_free = {}) {
  constexpr std::size_t kBlock = 200;
  constexpr std::size_t kSurvivorEvery = 512;
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock);
  for (std::size_t made = 0; made < bytes; made += kBlock) {
    void* block = std::malloc(kBlock);
    std::memset(block, 0x5a, kBlock);
    blocks.push_back(block);
  }
  if (before_free) before_free();
  std::vector<void*> survivors;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % kSurvivorEvery == 0) {
      survivors.push_back(blocks[i]);
    } else {
      std::free(blocks[i]);
    }
  }
  return survivors;
}

}  // namespace korvalen::desktop::testing
