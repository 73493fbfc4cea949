#include "script_worker/budget_allocator.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "korvalen/overrides/script_protocol.h"

#ifdef KORVALEN_BUDGET_ALLOCATOR
// The C library's own allocator, under the names it exports for allocators that replace
// malloc and still want to reach it.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}
#define KV_HEAP_MALLOC __libc_malloc
#define KV_HEAP_CALLOC __libc_calloc
#define KV_HEAP_REALLOC __libc_realloc
#define KV_HEAP_MEMALIGN __libc_memalign
#define KV_HEAP_FREE __libc_free
#else
// Without the replacement the process allocator is whatever owns malloc (a sanitizer's, in
// the builds that leave the replacement out); blocks must come from and go back to it.
#include <malloc.h>

#include <cstdlib>
#define KV_HEAP_MALLOC std::malloc
#define KV_HEAP_CALLOC std::calloc
#define KV_HEAP_REALLOC std::realloc
#define KV_HEAP_MEMALIGN ::memalign
#define KV_HEAP_FREE std::free
#endif

namespace korvalen::desktop {
namespace {

// No constructors run for these (constant initialisation), so allocations made before main
// find them ready.
constinit std::atomic<AllocatorMode> mode{AllocatorMode::Untouched};
constinit std::atomic<std::uint64_t> total{0};

constexpr std::size_t kHeapAlignment = 16;  // what the C library's heap guarantees

[[noreturn]] void budget_exhausted() {
  // Straight to the kernel: no exit handlers, no flushing, nothing that could allocate.
  ::syscall(SYS_exit_group, overrides::BUDGET_EXIT_CODE);
  __builtin_trap();
}

void count(std::size_t size) {
  AllocatorMode current = mode.load(std::memory_order_relaxed);
  if (current == AllocatorMode::Untouched) {
    // Losing this race to another thread changes nothing: either way the mode is Unlimited.
    mode.compare_exchange_strong(current, AllocatorMode::Unlimited, std::memory_order_relaxed);
    return;
  }
  if (current != AllocatorMode::Budget) return;
  const std::uint64_t previous = total.fetch_add(size, std::memory_order_relaxed);
  if (!within_budget(previous, size)) budget_exhausted();
}

}  // namespace

AllocatorMode enable_memory_budget() { return mode.exchange(AllocatorMode::Budget); }
void end_memory_budget() { mode.store(AllocatorMode::Unlimited); }
AllocatorMode allocator_mode() { return mode.load(); }
std::uint64_t allocated_total() { return total.load(); }

void* budget_alloc(std::size_t size, std::size_t alignment) {
  count(size);
  if (alignment <= kHeapAlignment) return KV_HEAP_MALLOC(size);
  return KV_HEAP_MEMALIGN(alignment, size);
}

void* budget_alloc_zeroed(std::size_t size) {
  count(size);
  return KV_HEAP_CALLOC(1, size);
}

void* budget_realloc(void* block, std::size_t new_size) {
  count(new_size);
  return KV_HEAP_REALLOC(block, new_size);
}

void budget_dealloc(void* block) { KV_HEAP_FREE(block); }

}  // namespace korvalen::desktop
