/*
 * Waits, then runs passes one after another on a detached thread, each updating what has fallen
 * due. A pass scans the store under its mutex, copies out what is due, releases the mutex and only
 * then calls the update functions in the dependencies. The outcome of an update decides what
 * follows: success clears the item's failure mark and resolves its notice, failure records a mark
 * and posts a notice under the same key, and a clash with a concurrent edit does neither. The
 * marks feed back into the due tests of the next pass, where they take precedence over the normal
 * interval.
 */
#include "updates/update_scheduler.h"

#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/panic_log.h"
#include "korvalen/json/json_text.h"
#include "korvalen/time/clock.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"
#include "updates/profile_update.h"
#include "updates/rule_set_update.h"

namespace korvalen::desktop {
namespace {

// Stops at the largest value instead of wrapping. A wrapped sum would be a small number, and an
// item with a huge stored time or interval would then be due in every pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Failure and success must build the same key, or a success could not resolve the notice an
// earlier failure left.
std::string profile_notice_key(std::string_view id) {
  return "profile-auto-update-" + std::string(id);
}

void post_failure_notice(App& app, std::string code, std::string key, std::string details) {
  Notice notice = make_notice(NoticeKind::Warning, std::move(code), std::move(key));
  notice.details = std::move(details);
  notice.actions = {NoticeAction::Profiles};
  push_notice(app, std::move(notice));
}

// The rule set unchanged since `before` in every field but its last error.
bool same_but_error(const store::RuleSet& now, const store::RuleSet& before) {
  // Comparing whole records after evening out last_error makes a difference in that field alone no
  // edit, while any other field the equality covers counts as one.
  store::RuleSet compared = now;
  compared.last_error = before.last_error;
  return compared == before;
}

void update_profiles(App& app, AppState& state, const UpdateSchedulerDeps& deps,
                     const AutoUpdateMarks& marks, std::uint64_t now) {
  std::vector<std::string> due;
  {
    // Only ids are copied out, because the profile list may change as soon as the lock is
    // released.
    const auto live = state.store.lock();
    for (const store::Profile& profile : live->handle.store.profiles) {
      if (profile_update_due(profile, marks, now)) due.push_back(profile.id);
    }
  }
  for (const std::string& id : due) {
    auto updated = deps.update_profile(id);
    // No mark, notice or event follows here, so the profile stays subject to the ordinary due test
    // in the next pass.
    if (!updated && updated.error() == kProfileChangedDuringUpdate) continue;
    const std::string key = profile_notice_key(id);
    if (updated) {
      clear_auto_update_mark(id);
      resolve_notices_by_key(app, key);
    } else {
      // The clock is read again: earlier downloads of this pass may have taken minutes, and a
      // retry time counted from `now` would come too early.
      record_auto_update_failure(id, deps.now_secs());
      post_failure_notice(app, "profile.updateFailed", key, std::move(updated).error());
    }
    // Pages are told after a failure as well as after a success.
    emit_to_all_windows(app, "profile://updated", json::dump_text(nlohmann::json(id)));
  }
}

void update_one_rule_set(App& app, AppState& state, const UpdateSchedulerDeps& deps,
                         const AutoUpdateMarks& marks, std::uint64_t now) {
  std::optional<store::RuleSet> due;
  {
    const auto live = state.store.lock();
    for (const store::RuleSet& rule_set : live->handle.store.rule_sets) {
      if (!rule_set_update_due(rule_set, marks, now)) continue;
      due = rule_set;
      // Store order decides. A rule set that fails gets a mark, and its later retry time lets the
      // next pass reach the ones behind it. Three due rule sets therefore need three passes.
      break;
    }
  }
  if (!due) return;
  const std::string key = rule_set_mark_key(due->id);
  auto updated = deps.update_rule_set(due->id);
  if (updated) {
    clear_auto_update_mark(key);
    resolve_notices_by_key(app, key);
    return;
  }
  // A stale result leaves no mark and no notice, so the rule set is tested again in the next pass.
  if (is_rule_set_stale_text(updated.error())) return;
  // A failure caused by a concurrent edit or removal is no failure of the rule set.
  const auto exit_guard = state.exit_lock.lock();
  std::optional<store::RuleSet> current;
  {
    const auto live = state.store.lock();
    for (const store::RuleSet& rule_set : live->handle.store.rule_sets) {
      if (rule_set.id != due->id) continue;
      current = rule_set;
      break;
    }
  }
  // A missing record means the rule set was removed during the update, a differing one that it was
  // edited.
  if (!current || !same_but_error(*current, *due)) return;
  record_auto_update_failure(key, deps.now_secs());
  post_failure_notice(app, "ruleset.updateFailed", key, std::move(updated).error());
}

}  // namespace

UpdateSchedulerDeps default_update_scheduler_deps(App& app, AppState& state) {
  UpdateSchedulerDeps deps;
  deps.now_secs = [] { return now_unix_secs(); };
  // Both update functions hold references to the application and its state, so the dependencies
  // must not outlive either. The scheduler builds a new set for every pass while it holds the
  // state.
  deps.update_profile = [&app, &state](std::string_view id) {
    return update_profile_and_apply(app, state, id);
  };
  deps.update_rule_set = [&app, &state](std::string_view id) {
    return update_rule_set_and_apply(app, state, id);
  };
  return deps;
}

bool profile_update_due(const store::Profile& profile, const AutoUpdateMarks& marks,
                        std::uint64_t now) {
  if (profile.kind != store::ProfileKind::Remote) return false;
  // The mark is looked up before the interval, so a marked profile is retried even when its
  // interval is 0, which otherwise turns automatic updates off.
  if (const auto mark = marks.find(profile.id); mark != marks.end()) {
    return now >= mark->second.retry_at;
  }
  if (profile.update_interval_min == 0) return false;
  if (!profile.last_updated) return true;
  // An interval of 30 minutes and a last update at 1,000,000 make the profile due from 1,001,800
  // on.
  return now >= saturating_add(*profile.last_updated,
                               std::uint64_t{profile.update_interval_min} * 60);
}

bool rule_set_update_due(const store::RuleSet& rule_set, const AutoUpdateMarks& marks,
                         std::uint64_t now) {
  if (!rule_set.enabled) return false;
  if (const auto mark = marks.find(rule_set_mark_key(rule_set.id)); mark != marks.end()) {
    return now >= mark->second.retry_at;
  }
  // Shorter intervals are raised to the minimum: 60 becomes 300, so a rule set updated at 1,000 is
  // due from 1,300 on.
  const std::uint64_t interval = std::max(rule_set.interval_secs, kShortestRuleSetIntervalSecs);
  return now >= saturating_add(rule_set.updated_at, interval);
}

void run_update_pass(App& app, AppState& state, const UpdateSchedulerDeps& deps) {
  const std::uint64_t now = deps.now_secs();
  const AutoUpdateMarks marks = copy_auto_update_marks();
  update_profiles(app, state, deps, marks, now);
  update_one_rule_set(app, state, deps, marks, now);
}

void start_update_scheduler(App& app) {
  try {
    spawn_thread("update-scheduler", [app = app.handle()] {
      for (;;) {
        std::this_thread::sleep_for(kUpdateSchedulerPeriod);
        // The state is looked up in every round; until it is registered, the round does nothing
        // and the thread sleeps again.
        const auto state = app->state<AppState>();
        if (!state) continue;
        try {
          run_update_pass(*app, *state, default_update_scheduler_deps(*app, *state));
        } catch (...) {
          // A panic in one pass is logged; the scheduler keeps its schedule.
          log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
        }
      }
    }).detach();
  } catch (const std::system_error& error) {
    panic(std::string("failed to spawn thread: ") + error.what());
  }
}

}  // namespace korvalen::desktop
