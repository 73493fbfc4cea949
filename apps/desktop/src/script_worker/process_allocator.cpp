// Makes the budget allocator the allocator of the whole process: these definitions in the
// executable take the place of the C library's malloc family for every library loaded, the
// JavaScript engine included, and operator new/delete go the same way. Linked into the
// korvalen-desktop executable only (never into a library or a test binary) and left out of
// sanitizer builds, whose runtime owns malloc.
//
// Blocks come from the C library's heap unchanged (over-aligned ones from its memalign), so
// free, realloc and malloc_usable_size of the C library accept them and nothing needs a header.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "script_worker/budget_allocator.h"

namespace {

using korvalen::desktop::budget_alloc;
using korvalen::desktop::budget_alloc_zeroed;
using korvalen::desktop::budget_dealloc;
using korvalen::desktop::budget_realloc;

constexpr std::size_t kPlainAlignment = 16;

bool is_power_of_two(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// operator new's contract: retry through the new-handler, throw when there is none.
void* new_block(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  while (true) {
    if (void* block = budget_alloc(size, alignment)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* new_block_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return new_block(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return budget_alloc(size, kPlainAlignment); }

void free(void* block) { budget_dealloc(block); }

void* calloc(std::size_t count, std::size_t size) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return budget_alloc_zeroed(bytes);
}

void* realloc(void* block, std::size_t size) { return budget_realloc(block, size); }

void* reallocarray(void* block, std::size_t count, std::size_t size) {
  std::size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return budget_realloc(block, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) { return budget_alloc(size, alignment); }

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return budget_alloc(size, alignment);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* block = budget_alloc(size, alignment);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(std::size_t size) { return budget_alloc(size, page_size()); }

void* pvalloc(std::size_t size) {
  const std::size_t rounded = (size + page_size() - 1) / page_size() * page_size();
  return budget_alloc(rounded == 0 ? page_size() : rounded, page_size());
}

}  // extern "C"

void* operator new(std::size_t size) { return new_block(size, kPlainAlignment); }
void* operator new[](std::size_t size) { return new_block(size, kPlainAlignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return new_block_nothrow(size, kPlainAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return new_block_nothrow(size, kPlainAlignment);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return new_block(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return new_block(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_block_nothrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return new_block_nothrow(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { budget_dealloc(block); }
void operator delete[](void* block) noexcept { budget_dealloc(block); }
void operator delete(void* block, std::size_t) noexcept { budget_dealloc(block); }
void operator delete[](void* block, std::size_t) noexcept { budget_dealloc(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { budget_dealloc(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { budget_dealloc(block); }
void operator delete(void* block, std::align_val_t) noexcept { budget_dealloc(block); }
void operator delete[](void* block, std::align_val_t) noexcept { budget_dealloc(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { budget_dealloc(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  budget_dealloc(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  budget_dealloc(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  budget_dealloc(block);
}
