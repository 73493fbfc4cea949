#include "korvalen/store/settings_records.h"

namespace korvalen::store {

using json::FieldSpec;
using json::JsonError;
using json::JsonWriter;
using json::Source;
using json::StructShape;
using json::Value;

namespace {

constexpr std::string_view kEngineKindTexts[] = {"mihomo", "singbox"};
constexpr std::string_view kDnsModeTexts[] = {"inherit", "custom"};

constexpr FieldSpec kEngineFields[] = {{"engine", false},      {"channel", false},
                                       {"mixed_port", false},  {"allow_lan", false},
                                       {"flag_emoji", false},  {"unified_delay", false},
                                       {"tun_enable", false},  {"linux_wireguard_coexist", false},
                                       {"proxy_bypass", false}};
constexpr FieldSpec kUiFields[] = {{"theme", false},
                                   {"lang", false},
                                   {"lightweight_close", false},
                                   {"deep_link_import_confirm", false}};
constexpr FieldSpec kLogFields[] = {{"save_enabled", false}, {"retention_days", false}};
constexpr FieldSpec kUpdateFields[] = {{"auto_check", false}, {"auto_download", false}};
constexpr FieldSpec kDnsFields[] = {{"mode", false},
                                    {"proxy_nameservers", false},
                                    {"direct_nameservers", false},
                                    {"bootstrap_nameservers", false}};

constexpr StructShape kEngineShape{"EngineConfig", kEngineFields};
constexpr StructShape kUiShape{"UiSettings", kUiFields};
constexpr StructShape kLogShape{"LogSettings", kLogFields};
constexpr StructShape kUpdateShape{"UpdateSettings", kUpdateFields};
constexpr StructShape kDnsShape{"DnsSettings", kDnsFields};

}  // namespace

std::string_view engine_kind_text(EngineKind kind) {
  return kEngineKindTexts[static_cast<std::size_t>(kind)];
}

std::string_view dns_mode_text(DnsMode mode) {
  return kDnsModeTexts[static_cast<std::size_t>(mode)];
}

Result<EngineKind, JsonError> deserialize_engine_kind(const Value& value) {
  EngineKind kind{};
  KV_TRY_VOID(json::read_enum(value, "EngineKind", kEngineKindTexts, kind));
  return kind;
}

Result<DnsMode, JsonError> deserialize_dns_mode(const Value& value) {
  DnsMode mode{};
  KV_TRY_VOID(json::read_enum(value, "DnsMode", kDnsModeTexts, mode));
  return mode;
}

Result<EngineConfig, JsonError> deserialize_engine_config(const Value& value, Source source) {
  EngineConfig config;
  config.channel.clear();  // the key default differs from the whole-record default
  KV_TRY_VOID(json::read_struct(value, kEngineShape, source,
                                [&](std::size_t field, const Value& v) -> Result<void, JsonError> {
                                  switch (field) {
                                    case 0:
                                      return json::read_enum(v, "EngineKind", kEngineKindTexts,
                                                             config.engine);
                                    case 1:
                                      return json::read_into(v, config.channel);
                                    case 2:
                                      return json::read_into(v, config.mixed_port);
                                    case 3:
                                      return json::read_into(v, config.allow_lan);
                                    case 4:
                                      return json::read_into(v, config.flag_emoji);
                                    case 5:
                                      return json::read_into(v, config.unified_delay);
                                    case 6:
                                      return json::read_into(v, config.tun_enable);
                                    case 7:
                                      return json::read_into(v, config.linux_wireguard_coexist);
                                    default:
                                      return json::read_into(v, config.proxy_bypass);
                                  }
                                }));
  return config;
}

Result<UiSettings, JsonError> deserialize_ui_settings(const Value& value, Source source) {
  UiSettings settings;
  KV_TRY_VOID(json::read_struct(value, kUiShape, source,
                                [&](std::size_t field, const Value& v) -> Result<void, JsonError> {
                                  switch (field) {
                                    case 0:
                                      return json::read_into(v, settings.theme);
                                    case 1:
                                      return json::read_into(v, settings.lang);
                                    case 2:
                                      return json::read_into(v, settings.lightweight_close);
                                    default:
                                      return json::read_into(v, settings.deep_link_import_confirm);
                                  }
                                }));
  return settings;
}

Result<LogSettings, JsonError> deserialize_log_settings(const Value& value, Source source) {
  LogSettings settings;
  KV_TRY_VOID(json::read_struct(value, kLogShape, source,
                                [&](std::size_t field, const Value& v) -> Result<void, JsonError> {
                                  if (field == 0) return json::read_into(v, settings.save_enabled);
                                  return json::read_into(v, settings.retention_days);
                                }));
  return settings;
}

Result<UpdateSettings, JsonError> deserialize_update_settings(const Value& value, Source source) {
  UpdateSettings settings;
  KV_TRY_VOID(json::read_struct(value, kUpdateShape, source,
                                [&](std::size_t field, const Value& v) -> Result<void, JsonError> {
                                  if (field == 0) return json::read_into(v, settings.auto_check);
                                  return json::read_into(v, settings.auto_download);
                                }));
  return settings;
}

Result<DnsSettings, JsonError> deserialize_dns_settings(const Value& value, Source source) {
  DnsSettings settings;
  KV_TRY_VOID(json::read_struct(
      value, kDnsShape, source, [&](std::size_t field, const Value& v) -> Result<void, JsonError> {
        switch (field) {
          case 0:
            return json::read_enum(v, "DnsMode", kDnsModeTexts, settings.mode);
          case 1:
            return json::read_into(v, settings.proxy_nameservers);
          case 2:
            return json::read_into(v, settings.direct_nameservers);
          default:
            return json::read_into(v, settings.bootstrap_nameservers);
        }
      }));
  return settings;
}

void write_engine_config(JsonWriter& writer, const EngineConfig& config) {
  writer.begin_object();
  serialize_engine_kind(writer, config.engine);
  writer.key("channel");
  writer.string(config.channel);
  writer.key("mixed_port");
  writer.unsigned_integer(config.mixed_port);
  writer.key("allow_lan");
  writer.boolean(config.allow_lan);
  writer.key("flag_emoji");
  writer.boolean(config.flag_emoji);
  writer.key("unified_delay");
  writer.boolean(config.unified_delay);
  writer.key("tun_enable");
  writer.boolean(config.tun_enable);
  writer.key("linux_wireguard_coexist");
  writer.boolean(config.linux_wireguard_coexist);
  writer.key("proxy_bypass");
  json::write_string_array(writer, config.proxy_bypass);
  writer.end_object();
}

void write_ui_settings(JsonWriter& writer, const UiSettings& settings) {
  writer.begin_object();
  writer.key("theme");
  writer.string(settings.theme);
  writer.key("lang");
  writer.string(settings.lang);
  writer.key("lightweight_close");
  writer.boolean(settings.lightweight_close);
  writer.key("deep_link_import_confirm");
  writer.boolean(settings.deep_link_import_confirm);
  writer.end_object();
}

void write_log_settings(JsonWriter& writer, const LogSettings& settings) {
  writer.begin_object();
  writer.key("save_enabled");
  writer.boolean(settings.save_enabled);
  writer.key("retention_days");
  writer.unsigned_integer(settings.retention_days);
  writer.end_object();
}

void write_update_settings(JsonWriter& writer, const UpdateSettings& settings) {
  writer.begin_object();
  writer.key("auto_check");
  writer.boolean(settings.auto_check);
  writer.key("auto_download");
  writer.boolean(settings.auto_download);
  writer.end_object();
}

void write_dns_settings(JsonWriter& writer, const DnsSettings& settings) {
  writer.begin_object();
  writer.key("mode");
  writer.string(dns_mode_text(settings.mode));
  writer.key("proxy_nameservers");
  json::write_string_array(writer, settings.proxy_nameservers);
  writer.key("direct_nameservers");
  json::write_string_array(writer, settings.direct_nameservers);
  writer.key("bootstrap_nameservers");
  json::write_string_array(writer, settings.bootstrap_nameservers);
  writer.end_object();
}

std::string serialize_engine_config_compact(const EngineConfig& config) {
  return json::to_compact(config, write_engine_config);
}
std::string serialize_ui_settings_compact(const UiSettings& settings) {
  return json::to_compact(settings, write_ui_settings);
}
std::string serialize_log_settings_compact(const LogSettings& settings) {
  return json::to_compact(settings, write_log_settings);
}
std::string serialize_update_settings_compact(const UpdateSettings& settings) {
  return json::to_compact(settings, write_update_settings);
}
std::string serialize_dns_settings_compact(const DnsSettings& settings) {
  return json::to_compact(settings, write_dns_settings);
}

void serialize_engine_kind(JsonWriter& writer, EngineKind kind) {
  writer.key("engine");
  writer.string(engine_kind_text(kind));
}

}  // namespace korvalen::store
