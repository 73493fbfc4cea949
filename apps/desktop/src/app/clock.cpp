#include "app/clock.h"

#include "korvalen/platform/files.h"

namespace korvalen::desktop {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_millis() const override { return platform::unix_time_nanos() / 1'000'000u; }
  MonotonicTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  // Never destroyed: detached threads (the notification pump) may still read it while the
  // process ends.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

}  // namespace korvalen::desktop
