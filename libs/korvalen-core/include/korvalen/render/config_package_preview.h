#pragma once

// What importing a checked configuration package would change in the current store, and
// whether the package's policy targets exist in a configuration.

#include <cstdint>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/render/config_package.h"
#include "korvalen/store/store_schema.h"

namespace korvalen::render {

// A store item is replaced when a package item of its kind has the same id; it is kept
// otherwise.
struct PackagePreviewReport {
  std::uint64_t added_profiles = 0;
  std::uint64_t replaced_profiles = 0;
  std::uint64_t added_overrides = 0;
  std::uint64_t replaced_overrides = 0;
  bool selects_profile = false;
  std::uint64_t added_process_rules = 0;
  std::uint64_t replaced_process_rules = 0;
  std::uint64_t added_rule_sets = 0;
  std::uint64_t replaced_rule_sets = 0;
  // Repeated process texts, then repeated rule-set names, among kept store items and package
  // items.
  std::uint64_t policy_conflicts = 0;
  // Repeated names among kept store profiles and package profiles, and among overrides.
  std::uint64_t same_name_items = 0;
  // Package process rules and enabled rule sets whose target the profile that will be active
  // does not offer.
  std::uint64_t unverified_targets = 0;
  bool operator==(const PackagePreviewReport&) const = default;
};

// Fails with SharedOverride when the package would replace an override that a kept store
// profile still binds.
Result<PackagePreviewReport, PackageError> build_package_preview(const ConfigPayload& payload,
                                                                 const store::StoreSchema& store);

// Every process rule's target must be "DIRECT", "REJECT", a proxy group or an outbound of
// `config`; every enabled rule set's target one of collect_outbound_names (proxies included).
// Fails with Policies, also when `config` does not read.
Result<void, PackageError> check_package_policies(const ConfigPayload& payload,
                                                  std::string_view config);

}  // namespace korvalen::render
