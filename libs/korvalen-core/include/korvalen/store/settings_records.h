#pragma once

// The engine, interface, log, update and DNS settings of the store. Every field is always
// written; no field accepts null; a missing key takes its key default.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvalen/base/result.h"
#include "korvalen/json/json_error.h"
#include "korvalen/json/json_value.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::store {

// Stored as "mihomo" and "singbox"; "sing-box" is only a label for people.
enum class EngineKind : std::uint8_t { Mihomo, SingBox };
enum class DnsMode : std::uint8_t { Inherit, Custom };

std::string_view engine_kind_text(EngineKind kind);
std::string_view dns_mode_text(DnsMode mode);

// Default-constructed: the whole-record default, used when the store has no "engine" key. A
// present "engine" object without "channel" reads the channel as "" instead.
struct EngineConfig {
  EngineKind engine = EngineKind::Mihomo;
  std::string channel = "stable";  // kept and hashed only
  std::uint16_t mixed_port = 7897;
  bool allow_lan = false;
  bool flag_emoji = true;
  bool unified_delay = true;
  bool tun_enable = false;
  bool linux_wireguard_coexist = false;
  std::vector<std::string> proxy_bypass;
  bool operator==(const EngineConfig&) const = default;
};

struct UiSettings {
  std::string theme = "system";
  std::string lang = "en";
  bool lightweight_close = false;
  bool deep_link_import_confirm = true;
  bool operator==(const UiSettings&) const = default;
};

struct LogSettings {
  bool save_enabled = true;
  std::uint32_t retention_days = 7;
  bool operator==(const LogSettings&) const = default;
};

struct UpdateSettings {
  bool auto_check = true;
  bool auto_download = false;
  bool operator==(const UpdateSettings&) const = default;
};

struct DnsSettings {
  DnsMode mode = DnsMode::Inherit;
  std::vector<std::string> proxy_nameservers;
  std::vector<std::string> direct_nameservers;
  std::vector<std::string> bootstrap_nameservers;
  bool operator==(const DnsSettings&) const = default;
};

Result<EngineKind, json::JsonError> deserialize_engine_kind(json::Value& value);
Result<DnsMode, json::JsonError> deserialize_dns_mode(json::Value& value);

Result<EngineConfig, json::JsonError> deserialize_engine_config(
    json::Value& value, json::Source source = json::Source::Text);
Result<UiSettings, json::JsonError> deserialize_ui_settings(
    json::Value& value, json::Source source = json::Source::Text);
Result<LogSettings, json::JsonError> deserialize_log_settings(
    json::Value& value, json::Source source = json::Source::Text);
Result<UpdateSettings, json::JsonError> deserialize_update_settings(
    json::Value& value, json::Source source = json::Source::Text);
Result<DnsSettings, json::JsonError> deserialize_dns_settings(
    json::Value& value, json::Source source = json::Source::Text);

// Each writes the record as one object at the writer's current place.
void write_engine_config(json::JsonWriter& writer, const EngineConfig& config);
void write_ui_settings(json::JsonWriter& writer, const UiSettings& settings);
void write_log_settings(json::JsonWriter& writer, const LogSettings& settings);
void write_update_settings(json::JsonWriter& writer, const UpdateSettings& settings);
void write_dns_settings(json::JsonWriter& writer, const DnsSettings& settings);

std::string serialize_engine_config_compact(const EngineConfig& config);
std::string serialize_ui_settings_compact(const UiSettings& settings);
std::string serialize_log_settings_compact(const LogSettings& settings);
std::string serialize_update_settings_compact(const UpdateSettings& settings);
std::string serialize_dns_settings_compact(const DnsSettings& settings);

// Writes the member "engine" with the stored text of `kind` into an object the caller is
// building (a comma first when the object already has members).
void serialize_engine_kind(json::JsonWriter& writer, EngineKind kind);

}  // namespace korvalen::store
