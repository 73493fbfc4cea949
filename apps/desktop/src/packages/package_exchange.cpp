/*
 * Writes the configuration part of the store to a package file and brings such a file back in two
 * steps. The preview reads and validates the file, then leaves its payload in the package slot
 * under a new id, with a fingerprint of the store it was compared with. The import takes the
 * payload by that id and merges it through a config change, refusing a store whose fingerprint has
 * moved. Where both locks are needed, the slot's is taken before the store's. Failures travel as
 * error codes, not as sentences.
 */
#include "packages/package_exchange.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/script_worker_path.h"
#include "app/uuid.h"
#include "engine/core_status_callback.h"
#include "korvalen/json/json_text.h"
#include "korvalen/platform/files.h"
#include "korvalen/render/render_config.h"
#include "korvalen/time/clock.h"
#include "packages/package_file.h"
#include "packages/store_fingerprint.h"
#include "shell/window_shell.h"
#include "transaction/config_change.h"
#include "updates/auto_update_marks.h"

namespace korvalen::desktop {
namespace {

using render::ConfigPackage;
using render::ConfigPayload;
using render::kMaxPackageBytes;
using render::PackageError;

constexpr const char* kErrorWrite = "pkg.errorWrite";
constexpr const char* kErrorRead = "pkg.errorRead";
constexpr const char* kErrorCommit = "pkg.errorCommit";
// Covers both an id with no pending package and a store that changed after the preview.
constexpr const char* kErrorStale = "pkg.errorStale";
constexpr const char* kErrorActive = "pkg.errorActive";
// The policy check of a store without an active profile: only DIRECT and REJECT are known.
constexpr std::string_view kNoPolicies = "proxy-groups: []";

std::string code(PackageError error) { return render::package_error_code(error); }

// Copies the parts a package carries, so that the caller can let go of the locks before it strips,
// validates and writes them.
ConfigPayload payload_of(const store::StoreSchema& store) {
  return ConfigPayload{store.profiles, store.overrides, store.active_profile, store.process_rules,
                       store.rule_sets};
}

// Removes the items of `list` whose id one of `incoming` carries; the rest keep their order.
template <typename T>
void remove_replaced(std::vector<T>& list, const std::vector<T>& incoming) {
  // The views point into `incoming`, which must therefore be another vector than `list`.
  std::set<std::string_view> ids;
  for (const T& item : incoming) ids.insert(item.id);
  std::erase_if(list, [&ids](const T& item) { return ids.contains(item.id); });
}

// Used after remove_replaced, so replaced items move to the end: a, b, c merged with b, d becomes
// a, c, b, d.
template <typename T>
void append(std::vector<T>& list, const std::vector<T>& incoming) {
  list.insert(list.end(), incoming.begin(), incoming.end());
}

// True when the package brings process rules, rule sets or a selection of its own, or replaces the
// profile that is active in the store. Other packages spare merge_unchecked the rendering of the
// whole configuration.
bool policy_check_needed(const ConfigPayload& payload, const store::StoreSchema& store) {
  if (!payload.process_rules.empty() || !payload.rule_sets.empty() || payload.active_profile) {
    return true;
  }
  if (!store.active_profile) return false;
  return std::any_of(payload.profiles.begin(), payload.profiles.end(),
                     [&store](const store::Profile& p) { return p.id == *store.active_profile; });
}

// Changes `store` in place, and the last checks need the merged result. An error can therefore
// come back after the lists were altered, and a store whose merge failed must not be kept.
Result<void, std::string> merge_unchecked(store::StoreSchema& store, const MergeContext& context) {
  const std::optional<StoreFingerprint> fingerprint = compute_store_fingerprint(store);
  if (!fingerprint) return unexpected(std::string(kErrorCommit));
  // The user agreed to a preview of one particular store; any other state needs a new preview.
  if (*fingerprint != context.fingerprint) return unexpected(std::string(kErrorStale));
  const ConfigPayload& payload = context.payload;
  const bool check_policies = policy_check_needed(payload, store);
  auto report = render::build_package_preview(payload, store);
  if (!report) return unexpected(code(report.error()));
  // The limits hold for the merged totals, so the store's present count goes in with what is
  // added. Going over either limit is reported under the same code as a policy conflict.
  if (report->policy_conflicts != 0 ||
      store.process_rules.size() + report->added_process_rules > render::kMaxPackageProcessRules ||
      store.rule_sets.size() + report->added_rule_sets > render::kMaxPackageRuleSets) {
    return unexpected(code(PackageError::Policies));
  }

  remove_replaced(store.profiles, payload.profiles);
  remove_replaced(store.overrides, payload.overrides);
  remove_replaced(store.process_rules, payload.process_rules);
  append(store.process_rules, payload.process_rules);
  // The payload is const here, so the new times are set on a copy.
  std::vector<store::RuleSet> rule_sets = payload.rule_sets;
  // Entries carried by the package count as fresh as of the import.
  const std::uint64_t now = now_unix_secs();
  for (store::RuleSet& rule_set : rule_sets) rule_set.updated_at = now;
  remove_replaced(store.rule_sets, rule_sets);
  append(store.rule_sets, rule_sets);
  append(store.profiles, payload.profiles);
  append(store.overrides, payload.overrides);
  // A package without a selection leaves the store's own in place.
  if (payload.active_profile) store.active_profile = payload.active_profile;

  // Without an active profile there is no configuration to render, so the payload is checked
  // against an empty group list. This happens whatever policy_check_needed answered.
  if (!store.active_profile) {
    auto checked = render::check_package_policies(payload, kNoPolicies);
    if (!checked) return unexpected(code(checked.error()));
    return {};
  }
  if (!check_policies) return {};
  // Rendered from the merged store, so that targets which the package itself brings into the
  // active profile are there to be found.
  auto rendered = render::render_config(store, true, script_worker_executable());
  if (!rendered) return unexpected(std::string(kErrorActive));
  auto checked = render::check_package_policies(payload, rendered->text);
  if (!checked) return unexpected(code(checked.error()));
  return {};
}

}  // namespace

Result<void, std::string> export_config_package_to(AppState& state,
                                                   const std::filesystem::path& path,
                                                   std::uint64_t created_at) {
  ConfigPackage package;
  {
    // An import holds the slot for its whole run, so waiting for it here means the copy is taken
    // before or after an import, not during one. Both locks are gone before the file is written.
    const auto slot = state.package_slot.lock();
    const auto live = state.store.lock();
    package.payload = payload_of(live->handle.store);
    package.schema_version = live->handle.store.schema_version;
  }
  // Stripped first, so that what is validated is exactly what gets written.
  render::strip_runtime_state(package.payload);
  if (auto valid = render::validate_config_package(package.payload); !valid) {
    return unexpected(code(valid.error()));
  }
  package.created_at = created_at;
  const std::string text = render::write_config_package(package);
  // Checked before the write, so a package that is too large leaves a file already at `path` as it
  // was.
  if (text.size() > kMaxPackageBytes) return unexpected(code(PackageError::Size));
  if (!platform::write_file_atomic(path, text)) return unexpected(std::string(kErrorWrite));
  return {};
}

Result<PackagePreview, std::string> preview_config_package_file(AppState& state,
                                                                const std::filesystem::path& path) {
  auto bytes = read_package_file(path);
  if (!bytes) {
    // Only an excessive size has a code of its own; every other read failure gets the general one.
    return unexpected(bytes.error() == PackageReadError::Size ? code(PackageError::Size)
                                                              : std::string(kErrorRead));
  }
  auto package = render::read_config_package(*bytes);
  if (!package) return unexpected(code(package.error()));
  ConfigPayload& payload = package->payload;
  render::strip_runtime_state(payload);
  if (auto valid = render::validate_config_package(payload); !valid) {
    return unexpected(code(valid.error()));
  }

  // Reading and validating are done before the locks are taken. From here both are held to the
  // end, so the report and the fingerprint describe the same state of the store.
  const auto slot = state.package_slot.lock();
  const auto live = state.store.lock();
  auto report = render::build_package_preview(payload, live->handle.store);
  if (!report) return unexpected(code(report.error()));
  const std::optional<StoreFingerprint> fingerprint =
      compute_store_fingerprint(live->handle.store);
  if (!fingerprint) return unexpected(std::string(kErrorCommit));
  PackagePreview preview{uuid_v4_hyphenated(), *report};
  // The payload is moved away here, so the report has to be built before this. The id is copied,
  // as the caller needs it too.
  put_pending_package(*slot, PendingConfigPackage{preview.id, std::move(payload), *fingerprint});
  return preview;
}

CommandValue package_preview_json(const PackagePreview& preview) {
  const render::PackagePreviewReport& r = preview.report;
  CommandValue report = CommandValue::object();
  report["added_profiles"] = r.added_profiles;
  report["replaced_profiles"] = r.replaced_profiles;
  report["added_overrides"] = r.added_overrides;
  report["replaced_overrides"] = r.replaced_overrides;
  report["selects_profile"] = r.selects_profile;
  report["added_process_rules"] = r.added_process_rules;
  report["replaced_process_rules"] = r.replaced_process_rules;
  report["added_rule_sets"] = r.added_rule_sets;
  report["replaced_rule_sets"] = r.replaced_rule_sets;
  report["policy_conflicts"] = r.policy_conflicts;
  report["same_name_items"] = r.same_name_items;
  report["unverified_targets"] = r.unverified_targets;
  CommandValue answer = CommandValue::object();
  // The id that import_config_package and cancel_config_package expect back.
  answer["id"] = preview.id;
  answer["report"] = std::move(report);
  return answer;
}

// Keeps the merge's own error in the context, where import_config_package finds it after the
// config change has failed.
Result<void, std::string> merge_config_package(store::StoreSchema& store, MergeContext& context) {
  auto merged = merge_unchecked(store, context);
  if (merged) {
    // The same merge is handed to the config change twice and may run again, so a success wipes
    // the error of an earlier run.
    context.error.reset();
  } else {
    context.error = merged.error();
  }
  return merged;
}

Result<void, std::string> import_config_package(App& app, AppState& state, std::string_view id) {
  // The active profile afterwards; the slot is held from the take to the generation's rise.
  const auto imported = [&]() -> Result<std::optional<std::string>, std::string> {
    const auto slot = state.package_slot.lock();
    const std::shared_ptr<PendingConfigPackage> pending = take_pending_package(*slot, id);
    if (!pending) return unexpected(std::string(kErrorStale));
    MergeContext context{pending->payload, pending->fingerprint, std::nullopt};
    const ConfigMutation merge = [&context](store::StoreSchema& store) {
      return merge_config_package(store, context);
    };
    if (auto changed = run_config_change(app, state, ConfigChange{merge, merge}); !changed) {
      // The merge's error says more than the change's. When the merge never ran, or succeeded and
      // a later step failed, none is set and the commit error stands in.
      return unexpected(context.error.value_or(kErrorCommit));
    }
    std::optional<std::string> active = state.store.lock()->handle.store.active_profile;
    // Reached only after a successful change, so a failed import leaves the generation and the
    // update marks alone.
    ++slot->import_generation;
    clear_all_auto_update_marks();
    return active;
  }();
  if (!imported) return unexpected(imported.error());
  // The slot was released when the lambda returned, so whatever these events set off can take it
  // again.
  emit_to_all_windows(app, "profile://updated", "\"\"");
  // Sent after every import, even when the selection stayed the same; no active profile is sent as
  // an empty JSON string.
  emit_to_all_windows(app, "profile://switched",
                      json::dump_text(nlohmann::json(imported->value_or(""))));
  refresh_tray_hook(app);
  return {};
}

// An id that matches no pending package is ignored, so cancelling after an import does no harm.
void cancel_config_package(AppState& state, std::string_view id) {
  auto slot = state.package_slot.lock();
  (void)take_pending_package(*slot, id);
}

}  // namespace korvalen::desktop
