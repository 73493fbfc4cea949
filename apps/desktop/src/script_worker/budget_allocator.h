#pragma once

// The process allocator of korvalen-script-worker. It serves every heap allocation of the
// worker (malloc family and operator new, replaced in that executable by process_allocator.cpp)
// from the C library's heap. It only forwards until the worker switches it to Budget mode for
// the script's evaluation; then it counts the bytes requested and ends the process with
// BUDGET_EXIT_CODE as soon as the total would pass SCRIPT_MEMORY_BUDGET. The count measures
// bytes requested, not bytes in use: freeing never lowers it, so a script that allocates and
// drops memory in a loop runs out as surely as one that keeps it. The worker's own reading of
// the request and writing of the answer are not counted: the budget is the script's.
//
// Sanitizer builds own malloc themselves; there the replacement is left out and nothing counts
// (budget_allocator_installed() is false).

#include <cstddef>
#include <cstdint>

namespace korvalen::desktop {

inline constexpr std::uint64_t SCRIPT_MEMORY_BUDGET = 536'870'912;  // 512 MiB

enum class AllocatorMode : std::uint8_t { Untouched = 0, Unlimited = 1, Budget = 2 };

// Whether this build replaces the process allocator.
constexpr bool budget_allocator_installed() {
#ifdef KORVALEN_BUDGET_ALLOCATOR
  return true;
#else
  return false;
#endif
}

// Switches the process to Budget mode; returns the mode before. Untouched means the allocator
// never served anything, i.e. it is not the process allocator after all.
AllocatorMode enable_memory_budget();
// Ends Budget mode: later requests are served without counting (Unlimited). The total stays.
void end_memory_budget();
AllocatorMode allocator_mode();
// Bytes requested since the switch to Budget mode.
std::uint64_t allocated_total();

// Whether a request of `size` bytes may follow `previous_total` counted bytes: the new total
// may reach the budget exactly, not pass it.
constexpr bool within_budget(std::uint64_t previous_total, std::uint64_t size) {
  return size <= SCRIPT_MEMORY_BUDGET && previous_total <= SCRIPT_MEMORY_BUDGET - size;
}

// The allocator's operations. Each allocation first passes the budget check (which may end
// the process), then goes to the C library's heap; a request the heap refuses stays counted.
void* budget_alloc(std::size_t size, std::size_t alignment);
void* budget_alloc_zeroed(std::size_t size);
// Null with the old block untouched when the heap refuses.
void* budget_realloc(void* block, std::size_t new_size);
void budget_dealloc(void* block);

}  // namespace korvalen::desktop
