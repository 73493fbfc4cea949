// Feeds arbitrary package payloads to the package checks: reading, stripping, validation, the
// preview and the policy check may refuse, never crash or hang. A payload that validates must
// preview against a store made of itself as a pure re-import: everything replaced, nothing added,
// no policy conflicts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "korvalen/json/json_reader.h"
#include "korvalen/render/config_package.h"
#include "korvalen/render/config_package_preview.h"
#include "korvalen/store/store_schema.h"

namespace {

using korvalen::render::ConfigPayload;

void require(bool condition) {
  if (!condition) std::abort();
}

korvalen::store::StoreSchema store_of(const ConfigPayload& payload) {
  korvalen::store::StoreSchema store = korvalen::store::default_store();
  store.profiles = payload.profiles;
  store.overrides = payload.overrides;
  store.active_profile = payload.active_profile;
  store.process_rules = payload.process_rules;
  store.rule_sets = payload.rule_sets;
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = korvalen::json::parse(text);
  if (!value) return 0;
  auto payload = korvalen::render::deserialize_config_payload(*value);
  if (!payload) return 0;
  korvalen::render::strip_runtime_state(*payload);
  for (const auto& rule_set : payload->rule_sets) {
    require(!rule_set.last_error && rule_set.updated_at == 0);
  }
  if (!korvalen::render::validate_config_package(*payload)) return 0;

  const auto report = korvalen::render::build_package_preview(*payload, store_of(*payload));
  require(report.has_value());
  require(report->added_profiles == 0 && report->added_overrides == 0 &&
          report->added_process_rules == 0 && report->added_rule_sets == 0);
  require(report->replaced_profiles == payload->profiles.size() &&
          report->replaced_rule_sets == payload->rule_sets.size());
  require(report->policy_conflicts == 0);
  require(report->selects_profile == payload->active_profile.has_value());
  for (const auto& profile : payload->profiles) {
    (void)korvalen::render::check_package_policies(*payload, profile.content);
  }
  return 0;
}
