/*
 * Holds the fixed list of command names with the mode each one runs in, and offers it in two ways:
 * as a read-only view of the whole list, or as a lookup of one name. The list is built at compile
 * time and never changes, so both functions can be called from any thread, in any order and
 * without a lock. Nothing here runs a command; the mode is only handed back as data. A name
 * missing from the list gives an empty result rather than a default mode.
 */
#include "app/command_table.h"

#include <algorithm>
#include <array>

namespace korvalen::desktop {
namespace {

// The aliases are visible in this file only, through the unnamed namespace, so such short names
// cannot clash with others elsewhere in the program.
constexpr CommandMode S = CommandMode::Sync;
constexpr CommandMode D = CommandMode::Deferred;

// The element type and count are deduced from the entries, so adding a command needs no size to be
// updated. The names are views of string literals, which live as long as the program, so a copied
// entry never dangles. Names must stay unique: a repeated one compiles, but the lookup stops at
// the first and the mode of the second is never seen. The order of the groups has no effect on
// which entry is found.
constexpr std::array kCommands = {
    // Answered by the shell itself
    CommandSpec{"core_status", S},
    CommandSpec{"window_quit_offered", S},
    CommandSpec{"quit_app", S},
    CommandSpec{"notification_ack_navigation", S},
    CommandSpec{"notification_clear_completed", S},
    CommandSpec{"notification_restore_completed", S},
    // Configuration transactions, snapshots and packages
    CommandSpec{"config_snapshots", D},
    CommandSpec{"restore_config_snapshot", D},
    CommandSpec{"export_config_package", D},
    CommandSpec{"preview_config_package", D},
    CommandSpec{"cancel_config_package", S},
    CommandSpec{"import_config_package", D},
    CommandSpec{"redact_log_lines", S},
    CommandSpec{"export_log_lines", D},
    // System proxy and TUN takeover
    CommandSpec{"sysproxy_status", S},
    CommandSpec{"sysproxy_toggle", D},
    CommandSpec{"set_proxy_bypass", D},
    CommandSpec{"sysproxy_fault_evidence", D},
    CommandSpec{"diagnosis_enable_sysproxy", D},
    CommandSpec{"diagnosis_disable_sysproxy", D},
    CommandSpec{"set_tun", D},
    CommandSpec{"tun_status", D},
    CommandSpec{"set_mixed_port", D},
    CommandSpec{"set_allow_lan", D},
    CommandSpec{"coexist_detect", D},
    CommandSpec{"set_linux_wireguard_coexist", D},
    // Profiles and overrides
    CommandSpec{"list_profiles", S},
    CommandSpec{"active_profile_id", S},
    CommandSpec{"profile_statuses", S},
    CommandSpec{"import_profile_url", D},
    CommandSpec{"import_profile_content", D},
    CommandSpec{"inspect_profile_import", D},
    CommandSpec{"import_profile_file", D},
    CommandSpec{"update_profile", D},
    CommandSpec{"set_profile_interval", D},
    CommandSpec{"rename_profile", D},
    CommandSpec{"set_active_profile", D},
    CommandSpec{"remove_profile", D},
    CommandSpec{"list_overrides", D},
    CommandSpec{"create_override", D},
    CommandSpec{"update_override", D},
    CommandSpec{"remove_override", D},
    CommandSpec{"toggle_override_binding", D},
    CommandSpec{"set_override_enabled", D},
    CommandSpec{"validate_overrides", D},
    CommandSpec{"apply_overrides", D},
    // Engine and settings
    // Asks the root service, which may take up to 500 ms to answer (busy starting a core): on
    // the synchronous thread that would hold every synchronous command behind it.
    CommandSpec{"platform_capabilities", D},
    CommandSpec{"core_mode", S},
    CommandSpec{"get_dns_settings", S},
    CommandSpec{"get_ui_settings", S},
    CommandSpec{"lan_addresses", S},
    CommandSpec{"core_start", D},
    CommandSpec{"core_stop", D},
    CommandSpec{"core_restart", D},
    CommandSpec{"set_core_mode", D},
    CommandSpec{"set_engine", D},
    CommandSpec{"engine_preflight", D},
    CommandSpec{"core_binary_info_for", D},
    CommandSpec{"core_install", D},
    CommandSpec{"set_dns_settings", D},
    CommandSpec{"get_engine_config", D},
    CommandSpec{"set_theme", D},
    CommandSpec{"set_lang", D},
    CommandSpec{"set_lightweight_close", D},
    CommandSpec{"set_deep_link_import_confirm", D},
    CommandSpec{"set_flag_emoji", D},
    CommandSpec{"set_unified_delay", D},
    CommandSpec{"autostart_status", D},
    CommandSpec{"autostart_set", D},
    // Rules
    CommandSpec{"user_rules_get", D},
    CommandSpec{"user_rules_set", D},
    CommandSpec{"process_rules_get", D},
    CommandSpec{"process_rule_set", D},
    CommandSpec{"process_rule_remove", D},
    CommandSpec{"rule_sets_get", D},
    CommandSpec{"rule_set_save", D},
    CommandSpec{"rule_set_update", D},
    CommandSpec{"rule_set_change", D},
    CommandSpec{"custom_groups_get", D},
    CommandSpec{"preview_custom_group", D},
    CommandSpec{"custom_groups_set", D},
    // Proxies, delay tests, site tests and diagnostics
    CommandSpec{"proxies_snapshot", D},
    CommandSpec{"select_proxy", D},
    CommandSpec{"reset_proxy_selection", D},
    CommandSpec{"test_group_delay", D},
    CommandSpec{"proxies_test_snapshot", D},
    CommandSpec{"begin_node_delay_test", S},
    CommandSpec{"test_node_delay_structured", D},
    CommandSpec{"end_node_delay_test", S},
    CommandSpec{"test_site", D},
    CommandSpec{"run_diagnosis", D},
    // Traffic statistics, connections and logs
    CommandSpec{"subscribe_traffic", S},
    CommandSpec{"unsubscribe_traffic", S},
    CommandSpec{"subscribe_connections", S},
    CommandSpec{"unsubscribe_connections", S},
    CommandSpec{"subscribe_logs", S},
    CommandSpec{"unsubscribe_logs", S},
    CommandSpec{"clear_logs", S},
    CommandSpec{"traffic_history", S},
    CommandSpec{"traffic_stats", S},
    CommandSpec{"traffic_stats_control", S},
    CommandSpec{"traffic_stats_set_paused", D},
    CommandSpec{"traffic_stats_clear", D},
    CommandSpec{"logs_settings", S},
    CommandSpec{"set_logs_save", D},
    CommandSpec{"set_logs_retention", D},
    CommandSpec{"open_logs_dir", D},
    CommandSpec{"close_connection", D},
    CommandSpec{"current_outbound", D},
    CommandSpec{"diagnose_dns", D},
    CommandSpec{"diag_log", D},
    CommandSpec{"open_diagnosis_guide", D},
    // Notification centre
    CommandSpec{"notification_publish", S},
    CommandSpec{"notification_snapshot", S},
    CommandSpec{"notification_dismiss", S},
    CommandSpec{"notification_pause", S},
    CommandSpec{"notification_mark_read", S},
    CommandSpec{"notification_resolve", S},
    CommandSpec{"notification_resize", S},
    CommandSpec{"notification_action", D},
    // Tray, exit flow, updates and activity reporting
    CommandSpec{"update_state_get", S},
    CommandSpec{"update_start_download", S},
    CommandSpec{"update_settings_get", S},
    CommandSpec{"get_activity_reporting", S},
    CommandSpec{"update_check_now", D},
    CommandSpec{"update_install", D},
    CommandSpec{"set_update_auto_check", D},
    CommandSpec{"set_update_auto_download", D},
    CommandSpec{"set_activity_reporting", D},
    CommandSpec{"open_feedback_page", D},
};

}  // namespace

// The array converts to a span over the table itself: nothing is copied, the entries come in the
// order written above, and the view stays valid until the program ends.
std::span<const CommandSpec> command_table() { return kCommands; }

// The result is a copy of the entry, and its name points at the table's literal rather than at the
// argument, so it may be kept after the caller's string is gone. An empty name gives none, since
// no entry has one.
std::optional<CommandSpec> find_command(std::string_view name) {
  // Entries are compared one after another from the top: "quit_app" is met at the third, while
  // "quit" runs through the whole table and matches nothing, as length and bytes must both agree.
  const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                  [&](const CommandSpec& spec) { return spec.name == name; });
  // Must come before the dereference below: the end iterator points past the last entry, and
  // reading it would be undefined.
  if (found == kCommands.end()) return std::nullopt;
  return *found;
}

}  // namespace korvalen::desktop
