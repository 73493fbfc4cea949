/*
 * Answers the UI's traffic commands: recent samples, a report over a window of days, and the pause
 * and clear controls. A report sums the stored days per name under the data lock, ranks the sums
 * and is then turned into JSON. The two changing operations share one order: take persist_lock,
 * edit under the data lock, release that, and save with persist_lock still held. Registration here
 * also brings in the log settings and diagnostic commands.
 */
#include "commands/stats/stats_commands.h"

#include <algorithm>
#include <limits>

#include "app/app_state.h"
#include "commands/stats/diag_log.h"
#include "commands/stats/log_settings.h"
#include "streams/traffic_streams.h"

namespace korvalen::desktop {
namespace {

constexpr std::uint32_t kDefaultWindowDays = 7;
constexpr std::uint32_t kLongestWindowDays = 90;

// Tests against the room left instead of adding first, since unsigned addition would wrap: with b
// = 3, each a above the maximum minus 3 gives the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void accumulate(TrafficPair& total, TrafficPair pair) {
  total.up = saturating_add(total.up, pair.up);
  total.down = saturating_add(total.down, pair.down);
}

CommandValue totals_json(const std::vector<TrafficTotal>& totals) {
  CommandValue list = CommandValue::array();
  for (const TrafficTotal& total : totals) {
    CommandValue entry = CommandValue::object();
    entry["key"] = total.key;
    entry["up"] = total.up;
    entry["down"] = total.down;
    list.push_back(std::move(entry));
  }
  return list;
}

Result<std::shared_ptr<AppState>, CommandFailure> app_state_of(const CommandContext& context) {
  return require_state<AppState>(context, "AppState");
}

Result<std::shared_ptr<TrafficStatsStore>, CommandFailure> stats_of(const CommandContext& context) {
  const auto state = KV_TRY(app_state_of(context));
  // A missing statistics store is an error for the commands that use this, whereas traffic_history
  // answers missing samples with an empty list.
  if (!state->stats) {
    return unexpected(CommandFailure::text("traffic statistics are not loaded"));
  }
  return state->stats;
}

CommandResult traffic_history(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(app_state_of(context));
  CommandValue list = CommandValue::array();
  if (!state->traffic_samples) return list;
  const auto history = state->traffic_samples->history.lock();
  for (const auto& [up, down] : *history) {
    CommandValue sample = CommandValue::object();
    sample["up"] = up;
    sample["down"] = down;
    list.push_back(std::move(sample));
  }
  return list;
}

CommandResult traffic_stats(CommandContext& context, CommandArgs& args) {
  const auto days = KV_TRY(args.optional<std::uint32_t>("days"));
  const auto stats = KV_TRY(stats_of(context));
  return traffic_stats_report_json(traffic_stats_report(*stats, days));
}

CommandResult traffic_stats_control(CommandContext& context, CommandArgs&) {
  const auto stats = KV_TRY(stats_of(context));
  // The lock is released at the end of this statement, before the warning is looked up, so the two
  // answers are separate readings.
  const bool paused = stats->data.lock()->paused;
  const std::optional<std::string> warning = current_stats_warning(*stats);
  CommandValue answer = CommandValue::object();
  answer["paused"] = paused;
  answer["warning"] = warning ? CommandValue(*warning) : CommandValue(nullptr);
  return answer;
}

CommandResult to_command_result(Result<void, std::string> done) {
  if (!done) return unexpected(CommandFailure::text(std::move(done).error()));
  return nullptr;
}

CommandResult traffic_stats_set_paused(CommandContext& context, CommandArgs& args) {
  const bool paused = KV_TRY(args.required<bool>("paused"));
  const auto stats = KV_TRY(stats_of(context));
  return to_command_result(set_traffic_stats_paused(*stats, paused));
}

CommandResult traffic_stats_clear(CommandContext& context, CommandArgs&) {
  const auto stats = KV_TRY(stats_of(context));
  return to_command_result(clear_traffic_stats(*stats));
}

}  // namespace

// Ranks by up plus down, largest first, and keeps at most kTopEntries; only that leading part is
// put in order.
std::vector<TrafficTotal> top_traffic_entries(const TrafficNameMap& accumulated) {
  std::vector<TrafficTotal> totals;
  totals.reserve(accumulated.size());
  for (const auto& [name, pair] : accumulated) totals.push_back({name, pair.up, pair.down});
  const auto ranks_before = [](const TrafficTotal& a, const TrafficTotal& b) {
    // The sums are compared without forming them: two large counters must not wrap.
    const bool a_carry = a.up > std::numeric_limits<std::uint64_t>::max() - a.down;
    const bool b_carry = b.up > std::numeric_limits<std::uint64_t>::max() - b.down;
    if (a_carry != b_carry) return a_carry;
    const std::uint64_t sum_a = a.up + a.down;  // modulo 2^64 when both carry: still ordered
    const std::uint64_t sum_b = b.up + b.down;
    if (sum_a != sum_b) return sum_a > sum_b;
    // Equal sums are ordered by name; without this, the choice of which of them survives the cut
    // would be unspecified.
    return a.key < b.key;
  };
  // Bounded by the size, so that the iterator given to partial_sort stays inside a short list.
  const std::size_t kept = std::min(kTopEntries, totals.size());
  std::partial_sort(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(kept),
                    totals.end(), ranks_before);
  totals.resize(kept);
  return totals;
}

TrafficStatsReport traffic_stats_report(TrafficStatsStore& store,
                                        std::optional<std::uint32_t> days) {
  const std::uint32_t wanted = days.value_or(kDefaultWindowDays);
  // The window includes today, hence the minus 1: no argument gives 7 days and back = 6, and 365
  // is cut to 90 with back = 89. Zero is handled apart because 0 - 1 would wrap; it means today
  // alone, as 1 does.
  const std::uint32_t back = wanted == 0 ? 0 : std::min(wanted, kLongestWindowDays) - 1;
  const std::string today = local_day_key(store.clock);
  // If no start day can be computed, the window shrinks to today.
  const std::string start = day_key_minus(today, static_cast<int>(back)).value_or(today);

  TrafficNameMap domains;
  TrafficNameMap nodes;
  TrafficStatsReport report;
  const auto data = store.data.lock();
  // Day keys are compared in their stored order, which therefore has to be date order. Days
  // without data get no entry in the daily list, and days after today, such as after the clock was
  // set back, are left out.
  for (auto day = data->days.lower_bound(start); day != data->days.end() && day->first <= today;
       ++day) {
    TrafficTotal total{day->first, 0, 0};
    // The day's total comes from the domain entries alone; the node entries feed only the node
    // ranking below.
    for (const auto& [name, pair] : day->second.domains) {
      accumulate(domains[name], pair);
      TrafficPair day_total{total.up, total.down};
      accumulate(day_total, pair);
      total.up = day_total.up;
      total.down = day_total.down;
    }
    for (const auto& [name, pair] : day->second.nodes) accumulate(nodes[name], pair);
    report.daily.push_back(std::move(total));
  }
  // Ranking has to wait for the whole window: a name that is small on each day can still lead in
  // the sum.
  report.domains = top_traffic_entries(domains);
  report.nodes = top_traffic_entries(nodes);
  return report;
}

CommandValue traffic_stats_report_json(const TrafficStatsReport& report) {
  CommandValue answer = CommandValue::object();
  answer["domains"] = totals_json(report.domains);
  answer["nodes"] = totals_json(report.nodes);
  answer["daily"] = totals_json(report.daily);
  return answer;
}

Result<void, std::string> set_traffic_stats_paused(TrafficStatsStore& store, bool paused) {
  // Pausing and resuming are refused while a warning stands; a successful clear_traffic_stats
  // resets it.
  if (auto warning = current_stats_warning(store)) return unexpected(std::move(*warning));
  // Taken before the data lock here and in clear_traffic_stats; taking the two in opposite orders
  // could deadlock.
  const std::lock_guard persist(store.persist_lock);
  {
    auto data = store.data.lock();
    // Only a real change moves the epoch and revision and asks for a new baseline; repeating the
    // current value still marks the data dirty and saves.
    if (data->paused != paused) {
      data->paused = paused;
      data->rebaseline = true;
      ++data->epoch;
      ++data->revision;
    }
    data->dirty = true;
  }
  return persist_traffic_stats(store, true, local_day_key(store.clock));
}

// Unlike pausing, this does not look at the warning first, so it also works while one stands. The
// paused flag is left as it is.
Result<void, std::string> clear_traffic_stats(TrafficStatsStore& store) {
  const std::lock_guard persist(store.persist_lock);
  {
    auto data = store.data.lock();
    data->days.clear();
    data->basis.clear();
    data->rebaseline = true;
    data->dirty = true;
    ++data->epoch;
    ++data->revision;
  }
  KV_TRY_VOID(persist_traffic_stats(store, true, local_day_key(store.clock)));
  // Reached only when the save succeeded; after a failed one the warning stays.
  store.warning.lock()->reset();
  return {};
}

void register_stats_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("traffic_history", traffic_history);
  dispatcher.register_command("traffic_stats", traffic_stats);
  dispatcher.register_command("traffic_stats_control", traffic_stats_control);
  dispatcher.register_command("traffic_stats_set_paused", traffic_stats_set_paused);
  dispatcher.register_command("traffic_stats_clear", traffic_stats_clear);
  register_log_settings_commands(dispatcher);
  register_diag_log_commands(dispatcher);
}

}  // namespace korvalen::desktop
