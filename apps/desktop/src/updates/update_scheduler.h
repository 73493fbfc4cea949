#pragma once

// The automatic update scheduler: a background thread that wakes every 30 seconds, finds the
// remote profiles whose update interval has passed and the first enabled rule set whose refresh
// interval has passed, and runs for each the update a user could also start by hand. A failure
// becomes a failure mark (retries back off from 15 minutes to 6 hours) and a warning notice
// that the notification centre merges per item; a success clears both.
//
// Due tests of one pass read one copy of the marks and one clock reading. The configuration
// mutex is held only while the store's lists are scanned; no download or change runs under it.
// On the rule-set failure path: exit mutex, then the configuration mutex (released again), then
// the marks' mutex, then the notification centre's lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "korvalen/base/result.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/routing_records.h"
#include "updates/auto_update_marks.h"

namespace korvalen::desktop {

inline constexpr std::chrono::seconds kUpdateSchedulerPeriod{30};
inline constexpr std::uint32_t kShortestRuleSetIntervalSecs = 300;

// What a pass runs: the clock and the two updates (the real ones in the program; tests point
// them at a loopback server and move the clock themselves).
struct UpdateSchedulerDeps {
  std::function<std::uint64_t()> now_secs;
  std::function<Result<store::Profile, std::string>(std::string_view id)> update_profile;
  std::function<Result<void, std::string>(std::string_view id)> update_rule_set;
};

// The program's: the system clock, update_profile_and_apply and update_rule_set_and_apply.
UpdateSchedulerDeps default_update_scheduler_deps(App& app, AppState& state);

// Whether an item is due at `now`. While a mark exists only its retry time counts.
bool profile_update_due(const store::Profile& profile, const AutoUpdateMarks& marks,
                        std::uint64_t now);
bool rule_set_update_due(const store::RuleSet& rule_set, const AutoUpdateMarks& marks,
                         std::uint64_t now);

// One pass: every due profile in store order, then at most one due rule set.
void run_update_pass(App& app, AppState& state, const UpdateSchedulerDeps& deps);

// Starts the scheduler thread once; its first pass comes 30 s later, each further one 30 s after
// the previous pass ended. The thread keeps a handle of the application.
void start_update_scheduler(App& app);

}  // namespace korvalen::desktop
