/*
 * Reads, writes, disables and restores the proxy settings of named services, turning platform
 * errors into text in the chosen language. The single-service functions go through
 * query_proxy_options and write_windows_proxy_config, so their errors share the same wording. The
 * loops over several services carry on after a failure and return the collected texts together at
 * the end.
 */
#include "sysproxy/proxy_services.h"

#include "korvalen/store/message_language.h"
#include "korvalen/text/bilingual.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kFailureSeparator = "；";

std::string pick(const platform::ProxyError& error) {
  return std::string(store::choose_message(error.english, error.chinese));
}

}  // namespace

std::string join_failures(const std::vector<std::string>& failures, std::string_view separator) {
  std::string joined;
  for (const std::string& failure : failures) {
    // Tests the text so far, not the position, so no separator leads: "a" and "b" joined with ";"
    // give "a;b".
    if (!joined.empty()) joined += separator;
    joined += failure;
  }
  return joined;
}

Result<std::vector<std::string>, std::string> proxy_service_names(
    platform::ProxySettings& settings) {
  auto names = settings.service_names();
  if (!names) return unexpected(pick(names.error()));
  return std::move(names).value();
}

Result<WindowsProxyConfig, std::string> query_proxy_options(platform::ProxySettings& settings,
                                                            const std::string& service) {
  auto config = settings.read(service);
  if (config) return std::move(config).value();
  return unexpected(
      text::format({"Failed to read system proxy settings: {}", "读取系统代理设置失败：{}"},
                   {pick(config.error())}));
}

ProxyResult write_windows_proxy_config(platform::ProxySettings& settings,
                                       const std::string& service,
                                       const WindowsProxyConfig& config) {
  auto written = settings.write(service, config);
  if (written) return {};
  return unexpected(text::format({"Failed to set system proxy: {}", "设置系统代理失败：{}"},
                                 {pick(written.error())}));
}

Result<ServiceSnapshot, std::string> read_windows_proxy_snapshot(platform::ProxySettings& settings,
                                                                 const std::string& service) {
  const WindowsProxyConfig config = KV_TRY(query_proxy_options(settings, service));
  return snapshot_of(config);
}

ProxyResult disable_windows_proxy(platform::ProxySettings& settings, const std::string& service) {
  WindowsProxyConfig config = KV_TRY(query_proxy_options(settings, service));
  // The whole flag word is replaced, not one bit cleared: 3 (direct and proxy) becomes 1. The
  // other fields go back as they were read, so the server text survives while no longer being in
  // force.
  config.flags = platform::kProxyFlagDirect;
  return write_windows_proxy_config(settings, service, config);
}

ProxyResult disable_proxy_for_services(platform::ProxySettings& settings,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> failures;
  for (const std::string& name : names) {
    // One failing service must not keep the proxy switched on for the services after it.
    if (auto done = disable_windows_proxy(settings, name); !done) {
      failures.push_back(name + ": " + done.error());
    }
  }
  if (failures.empty()) return {};
  return unexpected(join_failures(failures, kFailureSeparator));
}

ProxyResult restore_service_snapshot(platform::ProxySettings& settings, const std::string& service,
                                     const ServiceSnapshot& snapshot) {
  // Without a full configuration the server text is rebuilt from the endpoints. With web and socks
  // present but no secure, it becomes "http=...;socks=..." and the flags 1 | 2 = 3; with no
  // endpoint it is empty and the flags are 1. This branch returns the result of the write without
  // reading it back.
  if (!snapshot.windows) {
    WindowsProxyConfig config;
    std::string server;
    const std::pair<const char*, const std::optional<ProxyEndpoint>*> endpoints[] = {
        {"http", &snapshot.web}, {"https", &snapshot.secure}, {"socks", &snapshot.socks}};
    for (const auto& [scheme, endpoint] : endpoints) {
      if (!*endpoint) continue;
      if (!server.empty()) server += ';';
      server += std::string(scheme) + "=" +
                platform::server_endpoint_text({(*endpoint)->host, (*endpoint)->port});
    }
    // Must be worked out before the next statement moves `server` away. The direct flag is set in
    // both cases.
    config.flags = server.empty() ? platform::kProxyFlagDirect
                                  : platform::kProxyFlagDirect | platform::kProxyFlagProxy;
    config.server = std::move(server);
    config.bypass = snapshot.bypass.value_or("");
    return write_windows_proxy_config(settings, service, config);
  }
  const WindowsProxyConfig& saved = *snapshot.windows;
  KV_TRY_VOID(write_windows_proxy_config(settings, service, saved));
  // A write that reports success is still compared with what the service now shows. A snapshot
  // with an empty native map, such as one read from a journal without that key, passes whatever
  // native values come back.
  const WindowsProxyConfig now = KV_TRY(query_proxy_options(settings, service));
  // The service's own values count too where the snapshot has them: they are what makes the
  // give-back exact.
  const bool same = now.flags == saved.flags && now.server == saved.server &&
                    now.bypass == saved.bypass && now.pac_url == saved.pac_url &&
                    (saved.native.empty() || now.native == saved.native);
  if (same) return {};
  return unexpected(text::pick({"System proxy recovery result did not match the saved snapshot",
                                "系统代理恢复结果与快照不一致"}));
}

ProxyResult restore_proxy_snapshots(platform::ProxySettings& settings, const SnapshotMap& map) {
  std::vector<std::string> failures;
  // Goes through the services in ascending name order and tries each one even after a failure, so
  // a rollback recovers as many as it can.
  for (const auto& [name, snapshot] : map) {
    if (auto done = restore_service_snapshot(settings, name, snapshot); !done) {
      failures.push_back(name + ": " + done.error());
    }
  }
  if (failures.empty()) return {};
  return unexpected(join_failures(failures, kFailureSeparator));
}

}  // namespace korvalen::desktop
