/*
 * Keeps the list of notices, newest at the front, and decides which are shown, merged, resolved or
 * dropped. A notice enters through insert_notice, which cleans it, looks for an earlier record of
 * the same matter, merges the two and puts the result at the front before the limits are applied.
 * Dismissing takes a record off the display but leaves it in the history; trimming removes it for
 * good. The store functions take the store and the time as arguments, and the App functions at the
 * end supply both, holding the store's lock during the change.
 */
#include "notifications/notice_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/uuid.h"
#include "notifications/redaction.h"

namespace korvalen::desktop {
namespace {

// Tray actions report through these codes; their progress and success notices only steer the
// records of earlier failures instead of adding records of their own.
constexpr std::array<std::string_view, 4> kQuietTrayCodes = {"tray.tun", "core.mode", "tray.proxy",
                                                             "tray.profile"};
// The one code that resolve_notices accepts as a filter.
constexpr std::string_view kRestartingCode = "core.restarting";

bool is_open_problem(const Notice& notice) {
  return (notice.kind == NoticeKind::Warning || notice.kind == NoticeKind::Error) &&
         !notice.resolved_at;
}

// Milliseconds. Errors and progress get none and so stay up until something else dismisses them.
std::optional<std::uint64_t> default_duration(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Success:
      return 3000;
    case NoticeKind::Info:
      return 5000;
    case NoticeKind::Warning:
      return 8000;
    case NoticeKind::Error:
    case NoticeKind::Progress:
      break;
  }
  return std::nullopt;
}

int display_rank(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Error:
      return 0;
    case NoticeKind::Warning:
      return 1;
    case NoticeKind::Progress:
      return 2;
    case NoticeKind::Success:
    case NoticeKind::Info:
      break;
  }
  return 3;
}

// Empty keys match nothing; otherwise two unrelated notices without a dedupe key would be merged.
bool same_key(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

// One shared key of the three is enough. The search runs from the front, so the newest matching
// record wins.
std::deque<Notice>::iterator find_match(NoticeStore& store, const Notice& notice) {
  return std::find_if(store.records.begin(), store.records.end(), [&](const Notice& record) {
    return same_key(notice.id, record.id) || same_key(notice.operation_id, record.operation_id) ||
           same_key(notice.dedupe_key, record.dedupe_key);
  });
}

void sanitize(Notice& notice) {
  notice.title = redact_secrets(notice.title);
  notice.description = redact_secrets(notice.description);
  notice.details = redact_secrets(notice.details);
  // The stored keys are cut to the same limit, so an overlong key has to be cut before find_match
  // compares it.
  notice.id = truncate_chars(std::move(notice.id), kNoticeKeyLimit);
  notice.operation_id = truncate_chars(std::move(notice.operation_id), kNoticeKeyLimit);
  notice.dedupe_key = truncate_chars(std::move(notice.dedupe_key), kNoticeKeyLimit);
  notice.title_key = truncate_chars(std::move(notice.title_key), kNoticeKeyLimit);
  if (notice.progress) {
    // Tested before the clamp because std::clamp hands NaN back unchanged. A progress of 150
    // becomes 100.
    if (std::isfinite(*notice.progress)) {
      notice.progress = std::clamp(*notice.progress, 0.0, 100.0);
    } else {
      notice.progress.reset();
    }
  }
}

// Sets every field the store itself manages, whatever the caller put there. Runs before
// merge_with_older, which then overwrites some of these fields with values of the older record.
void prepare_new_record(Notice& notice, const NoticeStore& store, std::uint64_t now_ms) {
  if (!notice.duration) {
    notice.duration = default_duration(notice.kind);
  } else if (*notice.duration == 0) {
    notice.duration.reset();  // a given 0 asks for no automatic dismissal
  }
  notice.remaining = notice.duration;
  notice.dismissed = false;
  notice.created_at = now_ms;
  notice.updated_at = now_ms;
  notice.read_at.reset();
  notice.resolved_at.reset();
  notice.count = 1;
  // The revision the store will have once insert_notice has finished, as that raises it by one at
  // its end.
  notice.sequence = store.revision + 1;
}

void merge_with_older(Notice& notice, const Notice& old, std::uint64_t now_ms) {
  // A resolved record does not count as the same content: a problem that returns after being
  // settled is news again.
  const bool same_content = old.kind == notice.kind && old.code == notice.code &&
                            old.title == notice.title && old.title_key == notice.title_key &&
                            !old.resolved_at;
  // restarted is set when a quiet tray action begins again, so a failure of the new run is not
  // taken for a repeat of the old one.
  const bool same_run = old.operation_id == notice.operation_id && !old.restarted;
  notice.id = old.id;
  notice.created_at = old.created_at;
  if (same_content && notice.kind != NoticeKind::Progress) {
    // Counts repeats: a third identical warning shows 3. Changed content starts again at the 1 set
    // by prepare_new_record, progress updates are not counted, and the count stops at its maximum
    // instead of wrapping to 0.
    notice.count =
        old.count == std::numeric_limits<std::uint32_t>::max() ? old.count : old.count + 1;
  }
  notice.paused = old.paused;
  // A dismissed notice stays hidden through repeats in the same run. Progress that was dismissed
  // also keeps its success or warning hidden, but an error shows up again.
  notice.dismissed =
      same_run && old.dismissed &&
      (same_content || (old.kind == NoticeKind::Progress && notice.kind != NoticeKind::Error));
  // A repeat in the same run continues the old countdown, so a notice posted over and over still
  // runs out. A new run keeps the full time and the new sequence.
  if (same_content && same_run) {
    notice.read_at = old.read_at;
    notice.sequence = old.sequence;
    notice.remaining = old.remaining;
  } else if (old.kind == NoticeKind::Progress && notice.kind == NoticeKind::Progress) {
    notice.read_at = old.read_at;
    notice.sequence = old.sequence;
  }
  // The success takes the place of the problem it settles and keeps the problem's details if it
  // brings none.
  if (is_open_problem(old) && notice.kind == NoticeKind::Success) {
    notice.resolved_at = now_ms;
    if (notice.details.empty()) notice.details = old.details;
  }
}

// Keeps the toast stack bounded: the oldest undismissed non-error goes first, since errors are
// what the user must not miss.
void limit_undismissed(NoticeStore& store) {
  for (;;) {
    const auto undismissed = std::count_if(store.records.begin(), store.records.end(),
                                           [](const Notice& n) { return !n.dismissed; });
    if (static_cast<std::size_t>(undismissed) <= kUndismissedLimit) return;
    // Reverse iteration starts at the oldest record. If all the other undismissed records are
    // errors, the notice just added at the front is the one hidden.
    auto victim = std::find_if(store.records.rbegin(), store.records.rend(), [](const Notice& n) {
      return !n.dismissed && n.kind != NoticeKind::Error;
    });
    if (victim == store.records.rend()) {
      victim = std::find_if(store.records.rbegin(), store.records.rend(),
                            [](const Notice& n) { return !n.dismissed; });
    }
    victim->dismissed = true;
  }
}

}  // namespace

// Finished matters, which trim_notice_history may drop first. Whether the record is dismissed
// plays no part.
bool is_completed(const Notice& notice) {
  return notice.kind != NoticeKind::Progress && !is_open_problem(notice);
}

// Returns the id under which the notice is kept, or an empty string when a quiet tray notice found
// no record to act on.
std::string insert_notice(NoticeStore& store, Notice notice, std::uint64_t now_ms) {
  sanitize(notice);
  auto match = find_match(store, notice);

  if (std::find(kQuietTrayCodes.begin(), kQuietTrayCodes.end(), notice.code) !=
      kQuietTrayCodes.end()) {
    if (notice.kind == NoticeKind::Progress) {
      // Without an earlier record nothing is stored. With one, the mark lets the next failure of
      // the action appear even if the earlier one was dismissed.
      if (match == store.records.end()) return {};
      match->restarted = true;
      return match->id;
    }
    if (notice.kind == NoticeKind::Success) {
      std::string id = match == store.records.end() ? std::string() : match->id;
      resolve_notices(store, notice.operation_id, std::nullopt, now_ms);
      return id;
    }
  }

  prepare_new_record(notice, store, now_ms);
  // The merge reads the old record, so it comes before the erase. Erasing and then pushing to the
  // front moves the matter to the newest place, and it invalidates the iterator, which is not used
  // afterwards.
  if (match != store.records.end()) {
    merge_with_older(notice, *match, now_ms);
    store.records.erase(match);
  }
  if (notice.id.empty()) notice.id = uuid_v4_hyphenated();
  std::string id = notice.id;
  store.records.push_front(std::move(notice));
  limit_undismissed(store);
  trim_notice_history(store);
  ++store.revision;
  return id;
}

void resolve_notices(NoticeStore& store, std::string_view key, std::optional<std::string_view> code,
                     std::uint64_t now_ms) {
  // With a code other than the restart code the call does nothing.
  if (code && *code != kRestartingCode) return;
  bool resolved = false;
  for (Notice& record : store.records) {
    if (record.operation_id != key && record.source != key && record.dedupe_key != key) continue;
    // Without a code, open warnings and errors are settled; with the restart code, just the
    // unresolved info records that carry it.
    const bool wanted = code ? record.kind == NoticeKind::Info && !record.resolved_at &&
                                   record.code == kRestartingCode
                             : is_open_problem(record);
    if (!wanted) continue;
    record.resolved_at = now_ms;
    record.read_at = now_ms;
    record.updated_at = now_ms;
    record.dismissed = true;
    record.restarted = false;
    resolved = true;
  }
  // Raised once per call and just when a record changed, so an empty call leaves the revision as
  // it was.
  if (resolved) ++store.revision;
}

void trim_notice_history(NoticeStore& store) {
  while (store.records.size() > kNoticeHistoryLimit) {
    // Progress and open problems outlive finished records, even newer ones; if nothing is
    // finished, the oldest record goes.
    auto oldest_completed =
        std::find_if(store.records.rbegin(), store.records.rend(), is_completed);
    if (oldest_completed == store.records.rend()) {
      store.records.pop_back();
    } else {
      // base() of a reverse iterator points one element past the one it denotes, so it is advanced
      // first to erase the record that was found.
      store.records.erase(std::next(oldest_completed).base());
    }
  }
}

std::vector<Notice> active_notices(const NoticeStore& store) {
  std::vector<Notice> shown;
  for (const Notice& record : store.records) {
    if (!record.dismissed) shown.push_back(record);
  }
  // The stable sort keeps newest first within a rank: info, error, warning becomes error, warning,
  // info. The cut below therefore drops the least urgent, oldest entries.
  std::stable_sort(shown.begin(), shown.end(), [](const Notice& a, const Notice& b) {
    return display_rank(a.kind) < display_rank(b.kind);
  });
  if (shown.size() > kShownNoticeLimit) shown.resize(kShownNoticeLimit);
  return shown;
}

void expire_notices(NoticeStore& store, std::uint64_t elapsed_ms) {
  // Time does not run while no ready window displays the notices, so none expires unseen.
  if (store.display_window.empty() || !store.ready_windows.contains(store.display_window)) return;
  // Taken before the loop, so a notice that moves up when another expires starts its countdown
  // with the next call. Those waiting beyond the display limit keep their full time.
  const std::vector<Notice> shown = active_notices(store);
  for (Notice& record : store.records) {
    const bool is_shown =
        std::any_of(shown.begin(), shown.end(), [&](const Notice& n) { return n.id == record.id; });
    if (!is_shown || record.paused || !record.remaining) continue;
    // With 3000 left, 250 elapsed leaves 2750 and the revision stays; it rises when a notice
    // actually expires.
    if (elapsed_ms >= *record.remaining) {
      record.remaining = 0;
      record.dismissed = true;
      ++store.revision;
    } else {
      *record.remaining -= elapsed_ms;
    }
  }
}

NotificationSnapshot build_notification_snapshot(const NoticeStore& store) {
  return NotificationSnapshot{store.revision, active_notices(store),
                              std::vector<Notice>(store.records.begin(), store.records.end()),
                              store.navigate_to};
}

nlohmann::ordered_json serialize_notices(const std::vector<Notice>& notices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Notice& notice : notices) list.push_back(notice_to_json(notice));
  return list;
}

nlohmann::ordered_json serialize_notification_snapshot(const NotificationSnapshot& snapshot) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["revision"] = snapshot.revision;
  json["active"] = serialize_notices(snapshot.active);
  json["history"] = serialize_notices(snapshot.history);
  json["navigateTo"] = snapshot.navigate_to ? nlohmann::ordered_json(*snapshot.navigate_to)
                                            : nlohmann::ordered_json(nullptr);
  return json;
}

void push_notice(App& app, Notice notice) {
  const auto notifications = app.state<Notifications>();
  if (!notifications) return;
  // The clock is read before the lock is taken. The temporary that lock() returns lives to the end
  // of the full statement, so it spans the whole insertion.
  const std::uint64_t now = notifications->clock().unix_millis();
  (void)insert_notice(*notifications->store.lock(), std::move(notice), now);
}

void push_result_notice(App& app, std::string code, std::string source,
                        const Result<void, std::string>& outcome) {
  if (outcome) {
    // make_notice uses the source as operation id, so this success finds and settles an earlier
    // failure from the same source.
    push_notice(app, make_notice(NoticeKind::Success, std::move(code), std::move(source)));
    return;
  }
  Notice notice = make_notice(NoticeKind::Error, std::move(code), std::move(source));
  notice.details = outcome.error();
  notice.actions = {NoticeAction::Diagnostics};
  push_notice(app, std::move(notice));
}

void resolve_notices_by_key(App& app, std::string_view key) {
  const auto notifications = app.state<Notifications>();
  if (!notifications) return;
  const std::uint64_t now = notifications->clock().unix_millis();
  // No code is passed, so this settles open warnings and errors and leaves restart notices alone.
  resolve_notices(*notifications->store.lock(), key, std::nullopt, now);
}

}  // namespace korvalen::desktop
