#pragma once

// What the start of korvalen-desktop and the end of the desktop session do with a system proxy
// this program may have left pointing at its port.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {

// Before anything else starts: when the data directory holds a journal whose port has no
// listener (the previous instance died, kill -9 included), the settings are given back. Skipped
// while another instance holds the data directory's lock. Diagnostics go to standard error.
void heal_stale_system_proxy();

// The manager of the setup sequence, with the bypass list from the stored entries (the whole list
// validated; when that fails, each valid entry on its own).
std::shared_ptr<SysProxyManager> new_sysproxy_manager(
    const std::filesystem::path& data_dir, const std::vector<std::string>& stored_bypass);
void apply_stored_proxy_bypass(SysProxyManager& manager, const std::vector<std::string>& stored);

// No core was adopted: a journal left behind is given back. True when one existed and was.
bool recover_stale_system_proxy(SysProxyManager& manager);

// A core was adopted: the journal's port becomes the enabled port (when not 0).
std::optional<std::uint16_t> restore_sysproxy_state_from_journal(SysProxyManager& manager);

// SIGTERM, SIGHUP or SIGINT (how a desktop session ends its programs): the proxy is given back
// once per process, when this program's own proxy is on. Runs on the main thread.
void give_back_at_session_end(App& app);

// Fills the system-proxy part of the engine manager's core-status hooks.
void register_sysproxy_core_status_hooks(App& app);

}  // namespace korvalen::desktop
