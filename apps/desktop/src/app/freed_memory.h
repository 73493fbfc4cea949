#pragma once

// Memory that work freed goes back to the system. glibc's allocator keeps freed memory inside
// its arenas (one more arena for each thread that allocates while the others do, up to eight
// per processor) and gives back only what lies at the very top of an arena. A big profile's
// answers (the proxies of thousands of nodes, tens of thousands of rules) are read and dropped
// again by the worker threads: each read left tens of megabytes resident in whichever arena it
// ran on, and an idle program grew with every periodic read until every arena held its highest.
//
// - configure_allocator(): once, at the start of the program, before any thread: at most
//   kArenaLimit arenas, and blocks of kMappedBlockBytes and more mapped on their own (given back
//   whole when freed), instead of glibc's threshold that rises to the biggest block ever freed.
//   A MALLOC_ARENA_MAX or GLIBC_TUNABLES in the environment is left to decide instead.
// - FreedMemory::after_work(): after a piece of work. When the program's resident anonymous
//   memory grew by kTrimGrowthBytes or more since the last trim at a pause (nothing else under
//   way), it trims every arena (malloc_trim), which hands back the free pages inside them as
//   well. Beside other work, whose memory is still in use, it trims only once the memory grew by
//   kBusyTrimGrowthBytes past both the pause's mark and its own last trim, so that work that
//   never pauses is trimmed too; such a trim leaves the pause's mark, and the next pause trims
//   what the other work freed meanwhile. A call that finds another one trimming returns at once.
//
// Threads: any thread may call after_work(); the marks are guarded by a mutex that
// is only ever tried.

#include <cstddef>
#include <mutex>
#include <optional>

namespace korvalen::desktop {

inline constexpr int kArenaLimit = 2;
inline constexpr std::size_t kMappedBlockBytes = 256 * 1024;
inline constexpr std::size_t kTrimGrowthBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kBusyTrimGrowthBytes = 64 * 1024 * 1024;

void configure_allocator();

// The process's resident anonymous memory in bytes (/proc/self/statm); none when unreadable.
std::optional<std::size_t> resident_anonymous_bytes();

class FreedMemory {
 public:
  // Trims when the resident anonymous memory grew enough (above); whether it trimmed.
  bool after_work(bool other_work = false);

 private:
  std::mutex mutex_;
  // Guarded by mutex_: the resident memory after the last trim at a pause, and after the last
  // trim beside other work (never below the first).
  std::size_t pause_mark_ = 0;
  std::size_t busy_mark_ = 0;
};

// The program's one instance.
FreedMemory& freed_memory();

}  // namespace korvalen::desktop
