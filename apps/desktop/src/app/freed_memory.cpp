#include "app/freed_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace korvalen::desktop {
namespace {

bool environment_sets_allocator() {
  const char* arenas = std::getenv("MALLOC_ARENA_MAX");
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return (arenas != nullptr && *arenas != '\0') || (tunables != nullptr && *tunables != '\0');
}

}  // namespace

void configure_allocator() {
  if (environment_sets_allocator()) return;
  // The commands' threads spend their time waiting on the engine and the window, not in the
  // allocator: two arenas serve them without contention worth the name.
  ::mallopt(M_ARENA_MAX, kArenaLimit);
  // Answers of a few megabytes (a body, its text, a list's storage) then never settle in an
  // arena, whatever the biggest block freed before them was.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
}

std::optional<std::size_t> resident_anonymous_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return std::nullopt;
  unsigned long size = 0, resident = 0, shared = 0;
  const int read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(statm);
  // "shared" counts the resident pages backed by files and shared memory.
  if (read != 3 || shared > resident) return std::nullopt;
  return static_cast<std::size_t>(resident - shared) *
         static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool FreedMemory::after_work(bool other_work) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const auto now = resident_anonymous_bytes();
  if (!now) return false;
  if (other_work) {
    // What the other work holds is in use: trimmed for once, and again only past that.
    if (*now < busy_mark_ + kBusyTrimGrowthBytes) return false;
    ::malloc_trim(0);
    busy_mark_ = std::max(pause_mark_, resident_anonymous_bytes().value_or(*now));
    return true;
  }
  // Memory that stays in use after a pause counts from there, so that it is not trimmed for
  // again.
  if (*now < pause_mark_ + kTrimGrowthBytes) {
    pause_mark_ = std::min(pause_mark_, *now);
    busy_mark_ = std::max(pause_mark_, std::min(busy_mark_, *now));
    return false;
  }
  ::malloc_trim(0);
  pause_mark_ = busy_mark_ = resident_anonymous_bytes().value_or(*now);
  return true;
}

FreedMemory& freed_memory() {
  static FreedMemory instance;
  return instance;
}

}  // namespace korvalen::desktop
