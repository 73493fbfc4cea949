#pragma once

// The notification centre's store: the notices every subsystem and the UI post, merged when
// they repeat, redacted, bounded (50 records, 30 undismissed), counted down while shown, and
// handed to the UI as snapshots. Nothing is persisted.
//
// Notifications is managed state. Its store lock is held for one in-memory operation at a time
// and never together with another lock of the program; code that holds it calls the store
// operations below directly, everything else uses the posting functions.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/clock.h"
#include "app/guarded.h"
#include "korvalen/base/result.h"
#include "notifications/notice.h"

namespace korvalen::desktop {

inline constexpr std::size_t kNoticeHistoryLimit = 50;
inline constexpr std::size_t kUndismissedLimit = 30;
inline constexpr std::size_t kNoticeKeyLimit = 160;
inline constexpr std::size_t kShownNoticeLimit = 2;

struct ClearedBackup {
  std::vector<Notice> records;  // in their former order
  Clock::MonotonicTime cleared_at;
};

struct NoticeStore {
  std::deque<Notice> records;  // newest first
  std::string display_window;  // "main", "notifications" or empty
  std::optional<std::string> navigate_to;
  std::optional<ClearedBackup> cleared_backup;
  std::set<std::string> ready_windows;
  std::uint64_t revision = 0;
};

class Notifications {
 public:
  explicit Notifications(const Clock& clock = system_clock()) : clock_(clock) {}

  Guarded<NoticeStore> store;
  std::uint64_t emitted_revision = 0;  // guarded by the store lock
  std::atomic<std::uint64_t> window_retry_at{0};
  std::atomic<bool> pump_pending{false};
  std::atomic<bool> window_opening{false};

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
};

struct NotificationSnapshot {
  std::uint64_t revision = 0;
  std::vector<Notice> active;
  std::vector<Notice> history;
  std::optional<std::string> navigate_to;
};

// A record that may leave the history: not progress, not an unresolved warning or error.
bool is_completed(const Notice& notice);

// Stores or merges `notice` and returns the stored record's id (for a quiet tray notice the
// matching record's id, or "" when none matches).
std::string insert_notice(NoticeStore& store, Notice notice, std::uint64_t now_ms);
// Resolves the open notices whose operationId, source or dedupeKey equals `key`: without a code
// every unresolved warning and error; with the code "core.restarting" only unresolved info
// notices of that code; with any other code nothing.
void resolve_notices(NoticeStore& store, std::string_view key, std::optional<std::string_view> code,
                     std::uint64_t now_ms);
void trim_notice_history(NoticeStore& store);
// The notices the toasts show: the undismissed ones by display rank, at most two.
std::vector<Notice> active_notices(const NoticeStore& store);
void expire_notices(NoticeStore& store, std::uint64_t elapsed_ms);
NotificationSnapshot build_notification_snapshot(const NoticeStore& store);

nlohmann::ordered_json serialize_notices(const std::vector<Notice>& notices);
nlohmann::ordered_json serialize_notification_snapshot(const NotificationSnapshot& snapshot);

// Posting from anywhere; a notice posted before Notifications is registered is dropped.
void push_notice(App& app, Notice notice);
// Success: a success notice. Failure: an error notice with the text as details and the
// diagnostics action.
void push_result_notice(App& app, std::string code, std::string source,
                        const Result<void, std::string>& outcome);
void resolve_notices_by_key(App& app, std::string_view key);

}  // namespace korvalen::desktop
