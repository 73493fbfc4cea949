/*
 * Reads the payload of a config package, checks that it can be imported as a whole, and names the
 * errors. deserialize_config_payload settles the structure alone; validate_config_package then
 * judges the content and returns the first error it finds. Its steps run from the policies through
 * the overrides to the profiles and the selection, and override bindings and the selection are
 * resolved inside the package, not against the store. strip_runtime_state clears errors and update
 * times and leaves the configuration itself alone.
 */
#include "korvalen/render/config_package.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <utility>

#include "../rules/rule_text.h"
#include "korvalen/import/profile_content.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"
#include "korvalen/render/target_names.h"
#include "korvalen/rules/rule_set_source.h"
#include "korvalen/text/unicode.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {
namespace {

using store::OverrideDef;
using store::ProcessRule;
using store::Profile;
using store::RuleSet;
using TextSet = std::set<std::string, std::less<>>;

// The position in this table is the field number that the switch in deserialize_config_payload
// receives, so a moved entry needs its case moved too.
constexpr std::array<json::FieldSpec, 5> kPayloadFields = {{
    {"profiles", true},
    {"overrides", true},
    {"active_profile", false},
    {"process_rules", false},
    {"rule_sets", false},
}};
constexpr json::StructShape kPayloadShape{"ConfigPayload", kPayloadFields};

Unexpected<PackageError> fail(PackageError error) { return unexpected(error); }

bool is_id_token(std::string_view text) {
  // The limit is in bytes, which equals characters here because only ASCII passes.
  if (text.empty() || text.size() > kMaxIdTokenBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// Unicode scalar values, counted by the bytes that start one; the JSON reader admits only
// well-formed UTF-8.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is 0xC3 0xA9, and only
  // 0xC3 counts, giving 1.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// A target ends up as a field of a rule line: a comma would start the next field there and a
// control character would reach the engine's rule parser.
bool is_valid_policy_target(std::string_view target) {
  return target.size() <= kMaxPolicyTargetBytes && !is_blank(target) &&
         !rules::detail::holds_comma_or_control(target);
}

// Names may hold commas (they are no rule fields) but no control characters.
bool holds_control(std::string_view text) {
  // The shared test covers commas and control characters together, so the commas are taken out of
  // a copy first.
  std::string without_commas(text);
  std::erase(without_commas, ',');
  return rules::detail::holds_comma_or_control(without_commas);
}

bool process_rules_valid(const std::vector<ProcessRule>& rules) {
  TextSet ids;
  TextSet processes;
  for (const ProcessRule& rule : rules) {
    // The second member of insert()'s result is false for an id already present, so one call both
    // records and detects a repeat.
    if (!is_id_token(rule.id) || !ids.insert(rule.id).second) return false;
    // A process may appear in one rule only, compared exactly: "App" and "app" are two processes
    // here.
    if (!processes.insert(rule.process).second || !is_valid_target_name(rule.process)) {
      return false;
    }
    if (!is_valid_policy_target(rule.target)) return false;
  }
  return true;
}

// The cached entries must still read as a rule set of their behaviour, exactly as a download
// would be read.
bool cached_payload_valid(const RuleSet& rule_set) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("payload");
  json::write_string_array(writer, rule_set.payload);
  writer.end_object();
  return static_cast<bool>(rules::parse_rule_set(writer.take(), rule_set.behavior));
}

bool rule_sets_valid(const std::vector<RuleSet>& rule_sets) {
  TextSet ids;
  TextSet names;
  for (const RuleSet& rule_set : rule_sets) {
    // The && chain stops at the first failure, so the cached payload is parsed only after the
    // other tests pass. The name limit counts characters, and both ends of the interval range are
    // allowed.
    const bool valid =
        is_id_token(rule_set.id) && !is_blank(rule_set.name) &&
        char_count(rule_set.name) <= kMaxRuleSetNameChars && !holds_control(rule_set.name) &&
        rule_set.interval_secs >= kMinRuleSetIntervalSecs &&
        rule_set.interval_secs <= kMaxRuleSetIntervalSecs && ids.insert(rule_set.id).second &&
        names.insert(rule_set.name).second && is_valid_policy_target(rule_set.target) &&
        rules::validate_rule_set_url(rule_set.url) && cached_payload_valid(rule_set);
    if (!valid) return false;
  }
  return true;
}

bool overrides_valid(const std::vector<OverrideDef>& overrides) {
  TextSet ids;
  for (const OverrideDef& override_def : overrides) {
    // Looser than is_id_token: override ids need only be non-blank and unique.
    if (is_blank(override_def.id) || is_blank(override_def.name)) return false;
    if (!ids.insert(override_def.id).second) return false;
    // Content is read only for an enabled merge override; a disabled one or one of another kind
    // passes with whatever it holds.
    if (override_def.enabled && override_def.kind == store::OverrideKind::Merge &&
        !import::is_yaml_mapping(yaml::read_yaml(override_def.content))) {
      return false;
    }
  }
  return true;
}

Result<void, PackageError> check_profiles(const ConfigPayload& payload) {
  TextSet override_ids;
  // The set holds the package's own overrides, so an override known only to the store does not
  // count for a binding.
  for (const OverrideDef& override_def : payload.overrides) override_ids.insert(override_def.id);
  TextSet profile_ids;
  for (const Profile& profile : payload.profiles) {
    if (is_blank(profile.id) || is_blank(profile.name) || !profile_ids.insert(profile.id).second ||
        !import::validate_profile_content(profile.content)) {
      return fail(PackageError::Profiles);
    }
    // Fresh for each profile, so ids gathered for one profile do not affect the next.
    TextSet seen;
    if (import::has_bad_override_binding(profile.override_ids, override_ids, seen)) {
      return fail(PackageError::Bindings);
    }
  }
  return {};
}

}  // namespace

// Appends to the sink without clearing it, and indexes the table by the enumerator's value, so the
// codes must keep the enum's order.
void package_error_code(PackageError error, std::string& sink) {
  static constexpr std::array<std::string_view, 11> kCodes = {
      "pkg.errorSize",     "pkg.errorFormat",         "pkg.errorVersion",   "pkg.errorSchema",
      "pkg.errorEmpty",    "pkg.errorProfiles",       "pkg.errorOverrides", "pkg.errorSelection",
      "pkg.errorBindings", "pkg.errorSharedOverride", "pkg.errorPolicies"};
  sink += kCodes[static_cast<std::size_t>(error)];
}

std::string package_error_code(PackageError error) {
  std::string code;
  package_error_code(error, code);
  return code;
}

Result<ConfigPayload, json::JsonError> deserialize_config_payload(json::Value& value) {
  if (!value.is_object()) return unexpected(json::invalid_type(value, "struct ConfigPayload"));
  ConfigPayload payload;
  KV_TRY_VOID(
      json::read_struct(value, kPayloadShape, json::Source::Text,
                        [&](std::size_t field, json::Value& item) -> Result<void, json::JsonError> {
                          switch (field) {
                            case 0:
                              payload.profiles = KV_TRY(store::deserialize_profiles(item));
                              return {};
                            case 1:
                              payload.overrides = KV_TRY(store::deserialize_overrides(item));
                              return {};
                            case 2:
                              return json::read_into(item, payload.active_profile);
                            case 3:
                              payload.process_rules = KV_TRY(store::deserialize_process_rule(item));
                              return {};
                            default:
                              payload.rule_sets = KV_TRY(store::deserialize_rule_set(item));
                              return {};
                          }
                        }));
  return payload;
}

void strip_runtime_state(ConfigPayload& payload) {
  // The cached entries of a rule set stay; its update time goes back to 0.
  for (RuleSet& rule_set : payload.rule_sets) {
    rule_set.last_error.reset();
    rule_set.updated_at = 0;
  }
  for (Profile& profile : payload.profiles) profile.last_update.reset();
  for (OverrideDef& override_def : payload.overrides) override_def.last_error.reset();
}

Result<void, PackageError> validate_config_package(const ConfigPayload& payload) {
  // An active profile alone does not make a package non-empty.
  if (payload.profiles.empty() && payload.overrides.empty() && payload.process_rules.empty() &&
      payload.rule_sets.empty()) {
    return fail(PackageError::Empty);
  }
  // The counts are tested first, so an oversized list is refused before its items are walked and
  // parsed.
  if (payload.process_rules.size() > kMaxPackageProcessRules ||
      payload.rule_sets.size() > kMaxPackageRuleSets ||
      !process_rules_valid(payload.process_rules) || !rule_sets_valid(payload.rule_sets)) {
    return fail(PackageError::Policies);
  }
  if (!overrides_valid(payload.overrides)) return fail(PackageError::Overrides);
  KV_TRY_VOID(check_profiles(payload));
  // No selection is fine; a selection must name a profile of this package.
  if (payload.active_profile) {
    const bool known =
        std::any_of(payload.profiles.begin(), payload.profiles.end(),
                    [&](const Profile& profile) { return profile.id == *payload.active_profile; });
    if (!known) return fail(PackageError::Selection);
  }
  return {};
}

}  // namespace korvalen::render
