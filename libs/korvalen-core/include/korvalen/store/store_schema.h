#pragma once

// The settings store document, store.json: one JSON object of 13 keys behind a schema-version
// gate, written as pretty JSON that is the same bytes for the same store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/store/core_error.h"
#include "korvalen/store/profile_records.h"
#include "korvalen/store/routing_records.h"
#include "korvalen/store/settings_records.h"

namespace korvalen::store {

inline constexpr std::uint32_t kSchemaVersion = 2;

// The whole store as a plain value; a copy is a deep copy. Reading ties no fields together.
struct StoreSchema {
  std::uint32_t schema_version = kSchemaVersion;
  std::vector<Profile> profiles;
  std::vector<OverrideDef> overrides;
  EngineConfig engine;
  std::optional<std::string> active_profile;  // the id of the active profile
  UiSettings ui;
  LogSettings logs;
  UpdateSettings update;
  std::vector<ProcessRule> process_rules;
  std::vector<Group> custom_groups;
  std::vector<UserRule> user_rules;
  std::vector<RuleSet> rule_sets;
  DnsSettings dns;
  bool operator==(const StoreSchema&) const = default;
};

// Reads a store document. A schema_version above 2 fails with SchemaTooNew (without looking at
// the rest); lower versions are read by the same rules and raised to 2. Every other failure is
// a Json error with the reader's message and position.
Result<StoreSchema, CoreError> parse_store(std::string_view document);

// The document for `store`: all 13 keys in order, two-space pretty layout, no final line feed.
Result<std::string, json::JsonError> serialize_store(const StoreSchema& store);

StoreSchema default_store();

}  // namespace korvalen::store
