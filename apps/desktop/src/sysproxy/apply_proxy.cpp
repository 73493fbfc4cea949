/*
 * Points the system proxy of one service at a local port and confirms the change by reading the
 * settings back. The bypass list is built from fixed local ranges followed by the user's entries,
 * then translated for the desktops before it is written. A separate helper filters stored bypass
 * entries down to the valid ones, up to a limit.
 */
#include "sysproxy/apply_proxy.h"

#include <set>

#include "korvalen/render/bypass_list.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::vector<std::string> built_in_entries() {
  std::vector<std::string> entries = {"<local>",   "localhost", "127.*",  "10.*",
                                      "192.168.*", "169.254.*", "*.local"};
  for (int second = 16; second <= 31; ++second)
    entries.push_back("172." + std::to_string(second) + ".*");
  return entries;
}

// The host is compared as text, so "localhost" does not match, and an absent endpoint counts as no
// match.
bool is_loopback_on(const std::optional<ProxyEndpoint>& endpoint, std::uint16_t port) {
  return endpoint && endpoint->host == kLoopback && endpoint->port == port;
}

}  // namespace

std::vector<std::string> system_proxy_bypass_entries(const std::vector<std::string>& user_entries) {
  std::set<std::string, std::less<>> taken;
  std::vector<std::string> entries;
  const auto take = [&](std::string entry) {
    // Duplicates are found by ASCII lower case but the first spelling is kept: a user's
    // "LOCALHOST" is dropped because the built-in "localhost" came first.
    if (taken.insert(text::to_lower_ascii(entry)).second) entries.push_back(std::move(entry));
  };
  for (std::string& entry : built_in_entries()) take(std::move(entry));
  for (const std::string& entry : user_entries) {
    const std::string_view trimmed = text::trim_unicode(entry);
    if (!trimmed.empty()) take(std::string(trimmed));
  }
  return entries;
}

ProxyResult apply_and_verify_system_proxy(platform::ProxySettings& settings,
                                          const std::string& service, std::uint16_t port,
                                          const std::vector<std::string>& user_entries) {
  const std::string endpoint = std::string(kLoopback) + ":" + std::to_string(port);
  WindowsProxyConfig config;
  config.flags = platform::kProxyFlagDirect | platform::kProxyFlagProxy;
  config.server = "http=" + endpoint + ";https=" + endpoint + ";socks=" + endpoint;
  // The desktops honour networks and suffixes, not the Windows wildcards: "10.*" goes as
  // "10.0.0.0/8", "<local>" as localhost, the loopback networks and "*.local".
  config.bypass =
      platform::bypass_text(render::gnome_ignore_hosts(system_proxy_bypass_entries(user_entries)));
  KV_TRY_VOID(write_windows_proxy_config(settings, service, config));
  // A write that reports success may still be overridden, so the result is judged by what a fresh
  // query returns. Automatic configuration or detection left on also counts as failure, even when
  // both endpoints match.
  const WindowsProxyConfig now = KV_TRY(query_proxy_options(settings, service));
  const bool took = is_loopback_on(parse_proxy_endpoint(now, "http"), port) &&
                    is_loopback_on(parse_proxy_endpoint(now, "https"), port) &&
                    !(now.flags & (platform::kProxyFlagAutoUrl | platform::kProxyFlagAutoDetect));
  if (took) return {};
  return unexpected(text::pick(
      {"System proxy settings did not take effect or were overridden; check system policies and "
       "other proxy apps",
       "系统代理设置未生效或被其他策略覆盖，请检查系统策略及其他代理程序"}));
}

std::vector<std::string> parsed_bypass_rules(const std::vector<std::string>& stored,
                                             std::size_t limit) {
  std::vector<std::string> rules;
  for (const std::string& entry : stored) {
    // The limit counts accepted rules, not entries read: with a limit of 2, one invalid entry
    // followed by three valid ones gives the first two valid ones.
    if (rules.size() >= limit) break;
    // Each entry is validated alone, so a bad one drops only itself and not the whole list.
    auto valid = render::validate_proxy_bypass({entry});
    if (!valid || valid->empty()) continue;
    rules.push_back(std::move(valid->front()));
  }
  return rules;
}

}  // namespace korvalen::desktop
