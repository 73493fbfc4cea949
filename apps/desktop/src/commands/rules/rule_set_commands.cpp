// rule_sets_get, rule_set_save, rule_set_update and rule_set_change.

#include "commands/rules/rule_set_commands.h"

#include <algorithm>
#include <utility>

#include "app/panic_log.h"
#include "app/uuid.h"
#include "commands/rules/rules_commands.h"
#include "korvalen/json/record_reader.h"
#include "korvalen/render/render_config.h"
#include "korvalen/render/target_names.h"
#include "korvalen/rules/rule_set_source.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "korvalen/time/clock.h"
#include "korvalen/yaml/yaml.h"
#include "notifications/notice_store.h"
#include "transaction/config_change.h"
#include "updates/auto_update_marks.h"
#include "updates/rule_set_update.h"

namespace korvalen::desktop {
namespace {

using text::Bilingual;

constexpr Bilingual kInvalidTarget{"Policy target is invalid; select another",
                                   "策略目标已失效，请重新选择"};
constexpr Bilingual kTaskEnded{"Rule-set task terminated unexpectedly", "规则集任务异常结束"};
// The limits in these texts (80, 300, 604800 and 32) are written out by hand, while the constants
// in the header are what the checks use; change both together.
constexpr Bilingual kInvalidName{"Rule-set name must be 1–80 characters", "规则集名称需为 1–80 个字符"};
constexpr Bilingual kInvalidInterval{"Update interval must be 300–604800 seconds",
                                     "更新周期需为 300–604800 秒"};
constexpr Bilingual kDuplicateUrl{"This rule-set URL has already been added", "该规则集 URL 已添加"};
constexpr Bilingual kTooManySets{"At most 32 rule sets are supported", "最多支持 32 个规则集"};
constexpr Bilingual kUnknownAction{"Unknown rule-set action", "未知规则集操作"};
constexpr Bilingual kNoSuchSet{"Rule set does not exist", "规则集不存在"};

// The rule set the UI sends to add or edit.
struct Draft {
  // Absent for a new set. An empty string is not treated as absent: prepare_record looks it up
  // like another id.
  std::optional<std::string> id;
  std::string name;
  std::string url;
  store::RuleSetBehavior behavior = store::RuleSetBehavior::Domain;
  std::string target;
  std::uint32_t interval_secs = 0;
};

// The position of an entry is the field number that read_draft switches on, so the two must keep
// the same order. Only id, the one optional member of Draft, carries false.
constexpr json::FieldSpec kDraftFields[] = {{"id", false},       {"name", true},
                                            {"url", true},       {"behavior", true},
                                            {"target", true},    {"interval_secs", true}};
constexpr json::StructShape kDraftShape{"Draft", kDraftFields};

// Fills the draft field by field: number 0 is id, 3 is behavior, and 5, interval_secs, is taken by
// the default branch. A field added to the table needs its own case, or it would be read into
// interval_secs.
Result<void, json::JsonError> read_draft(json::Value& value, Draft& draft) {
  return json::read_struct(value, kDraftShape, json::Source::Argument,
                           [&draft](std::size_t field, json::Value& v) -> Result<void, json::JsonError> {
                             switch (field) {
                               case 0: return json::read_into(v, draft.id);
                               case 1: return json::read_into(v, draft.name);
                               case 2: return json::read_into(v, draft.url);
                               case 3: {
                                 draft.behavior = KV_TRY(store::deserialize_rule_set_behavior(v));
                                 return {};
                               }
                               case 4: return json::read_into(v, draft.target);
                               default: return json::read_into(v, draft.interval_secs);
                             }
                           });
}

// Counts code points in UTF-8 by skipping continuation bytes, those of the form 10xxxxxx. "规则"
// takes six bytes, E8 A7 84 E5 88 99, of which only E8 and E5 are counted, giving 2; the name
// limit thus treats Chinese and Latin letters alike.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Runs a body whose abnormal end must answer with the rule-set text rather than the shell's.
CommandResult guarded_task(const std::function<CommandResult()>& body) {
  try {
    return body();
  } catch (...) {
    // The description of the exception goes to the log and the reply carries only the fixed text.
    // Errors that the body returns as values do not come through here.
    log_panic(describe_panic(std::current_exception(), SourceLocation::current()));
    return unexpected(CommandFailure::text(text::pick(kTaskEnded)));
  }
}

// After a successful save or change: the failed-update mark and its notices go, the UI reloads.
void announce_rule_set_change(App& app, const std::string& id) {
  // Must match the key built in update_rule_set_and_apply: both put the set's id after "ruleset:",
  // so id "a1" gives "ruleset:a1".
  const std::string key = "ruleset:" + id;
  clear_auto_update_mark(key);
  resolve_notices_by_key(app, key);
  emit_rulesets_updated(app);
}

// Renders the store and throws the text away; only the error matters. Both apply functions call it
// last, when the store passed in already holds the change, so an error from here does not mean
// that store is untouched. Without an active profile the render is skipped and the change passes.
Result<void, std::string> test_render(const store::StoreSchema& store, bool with_overrides) {
  if (!store.active_profile) return {};
  KV_TRY_VOID(render_store_text(store, with_overrides));
  return {};
}

CommandValue rule_set_view(const store::RuleSet& set) {
  CommandValue view;
  view["id"] = set.id;
  view["name"] = set.name;
  view["url"] = set.url;
  view["behavior"] = store::rule_set_behavior_text(set.behavior);
  view["target"] = set.target;
  view["enabled"] = set.enabled;
  view["interval_secs"] = set.interval_secs;
  view["updated_at"] = set.updated_at;
  // Both branches are made a CommandValue because the conditional operator needs one common type;
  // the key is present with null when there is no error.
  view["last_error"] = set.last_error ? CommandValue(*set.last_error) : CommandValue(nullptr);
  view["count"] = set.payload.size();
  return view;
}

CommandResult rule_sets_get(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(rules_app_state(context));
  // The lock lasts for this statement only. Working on a copy keeps the rendering below outside
  // the lock and takes the sets and the targets from the same state of the store.
  const store::StoreSchema copy = state->store.lock()->handle.store;
  const std::vector<std::string> targets = list_rule_set_targets(copy, !state->safe_mode.load());
  CommandValue reply;
  reply["sets"] = CommandValue::array();
  for (const store::RuleSet& set : copy.rule_sets) reply["sets"].push_back(rule_set_view(set));
  reply["targets"] = targets;
  return reply;
}

// The record a draft makes: checked, with its entries downloaded unless an edit keeps the URL and
// behaviour. `existing` receives the stored copy of an edited set.
Result<store::RuleSet, std::string> prepare_record(AppState& state, const Draft& draft,
                                                   std::optional<store::RuleSet>& existing) {
  const std::string name(text::trim_unicode(draft.name));
  // The length is measured on the trimmed name, in code points rather than bytes.
  if (name.empty() || count_chars(name) > kMaxRuleSetNameChars || holds_control_character(name)) {
    return unexpected(text::pick(kInvalidName));
  }
  // Both ends are allowed: 300 and 604800 pass, 299 and 604801 do not.
  if (draft.interval_secs < kMinRuleSetIntervalSecs || draft.interval_secs > kMaxRuleSetIntervalSecs) {
    return unexpected(text::pick(kInvalidInterval));
  }
  // The URL as returned by the validation, not as typed, is compared with the stored one,
  // downloaded from and saved.
  const std::string url = KV_TRY(rules::validate_rule_set_url(draft.url));
  if (draft.id) existing = KV_TRY(find_rule_set(state, *draft.id));

  store::RuleSet record;
  // Both must match, because the download depends on the URL and on the behaviour. Changing only
  // the name, target or interval reuses the entries and their time, with no network access.
  if (existing && existing->url == url && existing->behavior == draft.behavior) {
    record.payload = existing->payload;
    record.updated_at = existing->updated_at;
  } else {
    // Downloaded before the configuration change starts, so a failed download ends the save with
    // the store unchanged.
    record.payload = KV_TRY(rules::download_rule_set(url, draft.behavior));
    record.updated_at = now_unix_secs();
  }
  record.id = existing ? existing->id : uuid_v4_simple();
  record.name = name;
  record.url = url;
  record.behavior = draft.behavior;
  record.target = std::string(text::trim_unicode(draft.target));
  // A new set starts enabled; an edit does not switch a disabled one back on. The last error is
  // not carried over, so a saved edit drops it.
  record.enabled = existing ? existing->enabled : true;
  record.interval_secs = draft.interval_secs;
  return record;
}

// Works in two stages: prepare_record checks the draft and may download, then apply_rule_set_draft
// puts the finished record into the store within a configuration change. The copy in `existing`
// links them, letting the second stage notice that the set changed during the first.
CommandResult rule_set_save(CommandContext& context, CommandArgs& args) {
  const auto draft = KV_TRY(args.read<Draft>("draft", read_draft));
  const auto state = KV_TRY(rules_app_state(context));
  return guarded_task([&]() -> CommandResult {
    AppState& live = *state;
    std::optional<store::RuleSet> existing;
    auto record = prepare_record(live, draft, existing);
    if (!record) return unexpected(CommandFailure::text(record.error()));
    const ConfigMutation apply = [&](store::StoreSchema& store) {
      return apply_rule_set_draft(*record, existing, live.safe_mode, store);
    };
    if (auto changed = run_config_change(context.app, live, {apply, apply}); !changed) {
      return unexpected(CommandFailure::text(changed.error()));
    }
    // The id comes from the record because the draft of a new set has none.
    announce_rule_set_change(context.app, record->id);
    return nullptr;
  });
}

// The action is checked only inside the mutation, by apply_rule_set_action, after the set has been
// found. An unknown id is therefore reported before an unknown action.
CommandResult rule_set_change(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto action = KV_TRY(args.required<std::string>("action"));
  const auto state = KV_TRY(rules_app_state(context));
  return guarded_task([&]() -> CommandResult {
    AppState& live = *state;
    const ConfigMutation apply = [&](store::StoreSchema& store) {
      return apply_rule_set_action(id, action, live.safe_mode, store);
    };
    if (auto changed = run_config_change(context.app, live, {apply, apply}); !changed) {
      return unexpected(CommandFailure::text(changed.error()));
    }
    // Also runs after a removal, so notices filed under the removed set's key are resolved too.
    announce_rule_set_change(context.app, id);
    return nullptr;
  });
}

CommandResult rule_set_update(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(rules_app_state(context));
  // No announcement follows here, since update_rule_set_and_apply resolves the notices and emits
  // the event itself.
  return guarded_task([&]() -> CommandResult {
    if (auto updated = update_rule_set_and_apply(context.app, *state, id); !updated) {
      return unexpected(CommandFailure::text(updated.error()));
    }
    return nullptr;
  });
}

}  // namespace

std::vector<std::string> list_rule_set_targets(const store::StoreSchema& store,
                                               bool with_overrides) {
  auto names = rendered_policy_names(store, with_overrides, PolicyNames::WithProxies);
  // The render error is dropped on purpose of having a usable list: DIRECT and REJECT can still be
  // offered, and check_rule_set_target accepts them.
  if (!names) return {"DIRECT", "REJECT"};
  return std::move(*names);
}

Result<void, std::string> check_rule_set_target(const store::StoreSchema& store,
                                                const std::string& target, bool with_overrides) {
  // Malformed targets are refused before the costly render. Every refusal gives the same text, so
  // a store that does not render shows up here as an invalid target for names other than DIRECT
  // and REJECT.
  if (!target.empty() && !holds_comma_or_control(target)) {
    const std::vector<std::string> names = list_rule_set_targets(store, with_overrides);
    if (std::find(names.begin(), names.end(), target) != names.end()) return {};
  }
  return unexpected(text::pick(kInvalidTarget));
}

Result<void, std::string> apply_rule_set_draft(const store::RuleSet& record,
                                               const std::optional<store::RuleSet>& expected,
                                               const std::atomic<bool>& safe_mode,
                                               store::StoreSchema& store) {
  // Read once, so that the target check and the final render use the same mode even if the flag
  // changes in between.
  const bool with_overrides = !safe_mode.load();
  KV_TRY_VOID(check_rule_set_target(store, record.target, with_overrides));
  // A download may have run since the copy was read; an edit of a set that was changed or removed
  // meanwhile is refused instead of overwriting it.
  if (expected) KV_TRY_VOID(ensure_rule_set_unchanged(store.rule_sets, *expected));
  std::vector<store::RuleSet>& sets = store.rule_sets;
  // The set's own id is left out, otherwise an edit that keeps its URL would collide with itself.
  const bool url_taken = std::any_of(sets.begin(), sets.end(), [&record](const auto& set) {
    return set.id != record.id && set.url == record.url;
  });
  if (url_taken) return unexpected(text::pick(kDuplicateUrl));
  // Applies to additions only: with 32 sets stored an edit still passes, while with 31 one more
  // can be added.
  if (!expected && sets.size() >= kMaxRuleSets) return unexpected(text::pick(kTooManySets));
  const auto stored = std::find_if(sets.begin(), sets.end(),
                                   [&record](const auto& set) { return set.id == record.id; });
  if (stored != sets.end()) {
    *stored = record;
  } else {
    sets.push_back(record);
  }
  return test_render(store, with_overrides);
}

Result<void, std::string> apply_rule_set_action(const std::string& id, const std::string& action,
                                                const std::atomic<bool>& safe_mode,
                                                store::StoreSchema& store) {
  const bool with_overrides = !safe_mode.load();
  std::vector<store::RuleSet>& sets = store.rule_sets;
  const auto found =
      std::find_if(sets.begin(), sets.end(), [&id](const auto& set) { return set.id == id; });
  if (found == sets.end()) return unexpected(text::pick(kNoSuchSet));
  if (action == "up") {
    // The first set cannot move up and the last cannot move down; both requests succeed without a
    // change. With sets A, B, C, "up" on B gives B, A, C.
    if (found != sets.begin()) std::iter_swap(found, found - 1);
  } else if (action == "down") {
    if (found + 1 != sets.end()) std::iter_swap(found, found + 1);
  } else if (action == "enable") {
    // The target may have vanished while the set was disabled, so it is checked again. Disabling
    // skips this check, so a set whose target is gone can still reach the render below.
    KV_TRY_VOID(check_rule_set_target(store, found->target, with_overrides));
    found->enabled = true;
  } else if (action == "disable") {
    found->enabled = false;
  } else if (action == "remove") {
    // Erasing invalidates `found`, which must not be used after this.
    sets.erase(found);
  } else {
    return unexpected(text::pick(kUnknownAction));
  }
  return test_render(store, with_overrides);
}

void register_rule_set_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("rule_sets_get", rule_sets_get);
  dispatcher.register_command("rule_set_save", rule_set_save);
  dispatcher.register_command("rule_set_update", rule_set_update);
  dispatcher.register_command("rule_set_change", rule_set_change);
}

}  // namespace korvalen::desktop
