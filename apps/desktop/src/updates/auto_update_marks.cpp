/*
 * Keeps, per key, the number of failed automatic updates in a row and the next retry time, in one
 * map behind one mutex. Recording a failure raises the count and derives the retry time from it;
 * clearing a mark starts the count over. Readers get copies, never references into the map, so
 * later changes do not reach what they hold.
 */
#include "updates/auto_update_marks.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace korvalen::desktop {
namespace {

struct Marks {
  std::mutex mutex;
  AutoUpdateMarks map;  // guarded by mutex
};

Marks& marks() {
  static Marks instance;
  return instance;
}

}  // namespace

// The prefix keeps a rule set and a profile with the same id from sharing a mark.
std::string rule_set_mark_key(std::string_view rule_set_id) {
  return "ruleset:" + std::string(rule_set_id);
}

// Failures 1, 2 and 3 give 900, 1800 and 3600 s; the sixth would give 28800 and is capped at
// 21600.
std::uint64_t auto_update_backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  // Past 2^16 the product would only ever be capped; the exponent stays small enough to shift.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 16);
  return std::min(kFirstRetryDelaySecs << doublings, kLongestRetryDelaySecs);
}

AutoUpdateMark record_auto_update_failure(std::string_view key, std::uint64_t now_secs) {
  Marks& all = marks();
  const std::lock_guard lock(all.mutex);
  auto found = all.map.find(key);
  if (found == all.map.end()) found = all.map.emplace(std::string(key), AutoUpdateMark{}).first;
  AutoUpdateMark& mark = found->second;
  if (mark.failures < std::numeric_limits<std::uint32_t>::max()) ++mark.failures;
  const std::uint64_t delay = auto_update_backoff_secs(mark.failures);
  // Near the largest time the sum stays at the maximum, since a wrapped value would make the item
  // due at once.
  mark.retry_at = now_secs > std::numeric_limits<std::uint64_t>::max() - delay
                      ? std::numeric_limits<std::uint64_t>::max()
                      : now_secs + delay;
  return mark;
}

void clear_auto_update_mark(std::string_view key) {
  Marks& all = marks();
  const std::lock_guard lock(all.mutex);
  if (const auto found = all.map.find(key); found != all.map.end()) all.map.erase(found);
}

void clear_all_auto_update_marks() {
  Marks& all = marks();
  const std::lock_guard lock(all.mutex);
  all.map.clear();
}

AutoUpdateMarks copy_auto_update_marks() {
  Marks& all = marks();
  const std::lock_guard lock(all.mutex);
  return all.map;
}

std::optional<AutoUpdateMark> find_auto_update_mark(std::string_view key) {
  Marks& all = marks();
  const std::lock_guard lock(all.mutex);
  const auto found = all.map.find(key);
  if (found == all.map.end()) return std::nullopt;
  return found->second;
}

}  // namespace korvalen::desktop
