/*
 * Downloads one stored rule set again and records the outcome. The set is copied under the store
 * lock, the download runs without it, and each write first checks that the stored set still equals
 * the copy. Equal entries only renew the time, while different ones go through a configuration
 * change. A failed download or change is saved as the set's last error, unless the set itself has
 * changed. The lookup and the comparison also serve the saving of edited sets.
 */
#include "commands/rules/rule_set_update_api.h"

#include <algorithm>

#include "app/verified_save.h"
#include "commands/rules/rules_commands.h"
#include "korvalen/rules/rule_set_source.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/time/clock.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kNoSuchSet{"Rule set does not exist", "规则集不存在"};
constexpr text::Bilingual kSetChanged{"Rule set changed; stale request ignored; please retry",
                                      "规则集已变化，已忽略旧请求；请重试"};

// Compares with both languages, since the error arrives as plain text in whichever one was picked.
bool is_stale_text(const std::string& text) {
  return text == kSetChanged.english || text == kSetChanged.chinese;
}

struct RuleSetStatus {
  std::uint64_t updated_at = 0;                     // kept when zero
  std::optional<std::string> last_error;
};

// Writes a status into the stored set read as `expected`, under the exit mutex, with the
// verified save.
Result<void, std::string> save_status(AppState& state, const store::RuleSet& expected,
                                      const RuleSetStatus& status) {
  const auto exit_guard = state.exit_lock.lock();
  // Read with the exit lock held, which lasts until the save returns; in a state other than Idle
  // nothing is written.
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  return save_store_verified(
      state, [](const store::StoreSchema&, bool) { return std::nullopt; },
      [&](store::StoreSchema& store) -> Result<void, std::string> {
        KV_TRY_VOID(ensure_rule_set_unchanged(store.rule_sets, expected));
        auto set = std::find_if(store.rule_sets.begin(), store.rule_sets.end(),
                                [&expected](const auto& s) { return s.id == expected.id; });
        // The error is replaced on every call but the time only when given: {0, error} keeps the
        // time of the last good update, {now, nullopt} renews it and clears the error.
        if (status.updated_at != 0) set->updated_at = status.updated_at;
        set->last_error = status.last_error;
        return {};
      });
}

}  // namespace

Result<store::RuleSet, std::string> find_rule_set(AppState& state, std::string_view id) {
  const auto live = state.store.lock();
  const auto& sets = live->handle.store.rule_sets;
  const auto found = std::find_if(sets.begin(), sets.end(), [&id](const auto& s) { return s.id == id; });
  if (found == sets.end()) return unexpected(text::pick(kNoSuchSet));
  // Copied while the lock is still held, so the caller can use the set after its release.
  return *found;
}

Result<void, std::string> ensure_rule_set_unchanged(const std::vector<store::RuleSet>& sets,
                                                    const store::RuleSet& expected) {
  const auto found = std::find_if(sets.begin(), sets.end(),
                                  [&expected](const auto& s) { return s.id == expected.id; });
  if (found == sets.end() || !(*found == expected)) return unexpected(text::pick(kSetChanged));
  return {};
}

void clear_auto_update_mark(std::string_view) {}

void emit_rulesets_updated(App& app) { emit_to_all_windows(app, "rulesets://updated", "null"); }

Result<void, std::string> update_rule_set_and_apply(App& app, AppState& state,
                                                    std::string_view id) {
  const store::RuleSet existing = KV_TRY(find_rule_set(state, id));
  auto entries = rules::download_rule_set(existing.url, existing.behavior);
  if (!entries) {
    // If this save fails, its error is returned in place of the download's and no event is sent.
    KV_TRY_VOID(save_status(state, existing, {0, entries.error()}));
    emit_rulesets_updated(app);
    return unexpected(entries.error());
  }
  const std::uint64_t now = now_unix_secs();
  if (*entries == existing.payload) {
    KV_TRY_VOID(save_status(state, existing, {now, std::nullopt}));
  } else {
    const ConfigMutation apply = [&](store::StoreSchema& store) -> Result<void, std::string> {
      KV_TRY_VOID(ensure_rule_set_unchanged(store.rule_sets, existing));
      // The check above proved that the set is there, so the result is used without comparing it
      // to the end.
      auto set = std::find_if(store.rule_sets.begin(), store.rule_sets.end(),
                              [&id](const auto& s) { return s.id == id; });
      set->payload = *entries;
      set->updated_at = now;
      set->last_error.reset();
      // New entries that break the render fail the change, and the error is then kept on the set.
      if (store.active_profile) KV_TRY_VOID(render_store_text(store, !state.safe_mode.load()));
      return {};
    };
    if (auto changed = run_config_change(app, state, {apply, apply}); !changed) {
      // The failure belongs to a copy that is out of date, so it is not written to the set now
      // stored; save_status would refuse it by the same comparison.
      if (is_stale_text(changed.error())) return changed;
      KV_TRY_VOID(save_status(state, existing, {0, changed.error()}));
      emit_rulesets_updated(app);
      return changed;
    }
  }
  const std::string key = "ruleset:" + std::string(id);
  clear_auto_update_mark(key);
  resolve_notices_by_key(app, key);
  emit_rulesets_updated(app);
  return {};
}

}  // namespace korvalen::desktop
