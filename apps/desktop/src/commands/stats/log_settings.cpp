/*
 * Reads and changes the log settings, and deletes dated log files that have passed their
 * retention. Changes go through a verified save of the store; the running streams then get a copy
 * of the saving flag, and a new retention is applied to the files at once. A detached thread
 * repeats the deletion, holding the application only while a pass runs. Expiry is decided from the
 * date in the file name, turned into a day number and compared with today's UTC day; file times
 * play no part.
 */
#include "commands/stats/log_settings.h"

#include <charconv>
#include <limits>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "app/verified_save.h"
#include "korvalen/platform/desktop_open.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/utf8.h"
#include "streams/log_stream.h"
#include "streams/stream_restart.h"

namespace korvalen::desktop {
namespace {

// Limits what the command accepts; the retention pass uses the stored number even when it is not
// in this list.
constexpr std::uint32_t kAllowedRetention[] = {1, 3, 5, 7, 15, 30};

// One field: an optional "+", then one or more digits that fit T.
template <typename T>
std::optional<T> parse_field(std::string_view field) {
  // std::from_chars does not accept a leading "+", so it is removed here. "+07" gives 7, while "+"
  // alone and "++7" give none.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  // Needed for signed types, where std::from_chars would accept a minus sign.
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Counts days in years that start in March, which puts the leap day last. For 2024-03-07 the
// shifted month is 0, the era 5, the year of the era 24 and the day of the year 6; the day of the
// era is 8760 + 6 - 0 + 6 = 8772, and 730485 + 8772 - 719468 = 19789. 1970-01-01 gives 0.
std::int64_t civil_day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Months out of range roll over through the same arithmetic (13 is next January).
  const std::int64_t shifted_year = month >= 3 ? year : year - 1;
  const std::int64_t shifted_month = month >= 3 ? month - 3 : month + 9;
  // Division truncates toward zero, so negative years are moved down first: January of year 0 has
  // the shifted year -1 and belongs to era -1, not 0.
  const std::int64_t era = (shifted_year >= 0 ? shifted_year : shifted_year - 399) / 400;
  const std::int64_t year_of_era = shifted_year - era * 400;
  // The fraction gives the days before the month, counted from March: 0 for March, 155 / 5 = 31
  // for April, 308 / 5 = 61 for May.
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::int64_t today_day_number(const Clock& clock) {
  const auto seconds = static_cast<std::int64_t>(clock.unix_millis() / 1000);
  const UtcDateAndTime now = utc_date_and_time_at(seconds);
  return civil_day_number(now.year, now.month, now.day);
}

Result<std::shared_ptr<AppState>, CommandFailure> app_state_of(const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

CommandResult logs_settings(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  const auto store = state->store.lock();
  CommandValue answer = CommandValue::object();
  answer["save_enabled"] = store->handle.store.logs.save_enabled;
  answer["retention_days"] = store->handle.store.logs.retention_days;
  return answer;
}

CommandResult set_logs_save(CommandContext& context, CommandArgs& args) {
  const bool enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(app_state_of(context));
  auto saved = save_store_verified(*state, {}, [enabled](store::StoreSchema& store) {
    store.logs.save_enabled = enabled;
    return Result<void, std::string>();
  });
  // The streams save logs by the stored setting, which a failed save may have reloaded from the
  // file. The copy is written under the configuration mutex, so that of two racing calls the
  // later writer copies the later store.
  if (state->streams) {
    const auto live = state->store.lock();
    state->streams->log_saving.store(live->handle.store.logs.save_enabled);
  }
  start_log_streams(context.app);
  // The save's error is returned only here, so that the flag is copied and the streams are started
  // after a failed save too.
  if (!saved) return unexpected(CommandFailure::text(std::move(saved).error()));
  return nullptr;
}

CommandResult set_logs_retention(CommandContext& context, CommandArgs& args) {
  const auto days = KV_TRY(args.required<std::uint32_t>("days"));
  if (std::find(std::begin(kAllowedRetention), std::end(kAllowedRetention), days) ==
      std::end(kAllowedRetention)) {
    return unexpected(CommandFailure::text("invalid retention days: " + std::to_string(days)));
  }
  const auto state = KV_TRY(app_state_of(context));
  auto saved = save_store_verified(*state, {}, [days](store::StoreSchema& store) {
    store.logs.retention_days = days;
    return Result<void, std::string>();
  });
  if (!saved) return unexpected(CommandFailure::text(std::move(saved).error()));
  // Reached only after a successful save, so no file is deleted for a retention that was not
  // stored. The accepted values start at 1, so today's file stays.
  prune_log_files(state->data_dir / "logs", days);
  return nullptr;
}

CommandResult open_logs_dir(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  const std::filesystem::path folder = state->data_dir / "logs";
  (void)platform::ensure_dir(folder);
  auto started = platform::start_desktop_opener(folder.string());
  if (!started) return unexpected(CommandFailure::text(std::move(started).error()));
  return nullptr;
}

void run_retention_thread(std::weak_ptr<App> weak_app) {
  while (true) {
    bool ran = false;
    {
      // The strong reference ends with this block, before the sleep; held across it, it would keep
      // the application alive for hours. The thread notices that the application is gone when it
      // next wakes.
      const auto app = weak_app.lock();
      if (!app) return;
      ran = run_log_retention_pass(*app);
    }
    // Without the application state nothing was pruned, so the next try comes after the short wait
    // instead of the full period.
    if (ran) {
      std::this_thread::sleep_for(kLogRetentionPeriod);
    } else {
      std::this_thread::sleep_for(kLogRetentionWaitForState);
    }
  }
}

}  // namespace

// Requires the ".log" ending and exactly two dashes. "2024-3-7.log" gives the same day as
// "2024-03-07.log", while "app-2024-03-07.log" has three dashes and gives none.
std::optional<std::int64_t> dated_log_day(std::string_view name) {
  if (!text::is_valid_utf8(name)) return std::nullopt;
  constexpr std::string_view kSuffix = ".log";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto first = name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = name.find('-', first + 1);
  if (second == std::string_view::npos || name.find('-', second + 1) != std::string_view::npos)
    return std::nullopt;
  const auto year = parse_field<std::int32_t>(name.substr(0, first));
  const auto month = parse_field<std::uint32_t>(name.substr(first + 1, second - first - 1));
  const auto day = parse_field<std::uint32_t>(name.substr(second + 1));
  if (!year || !month || !day) return std::nullopt;
  return civil_day_number(*year, *month, *day);
}

void prune_log_files(const std::filesystem::path& dir, std::uint32_t retention_days,
                     const Clock& clock) {
  // Read once, so that midnight passing during the loop does not change the limit.
  const std::int64_t today = today_day_number(clock);
  auto entries = platform::list_directory(dir);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    const auto day = dated_log_day(entry.name);
    // With today at 19789 and 7 days to keep, day 19783 gives 19790 and stays, while day 19782
    // gives 19789 and is deleted: today and the six days before it remain. Files dated in the
    // future stay, as do names without a date.
    if (!day || *day + static_cast<std::int64_t>(retention_days) > today) continue;
    // remove_file never removes a directory that carries such a name.
    (void)platform::remove_file(dir / entry.name);
  }
}

bool run_log_retention_pass(App& app, const Clock& clock) {
  const auto state = app.state<AppState>();
  if (!state) return false;
  // The lock lasts for this statement only, so the store is not held while files are deleted.
  std::uint32_t retention = state->store.lock()->handle.store.logs.retention_days;
  // A store file may bring 0, which would delete today's file while it is being written.
  retention = std::max<std::uint32_t>(retention, 1);
  prune_log_files(state->data_dir / "logs", retention, clock);
  return true;
}

void start_log_retention(App& app) {
  // The thread is detached and may outlive the application, so it gets a weak reference. The App
  // must be owned by a shared_ptr; otherwise the reference is empty and the thread ends at its
  // first check.
  spawn_thread("log-retention", [weak = std::weak_ptr<App>(app.weak_from_this())] {
    run_retention_thread(weak);
  }).detach();
}

void register_log_settings_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("logs_settings", logs_settings);
  dispatcher.register_command("set_logs_save", set_logs_save);
  dispatcher.register_command("set_logs_retention", set_logs_retention);
  dispatcher.register_command("open_logs_dir", open_logs_dir);
}

}  // namespace korvalen::desktop
