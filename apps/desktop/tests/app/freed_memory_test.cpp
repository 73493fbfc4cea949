// The allocator set-up and the trim after work, against glibc's own allocator in this process:
// worker threads that allocate at once share the bounded arenas, and what they freed is
// resident until after_work() hands it back.

#include "app/freed_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../support/heap_churn.h"
#include "../support/sanitizer.h"

namespace korvalen::desktop {
namespace {

using testing::kAddressSanitizer;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kThreads = 8;

// The arenas glibc has made so far, as malloc_info lists them.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

// Runs `work` on kThreads threads that start it together, so that each allocates while the
// others do; `work` gets the barrier to meet the others again.
template <typename Work>
void on_threads_at_once(Work work) {
  std::barrier meet(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      meet.arrive_and_wait();
      work(meet);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(FreedMemory, ThreadsAllocatingAtOnceShareTheBoundedArenas) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  configure_allocator();
  const int before = arena_count();
  on_threads_at_once([](std::barrier<>&) { std::free(std::malloc(1024)); });
  EXPECT_LE(arena_count(), std::max(before, kArenaLimit));
}

TEST(FreedMemory, GivesBackWhatWorkerThreadsFreedOnceItGrewEnough) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  configure_allocator();
  FreedMemory freed;
  freed.after_work();
  const std::size_t start = resident_anonymous_bytes().value();

  std::vector<void*> kept;
  std::mutex kept_mutex;
  on_threads_at_once([&](std::barrier<>& meet) {
    const std::vector<void*> mine = testing::churn(20 * kMiB, [&] { meet.arrive_and_wait(); });
    std::lock_guard lock(kept_mutex);
    kept.insert(kept.end(), mine.begin(), mine.end());
  });
  const std::size_t held = resident_anonymous_bytes().value();
  ASSERT_GT(held, start + 100 * kMiB) << "the freed blocks are resident until trimmed";

  EXPECT_TRUE(freed.after_work());
  const std::size_t trimmed = resident_anonymous_bytes().value();
  EXPECT_LT(trimmed, start + 40 * kMiB)
      << "resident: " << start / kMiB << " MiB at the start, " << held / kMiB << " MiB held, "
      << trimmed / kMiB << " MiB after the trim";
  // Nothing grew since: no second trim.
  EXPECT_FALSE(freed.after_work());
  for (void* block : kept) std::free(block);
}

// Work that ends while other work still uses its memory: a trim only for a big growth, and such
// a trim leaves the mark where the last pause put it, so that the pause after the other work
// still trims what that work freed.
TEST(FreedMemory, TrimsBesideOtherWorkOnlyForABigGrowthAndKeepsThePausesMark) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  configure_allocator();
  FreedMemory freed;
  std::vector<void*> survivors = testing::churn(20 * kMiB);
  ASSERT_TRUE(freed.after_work());  // the mark: where a pause leaves the program

  bool small_beside = true, big_beside = false;
  const std::vector<void*> others = testing::churn(30 * kMiB, [&] {
    const std::vector<void*> small = testing::churn(20 * kMiB);
    small_beside = freed.after_work(true);
    for (void* block : small) std::free(block);
    const std::vector<void*> big = testing::churn(100 * kMiB);
    big_beside = freed.after_work(true);
    survivors.insert(survivors.end(), big.begin(), big.end());
  });
  EXPECT_FALSE(small_beside);
  EXPECT_TRUE(big_beside);
  EXPECT_TRUE(freed.after_work()) << "what the other work freed is trimmed at the pause";
  for (void* block : survivors) std::free(block);
  for (void* block : others) std::free(block);
}

TEST(FreedMemory, ReadsTheResidentAnonymousMemory) {
  const std::size_t before = resident_anonymous_bytes().value();
  std::vector<char> touched(64 * kMiB, 1);
  const std::size_t after = resident_anonymous_bytes().value();
  EXPECT_GE(after, before + 60 * kMiB);
  EXPECT_EQ(touched[12345], 1);
}

}  // namespace
}  // namespace korvalen::desktop
