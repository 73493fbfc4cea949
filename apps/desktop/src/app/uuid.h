#pragma once

#include <string>

namespace korvalen::desktop {

// A random version-4 UUID from the kernel's cryptographic source, lower-case hexadecimal:
// the 36-character hyphenated form, or the 32 digits alone.
std::string uuid_v4_hyphenated();
std::string uuid_v4_simple();

}  // namespace korvalen::desktop
