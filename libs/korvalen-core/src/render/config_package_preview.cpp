/*
 * Works out what importing a config package would do to the store, and checks the package's policy
 * targets against a config. build_package_preview changes nothing: it splits the store into items
 * the package replaces, matched by id, and items that are kept, then counts additions,
 * replacements, repeated names and targets it cannot confirm. Those counts inform, while a kept
 * profile sharing an override with the package stops the preview. check_package_policies instead
 * refuses missing targets.
 */
#include "korvalen/render/config_package_preview.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/render/target_names.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::render {
namespace {

using store::Profile;
using TextSet = std::set<std::string, std::less<>>;

template <typename Item>
TextSet ids_of(const std::vector<Item>& items) {
  TextSet ids;
  for (const Item& item : items) ids.insert(item.id);
  return ids;
}

template <typename Item>
std::vector<const Item*> kept_items(const std::vector<Item>& store_items,
                                    const TextSet& package_ids) {
  std::vector<const Item*> kept;
  for (const Item& item : store_items) {
    // The pointers refer into store_items, so the result is valid only while that vector stays
    // unchanged.
    if (!package_ids.contains(item.id)) kept.push_back(&item);
  }
  return kept;
}

// Replaced: store items whose id a package item has; added: the rest of the package's items.
template <typename Item>
void count_changes(const std::vector<Item>& package_items, const std::vector<Item>& store_items,
                   const TextSet& package_ids, std::uint64_t& added, std::uint64_t& replaced) {
  replaced = static_cast<std::uint64_t>(
      std::count_if(store_items.begin(), store_items.end(),
                    [&](const Item& item) { return package_ids.contains(item.id); }));
  const auto total = static_cast<std::uint64_t>(package_items.size());
  // With 3 package items and 2 of their ids in the store, 2 are replaced and 1 is added. The guard
  // keeps the unsigned subtraction from wrapping should the store hold an id twice.
  added = total > replaced ? total - replaced : 0;
}

// How many texts, walking the kept store items then the package items, were met before.
template <typename Item, typename Field>
std::uint64_t repeats(const std::vector<const Item*>& kept, const std::vector<Item>& package_items,
                      Field field) {
  // The set keeps views, not copies, so field must return a view into the item itself and not into
  // a temporary.
  std::set<std::string_view> seen;
  std::uint64_t count = 0;
  for (const Item* item : kept) count += !seen.insert(field(*item)).second;
  // Kept "a", "b" and package "b", "c", "b" count 2: the first "b" meets the store's and the
  // second meets it again.
  for (const Item& item : package_items) count += !seen.insert(field(item)).second;
  return count;
}

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  const auto found = std::find_if(profiles.begin(), profiles.end(),
                                  [&](const Profile& profile) { return profile.id == id; });
  return found == profiles.end() ? nullptr : &*found;
}

// The names the profile that will be active offers; only the built-in policies when there is
// none or its content does not read.
TextSet names_of_active_profile(const ConfigPayload& payload, const store::StoreSchema& store) {
  TextSet names = {"DIRECT", "REJECT"};
  // The package's own selection wins; without one the store's current selection stays in force.
  const std::optional<std::string>& active =
      payload.active_profile ? payload.active_profile : store.active_profile;
  if (!active) return names;
  const Profile* profile = find_profile(payload.profiles, *active);
  // The package is searched first because its profile would replace the store's one with the same
  // id.
  if (profile == nullptr) profile = find_profile(store.profiles, *active);
  if (profile == nullptr) return names;
  const auto document = yaml::read_yaml_sorted(profile->content, yaml::kConfigReadLimits);
  if (!document) return names;
  for (std::string& name : collect_outbound_names(*document)) names.insert(std::move(name));
  return names;
}

std::uint64_t count_unverified(const ConfigPayload& payload, const TextSet& known) {
  std::uint64_t count = 0;
  for (const store::ProcessRule& rule : payload.process_rules) {
    count += !known.contains(rule.target);
  }
  for (const store::RuleSet& rule_set : payload.rule_sets) {
    // A disabled rule set is left out, so an unknown target there is not reported.
    count += rule_set.enabled && !known.contains(rule_set.target);
  }
  return count;
}

}  // namespace

Result<PackagePreviewReport, PackageError> build_package_preview(const ConfigPayload& payload,
                                                                 const store::StoreSchema& store) {
  const TextSet package_profile_ids = ids_of(payload.profiles);
  const TextSet package_override_ids = ids_of(payload.overrides);
  const std::vector<const Profile*> kept_profiles = kept_items(store.profiles, package_profile_ids);
  // Replacing such an override would also change a profile that the package does not carry, so the
  // import is refused. A store profile that the package replaces is not looked at.
  for (const Profile* profile : kept_profiles) {
    for (const std::string& id : profile->override_ids) {
      if (package_override_ids.contains(id)) return unexpected(PackageError::SharedOverride);
    }
  }

  PackagePreviewReport report;
  count_changes(payload.profiles, store.profiles, package_profile_ids, report.added_profiles,
                report.replaced_profiles);
  count_changes(payload.overrides, store.overrides, package_override_ids, report.added_overrides,
                report.replaced_overrides);
  const TextSet package_rule_ids = ids_of(payload.process_rules);
  count_changes(payload.process_rules, store.process_rules, package_rule_ids,
                report.added_process_rules, report.replaced_process_rules);
  const TextSet package_rule_set_ids = ids_of(payload.rule_sets);
  count_changes(payload.rule_sets, store.rule_sets, package_rule_set_ids, report.added_rule_sets,
                report.replaced_rule_sets);

  // The explicit return type matters: without it the lambda would return a copy of the string and
  // repeats would keep views of destroyed text.
  const auto process = [](const store::ProcessRule& rule) -> std::string_view {
    return rule.process;
  };
  const auto name = [](const auto& item) -> std::string_view { return item.name; };
  report.policy_conflicts =
      repeats(kept_items(store.process_rules, package_rule_ids), payload.process_rules, process) +
      repeats(kept_items(store.rule_sets, package_rule_set_ids), payload.rule_sets, name);
  // Profiles and overrides are counted apart, so a profile and an override with one name are no
  // repeat.
  report.same_name_items =
      repeats(kept_profiles, payload.profiles, name) +
      repeats(kept_items(store.overrides, package_override_ids), payload.overrides, name);
  report.unverified_targets = count_unverified(payload, names_of_active_profile(payload, store));
  report.selects_profile = payload.active_profile.has_value();
  return report;
}

Result<void, PackageError> check_package_policies(const ConfigPayload& payload,
                                                  std::string_view config) {
  auto document = yaml::read_yaml_sorted(config, yaml::kConfigReadLimits);
  // An unreadable config counts as a policy failure, since no target can be confirmed.
  if (!document) return unexpected(PackageError::Policies);
  const std::vector<std::string> outbound_list = collect_outbound_names(*document);
  const TextSet outbound_names(outbound_list.begin(), outbound_list.end());
  for (const store::RuleSet& rule_set : payload.rule_sets) {
    if (rule_set.enabled && !outbound_names.contains(rule_set.target)) {
      return unexpected(PackageError::Policies);
    }
  }
  // A process rule may name only a group or an outbound, not a single proxy.
  if (document->is_object()) document->erase("proxies");
  // Collected again after "proxies" is gone; the full list above had to be taken before that,
  // because rule sets may still name a single proxy.
  const std::vector<std::string> group_list = collect_outbound_names(*document);
  const TextSet process_targets(group_list.begin(), group_list.end());
  for (const store::ProcessRule& rule : payload.process_rules) {
    if (!process_targets.contains(rule.target)) return unexpected(PackageError::Policies);
  }
  return {};
}

}  // namespace korvalen::render
