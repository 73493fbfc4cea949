#pragma once

// The two clocks the shell reads: the wall clock for timestamps that the UI shows, and a
// monotonic clock for intervals that must not jump with the wall clock. An interface so that
// time-dependent rules (undo windows, countdowns) are tested with a clock the test moves.

#include <chrono>
#include <cstdint>

namespace korvalen::desktop {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Whole milliseconds since the Unix epoch; 0 for a clock set before 1970.
  virtual std::uint64_t unix_millis() const = 0;
  virtual MonotonicTime monotonic() const = 0;
};

// The process's real clocks.
const Clock& system_clock();

}  // namespace korvalen::desktop
