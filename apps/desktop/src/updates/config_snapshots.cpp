/*
 * Lists the saved snapshots of the store and puts the sections of a chosen one back into the live
 * store. Listing reads and summarises the files under the store lock. Restoring reads one file
 * under that lock, lets go of it, and hands the copying to run_config_change; the follow-up work
 * is done only when that succeeds.
 */
#include "updates/config_snapshots.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "engine/core_status_callback.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/store/store_persistence.h"
#include "shell/window_shell.h"
#include "transaction/config_change.h"
#include "updates/auto_update_marks.h"

namespace korvalen::desktop {
namespace {

// Whole seconds of the file's last write; 0 when unknown or before 1970.
std::uint64_t modified_secs(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

// `active` holds the profile's name, not its id. It stays null when the snapshot has no active
// profile or names one that is not among its profiles.
CommandValue snapshot_entry(const std::filesystem::path& path, const store::StoreSchema& snapshot) {
  CommandValue active = nullptr;
  if (snapshot.active_profile) {
    if (const store::Profile* profile =
            store::find_profile(snapshot.profiles, *snapshot.active_profile)) {
      active = profile->name;
    }
  }
  CommandValue entry = CommandValue::object();
  entry["id"] = path.filename().string();
  entry["at"] = modified_secs(path);
  entry["profiles"] = snapshot.profiles.size();
  entry["overrides"] = snapshot.overrides.size();
  entry["active"] = std::move(active);
  return entry;
}

}  // namespace

Result<CommandValue, std::string> list_config_snapshots(AppState& state) {
  const auto live = state.store.lock();
  const std::filesystem::path& store_path = live->handle.path;
  auto listed = store::list_snapshots(store_path);
  if (!listed) return unexpected(listed.error().to_string());
  CommandValue entries = CommandValue::array();
  // The listing is walked backwards to put the newest first. A file that fails to read is skipped,
  // so one bad snapshot does not hide the others.
  for (auto path = listed->rbegin(); path != listed->rend(); ++path) {
    const auto snapshot = store::restore_snapshot(store_path, path->filename().native());
    if (!snapshot) continue;
    entries.push_back(snapshot_entry(*path, *snapshot));
  }
  return entries;
}

void apply_snapshot_sections(store::StoreSchema& store, const store::StoreSchema& snapshot) {
  store.profiles = snapshot.profiles;
  store.overrides = snapshot.overrides;
  store.active_profile = snapshot.active_profile;
  store.process_rules = snapshot.process_rules;
  store.rule_sets = snapshot.rule_sets;
}

Result<void, std::string> restore_config_snapshot(App& app, AppState& state,
                                                  std::string_view id) {
  store::StoreSchema snapshot;
  {
    const auto live = state.store.lock();
    auto read = store::restore_snapshot(live->handle.path, id);
    if (!read) return unexpected(read.error().to_string());
    snapshot = std::move(read).value();
  }
  // The same mutation fills both parts of the change. It copies from `snapshot` and moves nothing
  // out, so it gives the same result however often it runs; `snapshot` must outlive the change,
  // being captured by reference.
  const ConfigMutation apply = [&snapshot](store::StoreSchema& store) -> Result<void, std::string> {
    apply_snapshot_sections(store, snapshot);
    return {};
  };
  KV_TRY_VOID(run_config_change(app, state, ConfigChange{apply, apply}));
  // Reached only after a successful change. The old marks counted failures of the profiles and
  // rule sets that were just replaced.
  clear_all_auto_update_marks();
  emit_to_all_windows(app, "profile://updated", "\"\"");
  refresh_tray_hook(app);
  return {};
}

}  // namespace korvalen::desktop
