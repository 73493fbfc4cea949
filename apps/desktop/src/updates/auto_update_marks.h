#pragma once

// The failure marks of automatic updates: for each profile and rule set whose automatic update
// failed, how many attempts failed in a row and when it may be tried again. Retries back off
// from 15 minutes, doubling, to 6 hours. The marks live in memory only, for the whole process,
// so a restart makes every item due by its interval again.
//
// One mutex guards the map; every operation holds it only for its own lookup, copy, insert or
// removal and calls nothing while holding it. It may be taken inside the exit mutex, never
// while the configuration mutex is held.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvalen::desktop {

struct AutoUpdateMark {
  std::uint32_t failures = 0;  // saturates at the largest value
  std::uint64_t retry_at = 0;  // Unix seconds before which no automatic attempt is made
  bool operator==(const AutoUpdateMark&) const = default;
};

using AutoUpdateMarks = std::map<std::string, AutoUpdateMark, std::less<>>;

inline constexpr std::uint64_t kFirstRetryDelaySecs = 900;
inline constexpr std::uint64_t kLongestRetryDelaySecs = 21'600;

// A profile's mark key is its id; a rule set's is "ruleset:" followed by its id.
std::string rule_set_mark_key(std::string_view rule_set_id);

// The wait after `failures` failures in a row: 900 s doubling per failure, at most 21600 s.
std::uint64_t auto_update_backoff_secs(std::uint32_t failures);

// Counts one more failure under `key` and moves its retry time to `now_secs` plus the back-off;
// the updated mark.
AutoUpdateMark record_auto_update_failure(std::string_view key, std::uint64_t now_secs);

void clear_auto_update_mark(std::string_view key);
void clear_all_auto_update_marks();

AutoUpdateMarks copy_auto_update_marks();
std::optional<AutoUpdateMark> find_auto_update_mark(std::string_view key);

}  // namespace korvalen::desktop
