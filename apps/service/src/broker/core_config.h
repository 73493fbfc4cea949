#pragma once

// The check and rewrite of the configuration a user hands to the service for the root core.
// A configuration passes only when its controller is on loopback with a valid secret and its
// mixed port is sane; every key that would open another listener, change the network stack or
// load files from elsewhere is removed, and local provider files must lie in "providers/" below
// the core's own run-time directory. Every function is a pure check: the first failure is
// returned as the text the desktop shows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/yaml/yaml.h"

namespace korvalen::service {

inline constexpr std::size_t kConfigSizeLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kProviderFileLimit = 128;

// An IPv4 or IPv6 loopback address with its port, as "127.0.0.1:9090" or "[::1]:9090".
struct ControllerAddress {
  std::string host;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::string to_string() const;
};

struct ValidatedConfig {
  yaml::Node mapping;
  std::vector<std::string> provider_files;  // "providers/…", sorted, unique
  ControllerAddress controller;
  std::string secret;
  std::uint16_t mixed_port = 0;
};

Result<ValidatedConfig, std::string> validate_core_config(std::string_view bytes);

Result<void, std::string> reject_yaml_custom_tags(const yaml::Node& value);
Result<void, std::string> reject_merge_keys(const yaml::Node& value);
Result<void, std::string> check_controller_secret(std::string_view secret);
Result<std::string, std::string> check_provider_path(std::string_view path);
bool is_unsafe_component(std::string_view component);

// "host:port" with a literal IPv4 address or "[v6]:port"; names are never resolved.
Result<ControllerAddress, std::string> parse_socket_address(std::string_view text);
bool is_loopback_address(const ControllerAddress& address);

// The run-time configuration: the validated mapping with the core's controller moved off TCP
// to the Unix socket `controller_socket` (an absolute path in a directory only root can enter),
// and the internal secret.
Result<std::string, std::string> rewrite_runtime_config(
    yaml::Node mapping, const std::filesystem::path& controller_socket,
    std::string_view internal_secret);

}  // namespace korvalen::service
