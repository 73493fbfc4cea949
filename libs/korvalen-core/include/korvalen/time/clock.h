#pragma once

#include <cstdint>

namespace korvalen {

// The system time in whole seconds since 1970-01-01 00:00:00 UTC, truncated; 0 for a clock set
// before then.
std::uint64_t now_unix_secs();

}  // namespace korvalen
