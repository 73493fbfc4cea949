#pragma once

// Proxy settings kept in memory, for the takeover's failure paths that the real desktops cannot
// be made to take on demand: a write refused, or one that something else overrides at once.

#include <map>
#include <set>
#include <string>

#include "korvalen/platform/proxy_settings.h"

namespace korvalen::desktop::testing {

class FakeProxySettings final : public platform::ProxySettings {
 public:
  std::map<std::string, platform::ProxyConfig, std::less<>> services;
  std::set<std::string, std::less<>> refuse_writes;  // these services refuse every write
  // These refuse to point at the loopback address (and accept anything else).
  std::set<std::string, std::less<>> refuse_loopback;
  std::set<std::string, std::less<>> refuse_reads;
  int writes = 0;

  Result<std::vector<std::string>, platform::ProxyError> service_names() override {
    std::vector<std::string> names;
    for (const auto& [name, config] : services) names.push_back(name);
    return names;
  }
  Result<platform::ProxyConfig, platform::ProxyError> read(std::string_view service) override {
    if (refuse_reads.contains(service))
      return unexpected(platform::ProxyError{"read refused", "读取被拒绝"});
    return services.find(service)->second;
  }
  Result<void, platform::ProxyError> write(std::string_view service,
                                           const platform::ProxyConfig& config) override {
    ++writes;
    if (refuse_writes.contains(service) || (refuse_loopback.contains(service) &&
                                            config.server.find("127.0.0.1") != std::string::npos)) {
      return unexpected(platform::ProxyError{"write refused", "写入被拒绝"});
    }
    services.find(service)->second = config;
    return {};
  }
};

}  // namespace korvalen::desktop::testing
