#pragma once

// What a configuration package carries from one installation to another (profiles, overrides,
// the active-profile choice, process rules and rule sets), the removal of per-machine state
// from it, and the self-consistency check of what it carries. Failures are codes that the UI
// translates, not sentences.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/routing_records.h"

namespace korvalen::render {

inline constexpr std::size_t kMaxPackageProcessRules = 512;
inline constexpr std::size_t kMaxPackageRuleSets = 32;
inline constexpr std::size_t kMaxIdTokenBytes = 128;
inline constexpr std::size_t kMaxPolicyTargetBytes = 256;
inline constexpr std::size_t kMaxRuleSetNameChars = 80;
inline constexpr std::uint32_t kMinRuleSetIntervalSecs = 300;
inline constexpr std::uint32_t kMaxRuleSetIntervalSecs = 604'800;

// The records keep exactly the JSON forms of the store.
struct ConfigPayload {
  std::vector<store::Profile> profiles;
  std::vector<store::OverrideDef> overrides;
  std::optional<std::string> active_profile;
  std::vector<store::ProcessRule> process_rules;
  std::vector<store::RuleSet> rule_sets;
  bool operator==(const ConfigPayload&) const = default;
};

enum class PackageError : std::uint8_t {
  Size,
  Format,
  Version,
  Schema,
  Empty,
  Profiles,
  Overrides,
  Selection,
  Bindings,
  SharedOverride,
  Policies,
};

// Appends the code text of `error` ("pkg.errorSize" ...) to `sink`.
void package_error_code(PackageError error, std::string& sink);
std::string package_error_code(PackageError error);

// An object with "profiles" and "overrides" (required), "active_profile" (a text or null),
// "process_rules" and "rule_sets" (absent: empty); unknown keys are skipped, a repeated key or a
// record that does not read fails the whole payload.
Result<ConfigPayload, json::JsonError> deserialize_config_payload(json::Value& value);

// Clears what only makes sense where the package was made: the rule sets' last error and
// update time, the profiles' last update outcome, the overrides' last error.
void strip_runtime_state(ConfigPayload& payload);

// The first inconsistency found, as Empty, Policies, Overrides, Profiles, Bindings or
// Selection, checked in that order of sections.
Result<void, PackageError> validate_config_package(const ConfigPayload& payload);

}  // namespace korvalen::render
