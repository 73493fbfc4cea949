#pragma once

// The health monitor: every 5 s it looks at the takeover of the machine's traffic and repairs
// what went wrong without the user.
// - Without TUN capture: the program's own system proxy left on for three cycles in a row while
//   the core is dead is given back from its recovery journal.
// - With TUN capture: another proxy configured on the desktop is reported once; traffic is
//   checked by probing public connectivity-check endpoints, and after three failed checks in a
//   row the TUN core is restarted (then the checks pause for 90 s); a failed restart, a core
//   that is not running or two restarts that did not hold turn TUN off.
//
// Threads: the monitor's state belongs to its own thread. It takes the exit mutex over a whole
// give-back, a whole recovery and the external-proxy detection (with the system-proxy operation
// lock inside), every other lock only to copy a value. The notification store is never locked
// while the proxy or the core is touched.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/clock.h"
#include "korvalen/base/result.h"

namespace korvalen::desktop {

// Public endpoints that answer HEAD with 204, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kConnectivityProbeUrls = {
    "http://www.gstatic.com/generate_204",
    "http://cp.cloudflare.com/generate_204",
    "http://connectivitycheck.gstatic.com/generate_204",
};

inline constexpr std::chrono::seconds kHealthCyclePeriod{5};
inline constexpr std::chrono::seconds kProbeTimeout{5};
inline constexpr std::chrono::seconds kQuietAfterRestart{90};
inline constexpr std::uint8_t kFailedChecksBeforeRecovery = 3;
inline constexpr std::uint8_t kDeadCyclesBeforeGiveBack = 3;
inline constexpr std::uint8_t kMaxTunRestarts = 2;
inline constexpr std::size_t kLogExcerptChars = 200;

struct HealthMonitorOptions {
  const Clock* clock = &system_clock();
  std::vector<std::string> probe_urls{kConnectivityProbeUrls.begin(), kConnectivityProbeUrls.end()};
};

// HEAD to each URL in order; the first 204 succeeds, else the last failure's text.
Result<void, std::string> probe_connectivity(const std::vector<std::string>& urls);

// "timeout", "refused", "dns" or "other", from the words of a failed check's text.
std::string_view classify_probe_failure(std::string_view text);

// What one cycle saw at its start.
struct CycleView;

class HealthMonitor {
 public:
  HealthMonitor(std::weak_ptr<App> app, HealthMonitorOptions options = {});

  // One cycle; false when the application has gone.
  bool run_cycle();

  std::uint8_t dead_cycles() const { return dead_cycles_; }
  std::uint8_t check_failures() const { return check_failures_; }
  std::uint8_t restarts() const { return restarts_; }

 private:
  enum class Recovery { Nothing, Restored, Disabled, Failed };

  void clean_external_notice(App& app);
  void check_system_proxy(App& app, const CycleView& view);
  void check_tun(App& app, const CycleView& view);
  bool detect_external_proxy(App& app);
  void failed_check(App& app, const CycleView& view, const std::string& text);
  void recover_wedge(App& app, const CycleView& view);

  std::weak_ptr<App> app_;
  HealthMonitorOptions options_;
  std::optional<std::uint32_t> previous_pid_;
  std::uint8_t check_failures_ = 0;
  std::uint8_t dead_cycles_ = 0;
  std::uint8_t restarts_ = 0;
  Clock::MonotonicTime quiet_until_;
  Clock::MonotonicTime cycle_start_;
  bool external_notice_posted_ = false;
  bool disable_failure_reported_ = false;
};

// Thread body: a cycle every 5 s (a slow cycle shortens the next pause), until the application
// has gone.
void health_monitor_loop(std::weak_ptr<App> app, HealthMonitorOptions options = {});

// Starts the loop on a thread of its own.
void start_health_monitor(App& app);

}  // namespace korvalen::desktop
