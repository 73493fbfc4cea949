#pragma once

// Moving the configuration between installations through package files: export of the current
// profiles, overrides, active-profile choice, process rules and rule sets; preview of a package
// file (read, checked, compared with the store and kept pending under a fresh id); import of
// the pending package through a configuration change, or its cancel. Every failure is a "pkg."
// code text that the UI translates.
//
// Lock order: the pending-package slot first, then the exit mutex (inside the configuration
// change), then the configuration mutex. File work, parsing and checks hold no lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/command_args.h"
#include "korvalen/base/result.h"
#include "korvalen/render/config_package_preview.h"
#include "korvalen/store/store_schema.h"
#include "packages/pending_package.h"

namespace korvalen::desktop {

// Writes the store's package sections to `path` atomically. `created_at` is the Unix time the
// package records.
Result<void, std::string> export_config_package_to(AppState& state,
                                                   const std::filesystem::path& path,
                                                   std::uint64_t created_at);

struct PackagePreview {
  std::string id;
  render::PackagePreviewReport report;
};

// Reads and checks the package at `path` and makes it the pending package; the slot is left as
// it was on any failure.
Result<PackagePreview, std::string> preview_config_package_file(AppState& state,
                                                                const std::filesystem::path& path);

// {"id", "report": {the twelve counts in their fixed order}}.
CommandValue package_preview_json(const PackagePreview& preview);

// What the change and the commit of an import share.
struct MergeContext {
  const render::ConfigPayload& payload;
  const StoreFingerprint& fingerprint;
  std::optional<std::string> error;  // the last merge's failure code; none after a success
};

// Merges the package into `store` (replace by id, append, take the active profile) after the
// fingerprint, report and limit checks, then checks the package's policy targets against the
// resulting configuration. On failure `store` may be half-merged and must be dropped.
Result<void, std::string> merge_config_package(store::StoreSchema& store, MergeContext& context);

// Imports the pending package `id`: "pkg.errorStale" when it is not the pending one. Whatever the
// outcome after that, the pending package is used up. On success the import generation rises,
// every failure mark goes, and "profile://updated" and "profile://switched" are emitted. `app`
// must be owned by a shared handle.
Result<void, std::string> import_config_package(App& app, AppState& state, std::string_view id);

// Drops the pending package when its id is `id`; anything else stays.
void cancel_config_package(AppState& state, std::string_view id);

}  // namespace korvalen::desktop
