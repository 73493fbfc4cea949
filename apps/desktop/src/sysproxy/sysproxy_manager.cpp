/*
 * Guards the manager's small shared values and turns the enabled port into the status that the
 * windows receive. Each accessor locks for a single statement and hands out a copy, so a value may
 * be outdated by the time it is used unless the caller holds operation_lock.
 */
#include "sysproxy/sysproxy_manager.h"

#include "app/app_state.h"
#include "korvalen/json/json_writer.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

SysProxyManager::SysProxyManager(std::filesystem::path journal, std::vector<std::string> entries,
                                 std::shared_ptr<platform::ProxySettings> proxy_settings)
    : journal_path(std::move(journal)),
      settings(std::move(proxy_settings)),
      bypass_list(std::move(entries)) {}

std::filesystem::path SysProxyManager::tun_journal_path() const {
  // For a journal at data/sysproxy-journal.json this gives data/tun-proxy-journal.json.
  return journal_path.parent_path() / kTunJournalName;
}

std::optional<std::uint16_t> SysProxyManager::current_port() { return *enabled_port.lock(); }

void SysProxyManager::set_enabled_port(std::optional<std::uint16_t> port) {
  *enabled_port.lock() = port;
}

std::vector<std::string> SysProxyManager::copy_bypass_list() { return *bypass_list.lock(); }

std::string sysproxy_status_json(std::optional<std::uint16_t> port) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("enabled");
  writer.boolean(port.has_value());
  writer.key("port");
  writer.unsigned_integer(port.value_or(0));
  writer.end_object();
  return writer.take();
}

void emit_sysproxy_status(App& app, std::uint16_t port, bool enabled) {
  const auto channel = app.state<ShellChannel>();
  if (!channel) return;
  // When disabled, the given port is dropped: 7890 with false is sent as
  // {"enabled":false,"port":0}.
  const std::string payload =
      sysproxy_status_json(enabled ? std::optional<std::uint16_t>(port) : std::nullopt);
  for (const char* label : {"main", "notifications"}) {
    (void)channel->emit(label, "sysproxy://status", payload);
  }
}

void emit_current_sysproxy_status(App& app) {
  const auto state = app.state<AppState>();
  if (!state || !state->sysproxy) return;
  // Read once, so that the port and the enabled flag come from the same moment.
  const auto port = state->sysproxy->current_port();
  emit_sysproxy_status(app, port.value_or(0), port.has_value());
}

}  // namespace korvalen::desktop
