// process_rules_get, process_rule_set and process_rule_remove.

#include "commands/rules/process_rules_commands.h"

#include <algorithm>

#include "app/uuid.h"
#include "commands/rules/rules_commands.h"
#include "korvalen/render/target_names.h"
#include "korvalen/text/unicode.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

// Lists the stored rules with the policy names a rule may point at. The names come from the same
// rendering call, overrides included, that check_process_target makes, so a name offered here
// passes that check while the store stays as it is.
CommandResult process_rules_get(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(rules_app_state(context));
  // Kept as the answer when the store does not render, so the UI still has two targets to offer.
  std::vector<std::string> targets = {"DIRECT", "REJECT"};
  {
    // The inner scope releases this lock before the statement after it locks the store again; the
    // rendering runs while it is held.
    const auto live = state->store.lock();
    auto names = rendered_policy_names(live->handle.store, true, PolicyNames::GroupsAndOutbounds);
    if (names) targets = std::move(*names);
  }
  const std::vector<store::ProcessRule> rules = state->store.lock()->handle.store.process_rules;
  CommandValue reply;
  reply["rules"] = CommandValue::array();
  for (const store::ProcessRule& rule : rules) {
    reply["rules"].push_back({{"id", rule.id}, {"process", rule.process}, {"target", rule.target}});
  }
  reply["targets"] = targets;
  return reply;
}

// Adds a rule, or edits the one a non-empty id names. The checks here need no store; whether the
// target still exists is decided in upsert_process_rule, on the store being changed.
CommandResult process_rule_set(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.optional<std::string>("id"));
  const auto process_argument = KV_TRY(args.required<std::string>("process"));
  const auto target_argument = KV_TRY(args.required<std::string>("target"));
  const auto state = KV_TRY(rules_app_state(context));
  // Trimming comes before the checks, so a name or target made of spaces is checked as empty, and
  // the trimmed text is what gets stored.
  const std::string process(text::trim_unicode(process_argument));
  const std::string target(text::trim_unicode(target_argument));
  if (!render::is_valid_target_name(process)) {
    return unexpected(CommandFailure::text(kInvalidProcessName));
  }
  if (target.empty() || holds_comma_or_control(target)) {
    return unexpected(CommandFailure::text(kEmptyPolicyTarget));
  }
  const ConfigMutation upsert = [&](store::StoreSchema& store) {
    return upsert_process_rule(id, process, target, store);
  };
  if (auto changed = run_config_change(context.app, *state, {upsert, upsert}); !changed) {
    return unexpected(CommandFailure::text(changed.error()));
  }
  return nullptr;
}

CommandResult process_rule_remove(CommandContext& context, CommandArgs& args) {
  const auto id = KV_TRY(args.required<std::string>("id"));
  const auto state = KV_TRY(rules_app_state(context));
  const ConfigMutation remove = [&id](store::StoreSchema& store) {
    return delete_process_rule(id, store);
  };
  if (auto changed = run_config_change(context.app, *state, {remove, remove}); !changed) {
    return unexpected(CommandFailure::text(changed.error()));
  }
  return nullptr;
}

// DIRECT and REJECT pass without a render, so this check accepts them even when the store does not
// render. For another name a render error is returned as it stands; the stale-target text means
// that the render worked but lacks the name.
Result<void, std::string> check_process_target(const std::string& target,
                                               const store::StoreSchema& store) {
  if (target == "DIRECT" || target == "REJECT") return {};
  const std::vector<std::string> names =
      KV_TRY(rendered_policy_names(store, true, PolicyNames::GroupsAndOutbounds));
  if (std::find(names.begin(), names.end(), target) == names.end()) {
    return unexpected(std::string(kStalePolicyTarget));
  }
  return {};
}

}  // namespace

Result<void, std::string> upsert_process_rule(const std::optional<std::string>& id,
                                              const std::string& process,
                                              const std::string& target,
                                              store::StoreSchema& store) {
  // Checked before the rules are touched: a refused target leaves the store as it was and is
  // reported ahead of an unknown id.
  KV_TRY_VOID(check_process_target(target, store));
  std::vector<store::ProcessRule>& rules = store.process_rules;
  if (id && !id->empty()) {
    const auto found = std::find_if(rules.begin(), rules.end(),
                                    [&id](const store::ProcessRule& rule) { return rule.id == *id; });
    if (found == rules.end()) return unexpected(std::string(kProcessRuleNotFound));
    // An edited rule keeps its id and its place in the list.
    found->process = process;
    found->target = target;
    return {};
  }
  rules.push_back({uuid_v4_simple(), process, target});
  return {};
}

Result<void, std::string> delete_process_rule(const std::string& id, store::StoreSchema& store) {
  const auto removed = std::erase_if(store.process_rules,
                                     [&id](const store::ProcessRule& rule) { return rule.id == id; });
  // Removing the same rule a second time is therefore an error.
  if (removed == 0) return unexpected(std::string(kProcessRuleNotFound));
  return {};
}

void register_process_rules_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("process_rules_get", process_rules_get);
  dispatcher.register_command("process_rule_set", process_rule_set);
  dispatcher.register_command("process_rule_remove", process_rule_remove);
}

}  // namespace korvalen::desktop
