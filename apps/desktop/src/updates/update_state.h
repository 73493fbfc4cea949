#pragma once

// What the program keeps between an update check, the download and the installation, for the
// life of the process (nothing is stored on disk):
// - the pending update the last successful check found (replaced by each such check, never
//   emptied);
// - the update state the UI shows ("update://state", update_state_get);
// - the downloaded package, verified, in memory (replaced by each successful download);
// - the download-in-progress flag and the installation lock.
// Each slot has a lock of its own, held only to copy or replace its content, never two at once
// and never across a transfer, an event, a notice or a tray rebuild.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/app_handle.h"
#include "app/guarded.h"
#include "korvalen/base/result.h"
#include "updates/update_install.h"
#include "updates/updater.h"

namespace korvalen::desktop {

struct UpdateState {
  std::string version;
  std::optional<std::string> notes;
  bool downloaded = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress;  // received, total (0: unknown)

  bool operator==(const UpdateState&) const = default;
};

// Managed state: one per application.
struct UpdateSlots {
  // The updater every check starts from: manifest address, key and running version.
  UpdaterSettings settings;
  // How long one check may take before it is abandoned.
  std::chrono::milliseconds check_timeout{20'000};
  // The least time between two progress notices or progress events of one download.
  std::chrono::milliseconds progress_interval{250};
  // The update-check thread's first pass after its start, and the pause after each pass.
  std::chrono::milliseconds first_check_delay{30'000};
  std::chrono::milliseconds check_period{std::chrono::hours(6)};
  // The dpkg database that tells whether the Debian package installed us; empty: dpkg's own.
  std::filesystem::path dpkg_admin_dir;

  Guarded<std::optional<UpdateHandle>> pending;
  Guarded<std::optional<UpdateState>> state;
  Guarded<std::shared_ptr<const std::string>> package;
  std::atomic<bool> downloading{false};
  std::mutex install_lock;  // guards no data: one installation attempt at a time
};

// The slots of the running application, made with the application configuration's updater
// settings on first use.
std::shared_ptr<UpdateSlots> update_slots(App& app);

// Compact JSON: null, or {"version","notes","downloaded","progress"} in this order.
std::string update_state_json(const std::optional<UpdateState>& state);

std::optional<UpdateState> current_update_state(App& app);
// Replaces the state, emits "update://state" and rebuilds the tray menu.
void set_update_state(App& app, std::optional<UpdateState> state);
void emit_update_state(App& app, const std::optional<UpdateState>& state);

// Downloads the pending update with progress notices and keeps the verified package. Success
// at once, doing nothing, while another download runs.
Result<void, std::string> download_pending_update(App& app);

// "400 KB", "1000 KB", "1.5 MB": decimal units.
std::string download_size_text(std::uint64_t bytes);

}  // namespace korvalen::desktop
