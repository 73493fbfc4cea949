#pragma once

// The threads of the controller proxy: connection threads and the second direction of an
// upgraded connection. They start with a stack far smaller than the default 8 MiB: the thread
// library keeps the stacks of ended threads for the next ones only up to about 40 MiB in all,
// and every stack it cannot keep is mapped and unmapped again, which costs every CPU running
// the process a TLB flush. At 128 KiB the stacks of all the proxy's threads at once (128
// connections, each with a relay direction) stay below that.
//
// What sits on such a stack is bounded: the deepest use is the JSON of a request body or of the
// core's /configs answer, read, converted and written recursively, at most
// `kJsonNestingLimit` levels deep (about 44 KiB in an optimised build).

#include <pthread.h>

#include <cstddef>

namespace korvalen::service {

// AddressSanitizer's red zones and the unoptimised frames of the sanitizer build make the deepest
// JSON frames about sixteen times larger.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kSanitizerStackScale = 16;
#elif defined(__has_feature)
inline constexpr std::size_t kSanitizerStackScale = __has_feature(address_sanitizer) ? 16 : 1;
#else
inline constexpr std::size_t kSanitizerStackScale = 1;
#endif

// The stack of a proxy thread, its thread descriptor included.
inline constexpr std::size_t kConnectionStackSize = 128 * 1024 * kSanitizerStackScale;

// Arrays and objects in the JSON a connection reads nest at most this deep; deeper documents are
// refused as invalid JSON.
inline constexpr std::size_t kJsonNestingLimit = 128;

// Starts `routine(argument)` on a new thread with a proxy thread's stack. A detached thread is
// never joined; otherwise `thread` receives the handle to join. False when no thread started.
bool start_proxy_thread(void* (*routine)(void*), void* argument, bool detached,
                        pthread_t* thread = nullptr);

}  // namespace korvalen::service
