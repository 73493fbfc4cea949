/*
 * Builds snapshots from proxy configurations and turns them into JSON and back. snapshot_of keeps
 * the whole configuration and puts beside it the endpoints decoded from its server text, which
 * later ownership checks compare. The writers nest from map to snapshot to configuration and
 * endpoint, and the readers follow the same path back. A reader that meets an error returns it at
 * once instead of a partly filled value.
 */
#include "sysproxy/proxy_snapshot.h"

#include "korvalen/json/record_reader.h"

namespace korvalen::desktop {
namespace {

// The position of a key here is the index handed to the switch in read_proxy_config: flags is 0,
// pac_url is 3 and native, at 4, falls to the default case. Reordering the table without the
// switch would put values into the wrong fields.
constexpr json::FieldSpec kConfigFields[] = {
    {"flags", true}, {"server", true}, {"bypass", true}, {"pac_url", true}, {"native", false}};
constexpr json::StructShape kConfigShape{"WindowsProxyConfig", kConfigFields};
// In the order of the outputs that read_endpoint passes to read_record: host, then port.
constexpr json::FieldSpec kEndpointFields[] = {{"host", true}, {"port", true}};
constexpr json::StructShape kEndpointShape{"ProxyEndpoint", kEndpointFields};
// Indexes for the switch in read_snapshot: windows is 0, socks is 3 and bypass, at 4, takes the
// default case.
constexpr json::FieldSpec kSnapshotFields[] = {
    {"windows", false}, {"web", false}, {"secure", false}, {"socks", false}, {"bypass", false}};
constexpr json::StructShape kSnapshotShape{"ServiceSnapshot", kSnapshotFields};

void write_endpoint(json::JsonWriter& writer, const std::optional<ProxyEndpoint>& endpoint) {
  if (!endpoint) return writer.null();
  writer.begin_object();
  writer.key("host");
  writer.string(endpoint->host);
  writer.key("port");
  writer.unsigned_integer(endpoint->port);
  writer.end_object();
}

void write_snapshot(json::JsonWriter& writer, const ServiceSnapshot& snapshot) {
  writer.begin_object();
  // Leaving the key out keeps the value absent after reading, and restore_service_snapshot then
  // rebuilds the settings from the endpoints.
  if (snapshot.windows) {
    writer.key("windows");
    write_proxy_config(writer, *snapshot.windows);
  }
  writer.key("web");
  write_endpoint(writer, snapshot.web);
  writer.key("secure");
  write_endpoint(writer, snapshot.secure);
  writer.key("socks");
  write_endpoint(writer, snapshot.socks);
  writer.key("bypass");
  snapshot.bypass ? writer.string(*snapshot.bypass) : writer.null();
  writer.end_object();
}

Result<void, json::JsonError> read_native(json::Value& value, platform::NativeValues& out) {
  if (!value.is_object()) return unexpected(json::invalid_type(value, "a map"));
  // Filled locally and moved to `out` only at the end, so an error halfway leaves `out` untouched.
  platform::NativeValues native;
  for (json::Member& member : value.members) {
    // The parser is told to keep repeated keys, so they arrive here as separate members. Without
    // this test the later one would silently win: {"a":"x","a":null} must fail at the second "a".
    if (native.contains(member.key)) {
      return unexpected(json::duplicate_field(member.key, member.key_end));
    }
    // A null stays in the map as a key without text, which is not the same as a missing key;
    // write_proxy_config turns it back into null.
    std::optional<std::string> text;
    KV_TRY_VOID(json::read_into(member.value, text));
    native[member.key] = std::move(text);
  }
  out = std::move(native);
  return {};
}

Result<ProxyEndpoint, json::JsonError> read_endpoint(json::Value& value) {
  ProxyEndpoint endpoint;
  KV_TRY_VOID(
      json::read_record(value, kEndpointShape, json::Source::Text, endpoint.host, endpoint.port));
  return endpoint;
}

Result<void, json::JsonError> read_optional_endpoint(json::Value& value,
                                                     std::optional<ProxyEndpoint>& out) {
  // Leaves `out` as it is, which is empty because read_snapshot starts from a fresh snapshot.
  if (value.is_null()) return {};
  out = KV_TRY(read_endpoint(value));
  return {};
}

Result<ServiceSnapshot, json::JsonError> read_snapshot(json::Value& value) {
  ServiceSnapshot snapshot;
  KV_TRY_VOID(
      json::read_struct(value, kSnapshotShape, json::Source::Text,
                        [&](std::size_t field, json::Value& v) -> Result<void, json::JsonError> {
                          switch (field) {
                            case 0:
                              // The writer omits an absent configuration, but a null is accepted
                              // with the same meaning.
                              if (v.is_null()) return {};
                              snapshot.windows = KV_TRY(read_proxy_config(v));
                              return {};
                            case 1:
                              return read_optional_endpoint(v, snapshot.web);
                            case 2:
                              return read_optional_endpoint(v, snapshot.secure);
                            case 3:
                              return read_optional_endpoint(v, snapshot.socks);
                            default:
                              return json::read_into(v, snapshot.bypass);
                          }
                        }));
  return snapshot;
}

std::optional<ProxyEndpoint> endpoint_of(const WindowsProxyConfig& config,
                                         std::string_view scheme) {
  return parse_proxy_endpoint(config, scheme);
}

}  // namespace

std::optional<ProxyEndpoint> parse_proxy_endpoint(const WindowsProxyConfig& config,
                                                  std::string_view scheme) {
  // Flags 1 give no endpoint even when a server text is stored, and flags 3 go on to decode it. A
  // service switched off by disable_windows_proxy keeps its server text and so depends on this
  // test to read as having no proxy.
  if (!(config.flags & platform::kProxyFlagProxy)) return std::nullopt;
  const auto endpoint = platform::server_endpoint(config.server, scheme);
  if (!endpoint) return std::nullopt;
  return ProxyEndpoint{endpoint->host, endpoint->port};
}

// The endpoints repeat what the configuration already holds: is_own_proxy_snapshot compares them,
// while a restore writes the configuration and ignores them. The bypass text is set even when it
// is empty.
ServiceSnapshot snapshot_of(const WindowsProxyConfig& config) {
  ServiceSnapshot snapshot;
  snapshot.windows = config;
  snapshot.web = endpoint_of(config, "http");
  snapshot.secure = endpoint_of(config, "https");
  snapshot.socks = endpoint_of(config, "socks");
  snapshot.bypass = config.bypass;
  return snapshot;
}

void write_proxy_config(json::JsonWriter& writer, const WindowsProxyConfig& config) {
  writer.begin_object();
  writer.key("flags");
  writer.unsigned_integer(config.flags);
  writer.key("server");
  writer.string(config.server);
  writer.key("bypass");
  writer.string(config.bypass);
  writer.key("pac_url");
  writer.string(config.pac_url);
  // An omitted map reads back as an empty one, so nothing is lost by leaving it out.
  if (!config.native.empty()) {
    writer.key("native");
    writer.begin_object();
    for (const auto& [key, value] : config.native) {
      writer.key(key);
      value ? writer.string(*value) : writer.null();
    }
    writer.end_object();
  }
  writer.end_object();
}

void write_snapshot_map(json::JsonWriter& writer, const SnapshotMap& map) {
  writer.begin_object();
  for (const auto& [name, snapshot] : map) {
    writer.key(name);
    write_snapshot(writer, snapshot);
  }
  writer.end_object();
}

Result<WindowsProxyConfig, json::JsonError> read_proxy_config(json::Value& value) {
  WindowsProxyConfig config;
  KV_TRY_VOID(
      json::read_struct(value, kConfigShape, json::Source::Text,
                        [&](std::size_t field, json::Value& v) -> Result<void, json::JsonError> {
                          switch (field) {
                            case 0:
                              return json::read_into(v, config.flags);
                            case 1:
                              return json::read_into(v, config.server);
                            case 2:
                              return json::read_into(v, config.bypass);
                            case 3:
                              return json::read_into(v, config.pac_url);
                            default:
                              return read_native(v, config.native);
                          }
                        }));
  return config;
}

Result<SnapshotMap, json::JsonError> read_snapshot_map(json::Value& value) {
  // Anything but an object, for example an array, is refused as a type error.
  if (!value.is_object()) return unexpected(json::invalid_type(value, "a map"));
  SnapshotMap map;
  for (json::Member& member : value.members) {
    // One bad snapshot fails the whole map, even if a later entry of the same name would have
    // replaced it.
    map[member.key] = KV_TRY(read_snapshot(member.value));
  }
  return map;
}

}  // namespace korvalen::desktop
