/*
 * An update copies the rule set, downloads its list, and compares that list with the copy to
 * choose between recording an outcome and running a configuration change. The copy, passed along
 * as expected, is compared with the store again before either path writes, which is how an edit
 * made during the download is noticed. A failed download or change is recorded as the rule set's
 * last error, unless the error is the staleness text. Both successful paths meet in the same
 * clean-up and event.
 */
#include "updates/rule_set_update.h"

#include <utility>

#include "app/script_worker_path.h"
#include "app/verified_save.h"
#include "korvalen/render/render_config.h"
#include "korvalen/rules/rule_set_source.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/time/clock.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"
#include "transaction/config_change.h"
#include "updates/auto_update_marks.h"

namespace korvalen::desktop {
namespace {

constexpr text::Bilingual kStaleText{"Rule set changed; stale request ignored; please retry",
                                     "规则集已变化，已忽略旧请求；请重试"};

// The first match wins. The pointer leads into the vector, so it must not be kept once elements
// are added or removed.
store::RuleSet* find_in(std::vector<store::RuleSet>& rule_sets, std::string_view id) {
  for (store::RuleSet& rule_set : rule_sets) {
    if (rule_set.id == id) return &rule_set;
  }
  return nullptr;
}

// Records a failure with text `text`; the event goes out only when the record was saved.
Result<void, std::string> fail_recorded(App& app, AppState& state, const store::RuleSet& expected,
                                        std::string text) {
  // The text is copied because it is still needed as the answer. If the record is refused, that
  // error is returned in place of the original one.
  auto recorded = record_rule_set_outcome(state, expected, text, false, now_unix_secs());
  if (!recorded) return unexpected(std::move(recorded).error());
  emit_rulesets_updated(app);
  return unexpected(std::move(text));
}

}  // namespace

RuleSetDownload default_rule_set_download() {
  return [](std::string_view url, store::RuleSetBehavior behavior) {
    return rules::download_rule_set(url, behavior);
  };
}

std::string rule_set_stale_text() { return text::pick(kStaleText); }

// Both languages are tested because the text may have been made before the message language was
// switched.
bool is_rule_set_stale_text(std::string_view text) {
  return text == kStaleText.english || text == kStaleText.chinese;
}

Result<store::RuleSet, std::string> find_rule_set(AppState& state, std::string_view id) {
  auto live = state.store.lock();
  // Returns a copy, since a pointer into the store would outlast the lock, which ends with this
  // function.
  if (store::RuleSet* found = find_in(live->handle.store.rule_sets, id)) return *found;
  return unexpected(text::pick({"Rule set does not exist", "规则集不存在"}));
}

Result<void, std::string> ensure_rule_set_unchanged(const std::vector<store::RuleSet>& rule_sets,
                                                    const store::RuleSet& expected) {
  for (const store::RuleSet& rule_set : rule_sets) {
    if (rule_set.id != expected.id) continue;
    if (rule_set == expected) return {};
    // Later entries with the same id are ignored, as in find_in, so the entry compared is also the
    // one written.
    break;
  }
  return unexpected(rule_set_stale_text());
}

Result<void, std::string> apply_rule_set_payload(const RuleSetPayloadContext& context,
                                                 store::StoreSchema& store) {
  // Has to come before the edits, which themselves make the entry differ from the expected copy.
  KV_TRY_VOID(ensure_rule_set_unchanged(store.rule_sets, context.expected));
  store::RuleSet* rule_set = find_in(store.rule_sets, context.expected.id);
  if (rule_set == nullptr) return unexpected(rule_set_stale_text());
  // Copied rather than moved, because the same context serves both the change and the commit.
  rule_set->payload = context.payload;
  rule_set->updated_at = context.now;
  rule_set->last_error.reset();
  // Without an active profile there is nothing to render and context.state is not read; with one,
  // it must not be null.
  if (!store.active_profile) return {};
  const bool with_overrides = !context.state->safe_mode.load();
  auto rendered = render::render_config(store, with_overrides, script_worker_executable());
  if (!rendered) return unexpected(render::render_error_message(rendered.error()));
  return {};
}

Result<void, std::string> record_rule_set_outcome(AppState& state, const store::RuleSet& expected,
                                                  std::optional<std::string> last_error,
                                                  bool downloaded, std::uint64_t now) {
  // Taken before the exit state is read and held until the save returns, so the test and the write
  // fall under one hold.
  const auto exit_guard = state.exit_lock.lock();
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  // The comparison is handed to the save to run on the live store, since a test made earlier could
  // be out of date by the time of the write. No value means no objection.
  const UnderLockTest still_expected =
      [&expected](const store::StoreSchema& live,
                  bool) -> std::optional<Result<void, std::string>> {
    auto unchanged = ensure_rule_set_unchanged(live.rule_sets, expected);
    if (!unchanged) return Result<void, std::string>(unexpected(std::move(unchanged).error()));
    return std::nullopt;
  };
  return save_store_verified(
      state, still_expected,
      [&](store::StoreSchema& candidate) -> Result<void, std::string> {
        store::RuleSet* rule_set = find_in(candidate.rule_sets, expected.id);
        if (rule_set == nullptr) return unexpected(rule_set_stale_text());
        rule_set->last_error = std::move(last_error);
        // A failed download keeps the old time, so updated_at tells when a list was last fetched,
        // not last tried.
        if (downloaded) rule_set->updated_at = now;
        return {};
      },
      store::SnapshotPolicy::Skip);
}

void emit_rulesets_updated(App& app) { emit_to_all_windows(app, "rulesets://updated", "null"); }

Result<void, std::string> update_rule_set_and_apply(App& app, AppState& state,
                                                    std::string_view id,
                                                    const RuleSetDownload& download) {
  const store::RuleSet expected = KV_TRY(find_rule_set(state, id));
  auto downloaded = download(expected.url, expected.behavior);
  if (!downloaded) return fail_recorded(app, state, expected, std::move(downloaded).error());
  const std::uint64_t now = now_unix_secs();
  // Lists equal in content and order need no configuration change. Recording no error still clears
  // an earlier failure and moves the update time.
  if (*downloaded == expected.payload) {
    KV_TRY_VOID(record_rule_set_outcome(state, expected, std::nullopt, true, now));
  } else {
    const RuleSetPayloadContext context{expected, std::move(downloaded).value(), now, &state};
    // The lambda holds context by reference and is passed for both steps, so context must live
    // until run_config_change returns.
    const ConfigMutation apply = [&context](store::StoreSchema& store) {
      return apply_rule_set_payload(context, store);
    };
    auto changed = run_config_change(app, state, ConfigChange{apply, apply});
    if (!changed) {
      // Nothing is recorded here: the stored entry is no longer the one this update began with,
      // and a record would be held to the same comparison.
      if (is_rule_set_stale_text(changed.error())) return changed;
      return fail_recorded(app, state, expected, std::move(changed).error());
    }
  }
  // Reached only after success, whether or not the list changed. One key addresses both the mark
  // and the notices, so a failed update leaves both in place.
  const std::string key = rule_set_mark_key(expected.id);
  clear_auto_update_mark(key);
  resolve_notices_by_key(app, key);
  emit_rulesets_updated(app);
  return {};
}

}  // namespace korvalen::desktop
