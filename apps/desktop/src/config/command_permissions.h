#pragma once

// Which window may call which platform command. The window shell's plugins publish manifests
// (an allow- and a deny- permission per command, and a default set); the application grants
// permissions to its two windows by label; the grants resolve into a table of command keys
// "plugin:{plugin}|{command}" that every platform call is checked against. The application's
// own UI commands from its own pages are not checked here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"

namespace korvalen::desktop {

struct Permission {
  std::string identifier;  // "allow-set-title", "deny-set-title"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionSet {
  std::string identifier;
  // A permission of the same manifest by identifier, or "{plugin}:{identifier}" of another.
  std::vector<std::string> members;
};

struct PluginManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier
};

struct Grant {
  std::vector<std::string> windows;  // label patterns
  std::vector<std::string> webviews;
  bool local = true;
  std::vector<std::string> permissions;  // "{plugin}:{identifier}" references
};

struct ResolvedEntry {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::optional<std::string> remote_url_pattern;
  std::optional<std::uint64_t> scope_id;
  bool operator==(const ResolvedEntry&) const = default;
};

struct CommandAuthority {
  std::map<std::string, PluginManifest> manifests;            // by plugin name
  std::map<std::string, std::vector<ResolvedEntry>> allowed;  // by command key
  std::map<std::string, std::vector<ResolvedEntry>> denied;
};

// The window shell's plugin manifests as this application ships them.
std::map<std::string, PluginManifest> plugin_manifests();
// The grants to the windows "main" and "notifications".
std::vector<Grant> window_grants();
// Manifests plus the tables resolved from the grants.
CommandAuthority build_command_authority();

struct CallOrigin {
  bool local = true;  // the application's own embedded content
  std::string url;    // the page's URL when remote
};

// "Command {command} not allowed by ACL": the refusal of a call that no grant lets through.
std::string command_not_allowed_text(std::string_view command);

// Checks one call. Allowed: the entries that let it through (none for an application command
// from a local page, which is not checked). Refused: "Command {command} not allowed by ACL".
Result<std::vector<ResolvedEntry>, std::string> check_command(const CommandAuthority& authority,
                                                              std::string_view command,
                                                              const CallOrigin& origin,
                                                              std::string_view window_label,
                                                              std::string_view webview_label);

}  // namespace korvalen::desktop
