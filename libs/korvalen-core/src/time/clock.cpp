/*
 * Gives the Unix time in whole seconds, dropping the fraction.
 */
#include "korvalen/time/clock.h"

#include "korvalen/platform/files.h"

namespace korvalen {

std::uint64_t now_unix_secs() { return platform::unix_time_nanos() / 1'000'000'000u; }

}  // namespace korvalen
