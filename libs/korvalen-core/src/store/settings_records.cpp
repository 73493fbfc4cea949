/*
 * Converts five settings records (engine, UI, log, update and DNS) between structs and JSON.
 * Reading starts from a default-constructed struct, passes its members to json::read_record along
 * with a shape, and returns either the filled struct or the error. Writing goes through one write
 * function per record, and the compact functions reuse it to build a standalone string. Enum texts
 * come from tables shared by both directions.
 */
#include "korvalen/store/settings_records.h"

namespace korvalen::store {

using json::FieldSpec;
using json::JsonError;
using json::JsonWriter;
using json::Source;
using json::StructShape;
using json::Value;

namespace {

// The position of a text is its enum value, so engine value 1 is written as "singbox". A new
// enumerator needs its text at the matching position.
constexpr std::string_view kEngineKindTexts[] = {"mihomo", "singbox"};
constexpr std::string_view kDnsModeTexts[] = {"inherit", "custom"};

// Keys pair by position with the member references in deserialize_engine_config. Five of the nine
// members are written as booleans, so swapping two of them here, such as allow_lan and flag_emoji,
// would compile and exchange the settings.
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
// The three nameserver lists are handled alike, so only this order keeps one from being read into
// another.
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

// The enum value is an unchecked index, so kind must be a declared enumerator that has a text in
// the table.
std::string_view engine_kind_text(EngineKind kind) {
  return kEngineKindTexts[static_cast<std::size_t>(kind)];
}

std::string_view dns_mode_text(DnsMode mode) {
  return kDnsModeTexts[static_cast<std::size_t>(mode)];
}

// Kept out of the anonymous namespace so that json::read_record can find it through the namespace
// of EngineKind when it reaches c.engine.
static Result<void, JsonError> read_into(Value& value, EngineKind& out) {
  return json::read_enum(value, "EngineKind", kEngineKindTexts, out);
}

static Result<void, JsonError> read_into(Value& value, DnsMode& out) {
  return json::read_enum(value, "DnsMode", kDnsModeTexts, out);
}

Result<EngineKind, JsonError> deserialize_engine_kind(Value& value) {
  // Uses the same overload as the full engine record, so a kind read alone accepts the same texts.
  EngineKind kind{};
  KV_TRY_VOID(read_into(value, kind));
  return kind;
}

Result<DnsMode, JsonError> deserialize_dns_mode(Value& value) {
  DnsMode mode{};
  KV_TRY_VOID(read_into(value, mode));
  return mode;
}

Result<EngineConfig, JsonError> deserialize_engine_config(Value& value, Source source) {
  EngineConfig c;
  // Has to run before read_record, since clearing afterwards would erase a channel that was just
  // read.
  c.channel.clear();  // the key default differs from the whole-record default
  KV_TRY_VOID(json::read_record(value, kEngineShape, source, c.engine, c.channel, c.mixed_port,
                                c.allow_lan, c.flag_emoji, c.unified_delay, c.tun_enable,
                                c.linux_wireguard_coexist, c.proxy_bypass));
  return c;
}

Result<UiSettings, JsonError> deserialize_ui_settings(Value& value, Source source) {
  // Members hold the defaults of UiSettings until read_record assigns them. On an error the partly
  // read struct is dropped and only the error is returned.
  UiSettings s;
  KV_TRY_VOID(json::read_record(value, kUiShape, source, s.theme, s.lang, s.lightweight_close,
                                s.deep_link_import_confirm));
  return s;
}

Result<LogSettings, JsonError> deserialize_log_settings(Value& value, Source source) {
  LogSettings s;
  KV_TRY_VOID(json::read_record(value, kLogShape, source, s.save_enabled, s.retention_days));
  return s;
}

Result<UpdateSettings, JsonError> deserialize_update_settings(Value& value, Source source) {
  UpdateSettings s;
  KV_TRY_VOID(json::read_record(value, kUpdateShape, source, s.auto_check, s.auto_download));
  return s;
}

Result<DnsSettings, JsonError> deserialize_dns_settings(Value& value, Source source) {
  DnsSettings s;
  KV_TRY_VOID(json::read_record(value, kDnsShape, source, s.mode, s.proxy_nameservers,
                                s.direct_nameservers, s.bootstrap_nameservers));
  return s;
}

// A new setting has to be added to kEngineFields, to the reader's argument list and to this
// function together, or it will not survive a write followed by a read.
void write_engine_config(JsonWriter& writer, const EngineConfig& config) {
  writer.begin_object();
  // Writes the "engine" key as well as its text, so no key call belongs before it.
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
  // Unlike serialize_engine_kind, dns_mode_text returns only the text, so the key is written
  // separately. Mode 1 gives "custom".
  writer.string(dns_mode_text(settings.mode));
  writer.key("proxy_nameservers");
  json::write_string_array(writer, settings.proxy_nameservers);
  writer.key("direct_nameservers");
  json::write_string_array(writer, settings.direct_nameservers);
  writer.key("bootstrap_nameservers");
  json::write_string_array(writer, settings.bootstrap_nameservers);
  writer.end_object();
}

// Passes the same write function that is used inside larger documents, so the compact string has
// the same keys in the same order, and a field added to that function shows up in both. The four
// functions below work the same way.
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

// Emits key and value together, so the writer must be inside an open object. Callers outside
// write_engine_config get the same key and text as the engine record.
void serialize_engine_kind(JsonWriter& writer, EngineKind kind) {
  writer.key("engine");
  writer.string(engine_kind_text(kind));
}

}  // namespace korvalen::store
