#pragma once

// The recovery journal sysproxy-journal.json: the proxy settings every network service had
// before this program took it over, written before any setting changes, and the give-back that
// writes them back. A give-back changes only services whose settings still show this program's
// own proxy; anything the user or another program set since is left alone and is no failure.
// The journal is deleted only after the settings are back; every failed give-back keeps it, except
// that a file read whole but not a journal is moved aside to "sysproxy-journal.json.unreadable".
//
// File form: {"port":N,"snapshot":{...}} (compact). Read with the keys in any order, unknown keys
// skipped, a repeated key refused, or as the array [port, snapshot]; both fields required.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "sysproxy/proxy_services.h"
#include "sysproxy/proxy_snapshot.h"
#include "sysproxy/sysproxy_manager.h"

namespace korvalen::desktop {

struct Journal {
  std::uint16_t port = 0;
  SnapshotMap snapshot;
  bool operator==(const Journal&) const = default;
};

std::string serialize_journal(const Journal& journal);

// The caller holds the operation lock. Creates the journal's directory when missing.
ProxyResult write_proxy_journal(SysProxyManager& manager, std::uint16_t port,
                                const SnapshotMap& map);

// The journal in the file, or none when the file is missing or unreadable. JSON of another shape
// is unreadable too: a give-back from it could not tell the user's settings from ours.
std::optional<Journal> parse_journal(const std::filesystem::path& path);

// The bytes read as a Journal (white space around it allowed), or the reader's error.
Result<Journal, json::JsonError> parse_journal_bytes(std::string_view bytes);

// True when http, https and socks all point at exactly 127.0.0.1:`port` and no automatic
// configuration (URL or auto-detect) is in force.
bool is_own_proxy_snapshot(const ServiceSnapshot& snapshot, std::uint16_t port);

// The give-back; the caller holds the operation lock. On success the journal file is gone and the
// enabled port absent; on failure both are as they were (services handled before the failing
// step stay as written), but an unreadable journal is set aside. With `keep_journal` the file stays even on success, for a takeover that
// replaces it with its own journal only once that is written.
ProxyResult restore_system_proxy_from_journal(SysProxyManager& manager, bool keep_journal = false);

// Takes the operation lock around restore_system_proxy_from_journal.
ProxyResult restore_system_proxy_locked(SysProxyManager& manager);

}  // namespace korvalen::desktop
