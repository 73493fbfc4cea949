/*
 * Turns the parked proxy state into compact JSON and back. The writer spells out its keys, while
 * the reader lists them in kFields and fills the record by field index, so a change to one side
 * needs the same change on the other. The recovery journal travels as an array of byte numbers,
 * which keeps its exact content whether or not it is valid text.
 */
#include "sysproxy/tun_journal.h"

#include "korvalen/json/json_reader.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/json/record_reader.h"

namespace korvalen::desktop {
namespace {

// The order is significant: parse_suspended_sysproxy switches on the index, from 0 for "snapshot"
// to 3 for "windows_suspended_from".
constexpr json::FieldSpec kFields[] = {{"snapshot", true},
                                       {"journal", false},
                                       {"enabled_port", false},
                                       {"windows_suspended_from", false}};
constexpr json::StructShape kShape{"SuspendedSysProxy", kFields};

// Null leaves `out` unset, while an empty array gives an empty string, so "no journal" and "empty
// journal" stay distinct. `out` is assigned only after every item has passed.
Result<void, json::JsonError> read_bytes(json::Value& value, std::optional<std::string>& out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return unexpected(json::invalid_type(value, "a sequence"));
  std::string bytes;
  for (json::Value& item : value.items) {
    std::uint16_t byte = 0;
    KV_TRY_VOID(json::read_into(item, byte));
    // Reading into 16 bits first lets 256 arrive intact and be refused here.
    if (byte > 255) return unexpected(json::invalid_value(item, "u8"));
    bytes += static_cast<char>(byte);
  }
  out = std::move(bytes);
  return {};
}

Result<void, json::JsonError> read_configs(json::Value& value,
                                           std::map<std::string, WindowsProxyConfig>& out) {
  if (!value.is_object()) return unexpected(json::invalid_type(value, "a map"));
  for (json::Member& member : value.members) {
    // When a service name is repeated, the later configuration replaces the earlier one.
    out[member.key] = KV_TRY(read_proxy_config(member.value));
  }
  return {};
}

}  // namespace

std::string serialize_suspended_sysproxy(const SuspendedSysProxy& record) {
  json::JsonWriter writer(json::Layout::Compact);
  writer.begin_object();
  writer.key("snapshot");
  write_snapshot_map(writer, record.snapshot);
  writer.key("journal");
  if (record.journal) {
    writer.begin_array();
    // Without the cast, a byte such as 0xE5 would be negative where char is signed; with it, 229
    // is written.
    for (const char c : *record.journal) writer.unsigned_integer(static_cast<unsigned char>(c));
    writer.end_array();
  } else {
    writer.null();
  }
  writer.key("enabled_port");
  record.enabled_port ? writer.unsigned_integer(*record.enabled_port) : writer.null();
  // The reader leaves the map empty when the key is absent, so omitting it loses nothing.
  if (!record.windows_suspended_from.empty()) {
    writer.key("windows_suspended_from");
    writer.begin_object();
    for (const auto& [name, config] : record.windows_suspended_from) {
      writer.key(name);
      write_proxy_config(writer, config);
    }
    writer.end_object();
  }
  writer.end_object();
  return writer.take();
}

Result<SuspendedSysProxy, json::JsonError> parse_suspended_sysproxy(std::string_view bytes) {
  json::ReadOptions options;
  options.keep_duplicate_keys = true;
  json::Value value = KV_TRY(json::parse(bytes, options));
  SuspendedSysProxy record;
  KV_TRY_VOID(
      json::read_struct(value, kShape, json::Source::Text,
                        [&](std::size_t field, json::Value& v) -> Result<void, json::JsonError> {
                          switch (field) {
                            case 0:
                              record.snapshot = KV_TRY(read_snapshot_map(v));
                              return {};
                            case 1:
                              return read_bytes(v, record.journal);
                            case 2:
                              return json::read_into(v, record.enabled_port);
                            default:
                              return read_configs(v, record.windows_suspended_from);
                          }
                        }));
  return record;
}

}  // namespace korvalen::desktop
