#pragma once

// Whether this test binary runs under AddressSanitizer, whose allocator and shadow memory replace
// glibc's malloc and change what the address space holds.

namespace korvalen::desktop::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace korvalen::desktop::testing
