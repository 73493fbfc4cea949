// user_rules_get and user_rules_set.

#include "commands/rules/user_rules_commands.h"

#include <algorithm>

#include "commands/rules/rules_commands.h"
#include "korvalen/rules/user_rules.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/yaml/yaml.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kTooManyRules = "At most 512 user rules";
constexpr const char* kInvalidIdentity = "Invalid rule identity or target";
constexpr const char* kDuplicateRule = "Duplicate user rule";

// The enabled flag counts as well, so a rule that was merely switched on or off since the UI read
// the list makes the two copies differ.
bool same_rule(const store::UserRule& a, const store::UserRule& b) {
  return a.enabled == b.enabled && a.id == b.id && a.kind == b.kind && a.value == b.value &&
         a.target == b.target;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The limit is in bytes, not characters, so a name in a multi-byte script reaches it with fewer
// than 256 characters.
bool valid_target(const std::string& target) {
  return !target.empty() && target.size() <= kMaxUserRuleTargetBytes &&
         !holds_comma_or_control(target);
}

Result<std::vector<store::UserRule>, CommandFailure> rule_list_argument(CommandArgs& args,
                                                                      std::string_view key) {
  return args.read<std::vector<store::UserRule>>(
      key, [](json::Value& value, std::vector<store::UserRule>& out) -> Result<void, json::JsonError> {
        auto read = store::deserialize_user_rules(value, json::Source::Argument);
        if (!read) return unexpected(std::move(read).error());
        out = std::move(read).value();
        return {};
      });
}

CommandValue rule_json(const store::UserRule& rule) {
  CommandValue value;
  value["id"] = rule.id;
  value["kind"] = store::user_rule_kind_text(rule.kind);
  value["value"] = rule.value;
  value["target"] = rule.target;
  value["enabled"] = rule.enabled;
  return value;
}

CommandResult user_rules_get(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(rules_app_state(context));
  std::vector<std::string> targets;
  std::vector<std::pair<std::size_t, std::size_t>> overlaps;
  std::vector<store::UserRule> rules;
  {
    // Held across the render so that the rules and targets of one answer belong together.
    const auto live = state->store.lock();
    // The overlap search needs the targets, and its pairs are positions in the stored list, so all
    // three values are taken under the one lock. They are copies, which lets the reply be built
    // after the lock is released.
    targets = available_rule_targets(live->handle.store);
    overlaps = find_rule_overlaps(live->handle.store.user_rules, targets);
    rules = live->handle.store.user_rules;
  }
  CommandValue reply;
  reply["overlaps"] = CommandValue::array();
  // Both numbers are positions in the "rules" array below, which keeps the stored order.
  for (const auto& [later, earlier] : overlaps) reply["overlaps"].push_back({later, earlier});
  reply["rules"] = CommandValue::array();
  for (const store::UserRule& rule : rules) reply["rules"].push_back(rule_json(rule));
  reply["targets"] = targets;
  return reply;
}

CommandResult user_rules_set(CommandContext& context, CommandArgs& args) {
  const auto expected = KV_TRY(rule_list_argument(args, "expected"));
  auto rules = KV_TRY(rule_list_argument(args, "rules"));
  const auto state = KV_TRY(rules_app_state(context));
  if (auto changed = set_user_rules(context.app, *state, expected, std::move(rules)); !changed) {
    return unexpected(CommandFailure::text(changed.error()));
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> available_rule_targets(const store::StoreSchema& store) {
  auto names = rendered_policy_names(store, true, PolicyNames::GroupsAndOutbounds);
  // With the two fixed names alone, rules for other policies drop out of the overlap search, and a
  // save accepts a new or edited enabled rule only for DIRECT or REJECT.
  if (!names) return {"DIRECT", "REJECT"};
  return std::move(*names);
}

// Compares each participating rule with those before it and stops at the first match, so a rule
// appears at most once as the later one. Disabled rules and rules with a missing target neither
// cover nor count as covered.
std::vector<std::pair<std::size_t, std::size_t>> find_rule_overlaps(
    const std::vector<store::UserRule>& rules, const std::vector<std::string>& targets) {
  const auto takes_part = [&targets](const store::UserRule& rule) {
    return rule.enabled && contains(targets, rule.target);
  };
  const auto covers = [](const store::UserRule& earlier, const store::UserRule& later) {
    if (earlier.kind != store::UserRuleKind::DomainSuffix) return false;
    if (later.kind == store::UserRuleKind::IpCidr) return false;
    const std::string& value = later.value;
    const std::string& suffix = earlier.value;
    if (value == suffix) return true;
    return value.size() > suffix.size() && value.ends_with(suffix) &&
           value[value.size() - suffix.size() - 1] == '.';
  };
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!takes_part(rules[i])) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (takes_part(rules[j]) && covers(rules[j], rules[i])) {
        pairs.emplace_back(i, j);
        break;
      }
    }
  }
  return pairs;
}

// Walks the list once and checks each rule against those before it. An error can leave the list
// partly normalised, so callers should drop it then.
Result<void, std::string> check_user_rule_list(std::vector<store::UserRule>& rules) {
  if (rules.size() > kMaxUserRules) return unexpected(std::string(kTooManyRules));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    store::UserRule& rule = rules[i];
    // Must come before the repeat check below: the earlier rules already hold their normalised
    // values, so two spellings that normalise to the same value are found to be equal.
    rule.value = KV_TRY(rules::validate_rule_value(rule.kind, rule.value));
    const auto earlier = std::span(rules).first(i);
    const bool id_ok = !rule.id.empty() && rule.id.size() <= kMaxUserRuleIdBytes &&
                       std::none_of(earlier.begin(), earlier.end(),
                                    [&rule](const store::UserRule& e) { return e.id == rule.id; });
    if (!id_ok || !valid_target(rule.target)) return unexpected(std::string(kInvalidIdentity));
    // Target and enabled flag are left out on purpose of the comparison: the same kind and value
    // with another target, or in a disabled rule, is still a repeat.
    const bool repeated = std::any_of(earlier.begin(), earlier.end(), [&rule](const auto& e) {
      return e.kind == rule.kind && e.value == rule.value;
    });
    if (repeated) return unexpected(std::string(kDuplicateRule));
  }
  return {};
}

// Works on the store it is handed and assigns the new list as its last step, so a refusal leaves
// that store as it was.
Result<void, std::string> replace_user_rules(const std::vector<store::UserRule>& expected,
                                             const std::vector<store::UserRule>& rules,
                                             store::StoreSchema& store) {
  const std::vector<store::UserRule>& stored = store.user_rules;
  // Order and length matter too: the four-iterator form of std::equal yields false for lists of
  // different length instead of reading past the shorter one.
  if (!std::equal(stored.begin(), stored.end(), expected.begin(), expected.end(), same_rule)) {
    return unexpected(std::string(kUserRulesChanged));
  }
  const std::vector<std::string> targets = available_rule_targets(store);
  for (const store::UserRule& rule : rules) {
    // A disabled rule may name a target that is gone; the check applies once it is enabled.
    if (!rule.enabled || contains(targets, rule.target)) continue;
    // An enabled rule that was already stored keeps its lost target, so one vanished policy does
    // not block every other edit. The position is not compared, so such a rule may also be moved.
    // Enabling a stored but disabled rule does not qualify, because the old one must have been
    // enabled.
    const bool unchanged = std::any_of(stored.begin(), stored.end(), [&rule](const auto& old) {
      return old.enabled && old.id == rule.id && old.kind == rule.kind &&
             old.value == rule.value && old.target == rule.target;
    });
    if (!unchanged) return unexpected(std::string(kUserRulePolicyUnavailable));
  }
  store.user_rules = rules;
  return {};
}

Result<void, std::string> set_user_rules(App& app, AppState& state,
                                         const std::vector<store::UserRule>& expected,
                                         std::vector<store::UserRule> rules) {
  // Runs before the mutation is built, so the values that get compared and stored are the
  // normalised ones.
  KV_TRY_VOID(check_user_rule_list(rules));
  // Borrows both lists by reference, so the mutation must not be kept beyond this call.
  const ConfigMutation replace = [&expected, &rules](store::StoreSchema& store) {
    return replace_user_rules(expected, rules, store);
  };
  // The same mutation fills both slots, so either run repeats the comparison with `expected` and
  // the target check on the store it is given.
  ConfigChange change{replace, replace};
  // The replacement depends on the store alone (its list and the targets it renders).
  change.commit_takes_candidate = true;
  return run_config_change(app, state, change);
}

void register_user_rules_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("user_rules_get", user_rules_get);
  dispatcher.register_command("user_rules_set", user_rules_set);
}

}  // namespace korvalen::desktop
