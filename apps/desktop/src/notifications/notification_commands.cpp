/*
 * Implements the commands through which the windows post, read and change notices. Each handler
 * that works on the store fetches Notifications, reads its arguments, then takes the store lock
 * once; resize deals with the calling window instead. Some commands depend on who calls: the main
 * window alone may acknowledge navigation, clear and restore, and a pause counts only from the
 * window now displaying notices. clear_completed leaves a backup in the store, which
 * restore_completed consumes.
 */
#include "notifications/notification_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "notifications/notice_store.h"

namespace korvalen::desktop {
namespace {

// The undo of "clear completed" is offered for this long after the clear (inclusive).
constexpr std::chrono::seconds kUndoWindow{10};
constexpr double kMinimumWindowHeight = 60;
constexpr double kHeightMargin = 32;
constexpr double kFallbackHeightBound = 640;

using Lookup = Result<std::shared_ptr<Notifications>, CommandFailure>;

Lookup notifications_of(const CommandContext& context) {
  return require_state<Notifications>(context, "Notifications");
}

std::uint64_t now_ms(const Notifications& notifications) {
  return notifications.clock().unix_millis();
}

CommandResult publish(CommandContext& context, CommandArgs& args) {
  const auto notifications = KV_TRY(notifications_of(context));
  Notice notice = KV_TRY(args.read<Notice>("notice", [](json::Value& value, Notice& out) {
    auto read = read_notice(value);
    if (!read) return Result<void, json::JsonError>(unexpected(std::move(read).error()));
    out = std::move(read).value();
    return Result<void, json::JsonError>();
  }));
  // Only the backend's own recovery notices may offer to retry the system-proxy recovery.
  std::erase(notice.actions, NoticeAction::RetrySystemProxy);
  // Whatever a window sent in these fields is dropped before the notice reaches insert_notice. The
  // sequence matters beyond the store, since the pump compares it to decide whether a toast is
  // due.
  notice.remaining.reset();
  notice.paused = false;
  notice.restarted = false;
  notice.sequence = 0;
  const std::uint64_t now = now_ms(*notifications);
  return insert_notice(*notifications->store.lock(), std::move(notice), now);
}

CommandResult snapshot(CommandContext& context, CommandArgs&) {
  const auto notifications = KV_TRY(notifications_of(context));
  NotificationSnapshot taken;
  {
    auto store = notifications->store.lock();
    // Asking for a snapshot marks the window as ready; the pump does not choose a window for
    // display before that. Repeated calls add nothing, as the labels form a set.
    store->ready_windows.insert(context.window_label);
    taken = build_notification_snapshot(*store);
  }
  return serialize_notification_snapshot(taken);
}

CommandResult dismiss(CommandContext& context, CommandArgs& args) {
  const auto notifications = KV_TRY(notifications_of(context));
  const std::string id = KV_TRY(args.required<std::string>("id"));
  auto store = notifications->store.lock();
  const auto found = std::find_if(store->records.begin(), store->records.end(),
                                  [&](const Notice& n) { return n.id == id; });
  if (found != store->records.end()) found->dismissed = true;
  // The record stays in the store with its flag set. The revision moves even for an unknown id, so
  // the pump treats that as a change too.
  ++store->revision;
  return nullptr;
}

CommandResult pause(CommandContext& context, CommandArgs& args) {
  const auto notifications = KV_TRY(notifications_of(context));
  const std::string id = KV_TRY(args.required<std::string>("id"));
  const bool paused = KV_TRY(args.required<bool>("paused"));
  auto store = notifications->store.lock();
  // A request from a window that does not display the notices is ignored; otherwise it could hold
  // a countdown the pump has just released by switching windows. A pause does not raise the
  // revision.
  if (context.window_label != store->display_window) return nullptr;
  const auto found = std::find_if(store->records.begin(), store->records.end(),
                                  [&](const Notice& n) { return n.id == id; });
  if (found != store->records.end()) found->paused = paused;
  return nullptr;
}

CommandResult mark_read(CommandContext& context, CommandArgs& args) {
  const auto notifications = KV_TRY(notifications_of(context));
  const std::optional<std::string> id = KV_TRY(args.optional<std::string>("id"));
  const std::uint64_t now = now_ms(*notifications);
  auto store = notifications->store.lock();
  for (Notice& record : store->records) {
    // Without an id every record is marked, and one already read gets the new time.
    if (!id || record.id == *id) record.read_at = now;
  }
  ++store->revision;
  return nullptr;
}

CommandResult resolve(CommandContext& context, CommandArgs& args) {
  const auto notifications = KV_TRY(notifications_of(context));
  const std::string source = KV_TRY(args.required<std::string>("source"));
  const std::optional<std::string> code = KV_TRY(args.optional<std::string>("code"));
  const std::uint64_t now = now_ms(*notifications);
  resolve_notices(*notifications->store.lock(), source,
                  code ? std::optional<std::string_view>(*code) : std::nullopt, now);
  return nullptr;
}

// The notification window follows the height of its toast list, within the monitor.
CommandResult resize(CommandContext& context, CommandArgs& args) {
  const double height = KV_TRY(args.required<double>("height"));
  if (context.window_label != kNotificationsWindow || !std::isfinite(height)) return nullptr;
  if (context.window == nullptr) return nullptr;
  const auto inner = context.window->inner_size();
  if (!inner) return nullptr;
  const double scale = context.window->scale_factor().value_or(1.0);
  double bound = kFallbackHeightBound;
  if (const auto monitor = context.window->current_monitor()) {
    // The monitor's height is brought to the window's logical units first: 1080 at scale 1.5 is
    // 720, less the margin 688. The lower limit keeps the bound from falling below the minimum
    // height on a tiny work area.
    bound = std::max(monitor->work_area_height / monitor->scale_factor - kHeightMargin,
                     kMinimumWindowHeight);
  }
  // With a bound of 688, a request of 900 gives 688 and one of 20 gives 60.
  const double wanted = std::min(std::max(height, kMinimumWindowHeight), bound);
  (void)context.window->set_inner_size_logical({inner->width / scale, wanted});
  return nullptr;
}

CommandResult ack_navigation(CommandContext& context, CommandArgs&) {
  const auto notifications = KV_TRY(notifications_of(context));
  if (context.window_label != kMainWindow) return nullptr;
  auto store = notifications->store.lock();
  store->navigate_to.reset();
  ++store->revision;
  return nullptr;
}

CommandResult clear_completed(CommandContext& context, CommandArgs&) {
  const auto notifications = KV_TRY(notifications_of(context));
  if (context.window_label != kMainWindow) return 0;
  auto store = notifications->store.lock();
  std::vector<Notice> removed;
  std::deque<Notice> kept;
  // is_completed is evaluated before either branch moves the record, so it still sees the full
  // notice. Both lists keep the former order.
  for (Notice& record : store->records) {
    (is_completed(record) ? removed.emplace_back(std::move(record))
                          : kept.emplace_back(std::move(record)));
  }
  store->records = std::move(kept);
  const std::size_t count = removed.size();
  // A clear that removes nothing leaves the earlier backup in place; one that removes something
  // replaces it, so only the latest such clear can be undone.
  if (count > 0) {
    store->cleared_backup = ClearedBackup{std::move(removed), notifications->clock().monotonic()};
    ++store->revision;
  }
  return count;
}

// The empty checks matter: without them two unrelated notices that both lack an operation id or a
// dedupe key would count as the same.
bool already_present(const std::deque<Notice>& records, const Notice& candidate) {
  return std::any_of(records.begin(), records.end(), [&](const Notice& record) {
    return record.id == candidate.id ||
           (!candidate.operation_id.empty() && record.operation_id == candidate.operation_id) ||
           (!candidate.dedupe_key.empty() && record.dedupe_key == candidate.dedupe_key);
  });
}

CommandResult restore_completed(CommandContext& context, CommandArgs&) {
  const auto notifications = KV_TRY(notifications_of(context));
  if (context.window_label != kMainWindow) return 0;
  auto store = notifications->store.lock();
  // The backup is taken out before the time check, so the first call uses it up even when it comes
  // too late.
  std::optional<ClearedBackup> backup = std::exchange(store->cleared_backup, std::nullopt);
  if (!backup) return 0;
  if (notifications->clock().monotonic() - backup->cleared_at > kUndoWindow) return 0;

  std::size_t restored = 0;
  for (Notice& record : backup->records) {
    // A live record wins over its backup copy, for example when the same operation has posted
    // again since the clear.
    if (already_present(store->records, record)) continue;
    store->records.push_back(std::move(record));
    ++restored;
  }
  // Restored records were appended at the end, so the sort brings back newest-first order; being
  // stable, it keeps a live record ahead of a restored one of equal time. The trim follows because
  // notices posted since the clear may push the total above the history limit.
  std::stable_sort(store->records.begin(), store->records.end(),
                   [](const Notice& a, const Notice& b) { return a.updated_at > b.updated_at; });
  trim_notice_history(*store);
  ++store->revision;
  return restored;
}

}  // namespace

void register_notification_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("notification_publish", publish);
  dispatcher.register_command("notification_snapshot", snapshot);
  dispatcher.register_command("notification_dismiss", dismiss);
  dispatcher.register_command("notification_pause", pause);
  dispatcher.register_command("notification_mark_read", mark_read);
  dispatcher.register_command("notification_resolve", resolve);
  dispatcher.register_command("notification_resize", resize);
  dispatcher.register_command("notification_ack_navigation", ack_navigation);
  dispatcher.register_command("notification_clear_completed", clear_completed);
  dispatcher.register_command("notification_restore_completed", restore_completed);
}

}  // namespace korvalen::desktop
