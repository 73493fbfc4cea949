/*
 * Decides which window may call which command. A static table of plugins and commands becomes
 * manifests with one allow and one deny permission per command; the window grants are then
 * expanded through these manifests into two maps from command key to entries, one for allowed and
 * one for denied commands. check_command looks up those maps for each "plugin:" command, with
 * denials first, and lets other commands through only from a local origin. The maps have to be
 * built by build_command_authority before calls can be checked against them.
 */
#include "config/command_permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <utility>

#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

// One row of the table from which plugin_manifests builds a PluginManifest. The views point at
// string literals, so they stay valid for the whole run.
struct ManifestSource {
  std::string_view plugin;
  // Written with underscores, as in the command key. The matching permission names use dashes, so
  // is_enabled here belongs to "is-enabled" in default_members.
  std::vector<std::string_view> commands;
  // Members of the default set: "allow-" permissions of this manifest without the prefix, or
  // full references to other manifests (they contain ':').
  std::vector<std::string_view> default_members;
};

// Built on the first call and shared afterwards. A command listed here but left out of
// default_members still gets its permissions, yet a window may call it only if a grant names it; a
// default member without a matching command is skipped by expand without an error.
const std::vector<ManifestSource>& manifest_sources() {
  static const std::vector<ManifestSource> sources = {
      {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is-enabled"}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "shell_version", "version"},
       {"version", "name", "shell-version", "identifier", "bundle-type", "register-listener",
        "remove-listener", "supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"listen", "unlisten", "emit", "emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from-bytes", "from-path", "rgba", "size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove-at",
        "items",
        "get",
        "popup",
        "create-default",
        "set-as-app-menu",
        "set-as-window-menu",
        "text",
        "set-text",
        "is-enabled",
        "set-enabled",
        "set-accelerator",
        "set-as-windows-menu-for-nsapp",
        "set-as-help-menu-for-nsapp",
        "is-checked",
        "set-checked",
        "set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"resolve-directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is-absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {"new", "get-by-id", "remove-by-id", "set-icon", "set-menu", "set-tooltip", "set-title",
        "set-visible", "set-temp-dir-path", "set-icon-as-template", "set-icon-with-as-template",
        "set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"get-all-webviews", "webview-position", "webview-size", "internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"get-all-windows",    "scale-factor",
        "inner-position",     "outer-position",
        "inner-size",         "outer-size",
        "is-fullscreen",      "is-minimized",
        "is-maximized",       "is-focused",
        "is-decorated",       "is-resizable",
        "is-maximizable",     "is-minimizable",
        "is-closable",        "is-visible",
        "is-enabled",         "title",
        "current-monitor",    "primary-monitor",
        "monitor-from-point", "available-monitors",
        "cursor-position",    "theme",
        "is-always-on-top",   "activity-name",
        "scene-identifier",   "internal-toggle-maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get-current"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download-and-install"}},
  };
  return sources;
}

// Turns a command name into the form used in permission names: "emit_to" gives "emit-to". Command
// keys keep the underscores, so this must not be applied to them.
std::string dashed(std::string_view command) {
  std::string text(command);
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

// "core:event:default" → ("core:event", "default"): the plugin is everything before the last ':'.
std::pair<std::string, std::string> split_reference(std::string_view reference) {
  // The last colon is the right one because plugin names contain colons themselves; the first
  // would split "core:event:default" into "core" and "event:default". Text without a colon comes
  // back whole in both parts, as npos + 1 wraps to 0.
  const std::size_t colon = reference.rfind(':');
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// The command key's plugin part drops the "core:" of the shell's built-in plugins.
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string_view part = plugin;
  // Five is the length of "core:". So "core:window" with "start_dragging" gives
  // "plugin:window|start_dragging", and "updater" with "check" gives "plugin:updater|check".
  if (part.starts_with("core:")) part.remove_prefix(5);
  return "plugin:" + std::string(part) + "|" + std::string(command);
}

// The permissions that `identifier` of `plugin` stands for, sets expanded, in stored order.
void expand(const std::map<std::string, PluginManifest>& manifests, const std::string& plugin,
            const std::string& identifier,
            std::vector<std::pair<std::string, const Permission*>>& out) {
  const auto manifest = manifests.find(plugin);
  // An unknown plugin adds nothing and reports no error, so a misspelt grant shows up only as a
  // refused command.
  if (manifest == manifests.end()) return;
  // "core:default" arrives as plugin "core" with "default". Its member "core:event:default" leads
  // to the event manifest, whose member "allow-listen" finally yields a permission owned by
  // "core:event". The recursion ends because the sets in the table form no cycle; a set that led
  // back to itself would never finish.
  if (identifier == manifest->second.default_set.identifier) {
    for (const std::string& member : manifest->second.default_set.members) {
      if (member.find(':') == std::string::npos) {
        expand(manifests, plugin, member, out);
      } else {
        const auto [other_plugin, other_identifier] = split_reference(member);
        expand(manifests, other_plugin, other_identifier, out);
      }
    }
    return;
  }
  // A single permission is added as a pointer into `manifests`, so `out` may be used only while
  // that map lives. An unknown name is skipped.
  const auto permission = manifest->second.permissions.find(identifier);
  if (permission != manifest->second.permissions.end())
    out.emplace_back(plugin, &permission->second);
}

// True when at least one shell pattern fits the label; an empty list matches nothing.
bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string text(label);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
  });
}

bool context_matches(const ResolvedEntry& entry, const CallOrigin& origin) {
  // A local entry applies to local callers only and never looks at a URL.
  if (entry.local) return origin.local;
  // A remote entry needs both a remote caller and a URL pattern; without a pattern it matches
  // nobody.
  if (origin.local || !entry.remote_url_pattern) return false;
  // With flags 0, '*' also matches '/', so one star can span several path segments of the URL.
  return ::fnmatch(entry.remote_url_pattern->c_str(), origin.url.c_str(), 0) == 0;
}

}  // namespace

// check_command gives this same text for each kind of refusal, so the caller cannot tell a denial
// from a missing grant.
std::string command_not_allowed_text(std::string_view command) {
  return text::format_text("Command {} not allowed by ACL", {command});
}

// Turns the table into manifests keyed by plugin name. The command "emit_to" of core:event becomes
// "allow-emit-to", which allows emit_to, and "deny-emit-to", which denies it.
std::map<std::string, PluginManifest> plugin_manifests() {
  std::map<std::string, PluginManifest> manifests;
  for (const ManifestSource& source : manifest_sources()) {
    PluginManifest manifest;
    manifest.default_set.identifier = "default";
    for (const std::string_view member : source.default_members) {
      // The colon tells the two member forms apart: "listen" becomes "allow-listen", while
      // "core:path:default" is kept as a full reference for expand to follow.
      manifest.default_set.members.push_back(member.find(':') == std::string_view::npos
                                                 ? "allow-" + std::string(member)
                                                 : std::string(member));
    }
    for (const std::string_view command : source.commands) {
      const std::string name(command);
      const std::string allow = "allow-" + dashed(command);
      const std::string deny = "deny-" + dashed(command);
      manifest.permissions[allow] = Permission{allow, {name}, {}};
      manifest.permissions[deny] = Permission{deny, {}, {name}};
    }
    // emplace keeps the first manifest of a name, so a second table row for the same plugin would
    // be dropped, not merged.
    manifests.emplace(source.plugin, std::move(manifest));
  }
  return manifests;
}

// The main window gets the core and updater defaults, plus start-dragging, which the window
// default set leaves out. The notifications window gets four event permissions and nothing else.
// Neither grant names autostart or deep-link, so a call such as "plugin:autostart|enable" is
// refused although its manifest exists.
std::vector<Grant> window_grants() {
  return {
      Grant{{"main"},
            {},
            true,
            {"core:default", "core:window:allow-start-dragging", "updater:default"}},
      Grant{{"notifications"},
            {},
            true,
            {"core:event:allow-emit", "core:event:allow-emit-to", "core:event:allow-listen",
             "core:event:allow-unlisten"}},
  };
}

// Resolves each permission reference of each grant into entries stored under command keys. The
// current grants lead only to "allow-" permissions, so `denied` stays empty until a grant names a
// "deny-" one.
CommandAuthority build_command_authority() {
  CommandAuthority authority;
  authority.manifests = plugin_manifests();
  for (const Grant& grant : window_grants()) {
    // One entry stands for the whole grant and is copied under each command the grant reaches. It
    // carries no URL pattern, so a grant that is not local would match no caller.
    const ResolvedEntry entry{grant.windows, grant.webviews, grant.local, std::nullopt,
                              std::nullopt};
    for (const std::string& reference : grant.permissions) {
      const auto [plugin, identifier] = split_reference(reference);
      std::vector<std::pair<std::string, const Permission*>> permissions;
      // The collected pointers refer into authority.manifests, which must stay unchanged while
      // this loop uses them.
      expand(authority.manifests, plugin, identifier, permissions);
      for (const auto& [owner, permission] : permissions) {
        for (const std::string& command : permission->allowed) {
          auto& entries = authority.allowed[command_key(owner, command)];
          // A grant can reach a command twice, for example through a default set and by name; the
          // entry is then stored once. Entries of different grants stay side by side:
          // "plugin:event|emit" holds one for main and one for notifications.
          if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
            entries.push_back(entry);
          }
        }
        for (const std::string& command : permission->denied) {
          // Repeats are not filtered here, since check_command stops at the first denial that
          // matches.
          authority.denied[command_key(owner, command)].push_back(entry);
        }
      }
    }
  }
  return authority;
}

// Returns the entries that permit the call, or the refusal text. For "plugin:event|emit_to" called
// locally from the notifications window, the main entry fails on the label and the other is kept.
// "plugin:updater|check" from the same window finds only the main entry and is refused.
Result<std::vector<ResolvedEntry>, std::string> check_command(const CommandAuthority& authority,
                                                              std::string_view command,
                                                              const CallOrigin& origin,
                                                              std::string_view window_label,
                                                              std::string_view webview_label) {
  const bool platform_command = command.starts_with("plugin:");
  if (!platform_command) {
    // The program's own commands have no entries, so success is an empty list here; callers must
    // not read an empty list as a refusal.
    if (origin.local) return std::vector<ResolvedEntry>{};
    return unexpected(command_not_allowed_text(command));
  }
  const std::string key(command);
  // Denials come first and win over any allowance. They are compared with the origin alone, so a
  // denial that came from one window's grant holds for the other windows as well.
  if (const auto denied = authority.denied.find(key); denied != authority.denied.end()) {
    for (const ResolvedEntry& entry : denied->second) {
      if (context_matches(entry, origin)) return unexpected(command_not_allowed_text(command));
    }
  }
  std::vector<ResolvedEntry> kept;
  if (const auto allowed = authority.allowed.find(key); allowed != authority.allowed.end()) {
    for (const ResolvedEntry& entry : allowed->second) {
      if (!context_matches(entry, origin)) continue;
      // Either label is enough. The present grants list no webview patterns, so the window label
      // decides.
      if (matches_any(entry.webviews, webview_label) || matches_any(entry.windows, window_label)) {
        kept.push_back(entry);
      }
    }
  }
  // Covers both a key that no grant reached and entries that did not fit this caller; a successful
  // platform command therefore has at least one entry.
  if (kept.empty()) return unexpected(command_not_allowed_text(command));
  return kept;
}

}  // namespace korvalen::desktop
