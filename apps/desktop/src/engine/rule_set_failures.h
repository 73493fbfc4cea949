#pragma once

// Failed downloads of the rule sets a start needs, remembered per set in rule-set-failures.json
// beside the sets' folder (which holds nothing but sets and the copies set aside), so that a
// mirror that is down is not waited for at every start: a set whose download failed is not
// tried again before 30 s have passed, doubled for each further failure in a row up to half an
// hour, and one that is back is tried again within that half hour. An unreadable or damaged
// file counts as no failure (a download is tried). Calls may come from any thread: the start
// and the refresh after it both write the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvalen::desktop {

struct RuleSetFailure {
  std::uint64_t failures = 0;      // in a row
  std::uint64_t failed_at_ms = 0;  // Unix time
  std::string error;
};

// How long ago the last failure was and how long until the next try.
struct RuleSetBackOff {
  std::chrono::seconds ago;
  std::chrono::seconds due_in;
  RuleSetFailure record;
};

// The wait after `failures` failures in a row.
std::chrono::seconds rule_set_retry_delay(std::uint64_t failures);

// Records one more failure of the set `tag` kept in `sets_dir`; the record as it now stands.
RuleSetFailure remember_rule_set_failure(const std::filesystem::path& sets_dir,
                                         const std::string& tag, const std::string& error);

// Forgets the failures of `tag` (its download succeeded).
void forget_rule_set_failure(const std::filesystem::path& sets_dir, const std::string& tag);

// None when a try is due (no failure, the back-off has passed, or the clock was set back past
// the failure).
std::optional<RuleSetBackOff> rule_set_back_off(const std::filesystem::path& sets_dir,
                                                const std::string& tag);

}  // namespace korvalen::desktop
