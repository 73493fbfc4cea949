/*
 * Turns the entries of a behaviour file into connections in the engine's table. Each entry is
 * expanded into `count` copies; a copy gets its own id, a source port and metadata in the shape of
 * the configured engine kind, is routed from the facts of its entry, and is then added to the
 * table. The state's mutex is held throughout, so the caller must not hold it already.
 */
#include "synthetic_connections.h"

#include "engine_log.h"
#include "text_util.h"

namespace korvalen::test_engine {
namespace {

// The sing-box form has fewer fields; any other kind gets the longer one, with fixed values for
// what an entry does not describe. ordered_json keeps the fields in the order they are assigned
// here.
nlohmann::ordered_json metadata(const SyntheticConnection& entry, EngineKind kind,
                                const std::string& mixed_tag, std::uint16_t source_port) {
  nlohmann::ordered_json meta;
  meta["network"] = entry.network;
  if (kind == EngineKind::SingBox) {
    meta["type"] = entry.type.empty() ? "mixed/" + mixed_tag : entry.type;
    meta["sourceIP"] = entry.source_ip;
    meta["destinationIP"] = entry.destination_ip;
    // Ports are written as JSON strings, in both forms.
    meta["sourcePort"] = std::to_string(source_port);
    meta["destinationPort"] = std::to_string(entry.destination_port);
    meta["host"] = entry.host;
    meta["dnsMode"] = "normal";
    meta["processPath"] = entry.process_path;
    return meta;
  }
  meta["type"] = entry.type.empty() ? "HTTPS" : entry.type;
  meta["sourceIP"] = entry.source_ip;
  meta["destinationIP"] = entry.destination_ip;
  meta["sourceGeoIP"] = nullptr;
  meta["destinationGeoIP"] = nullptr;
  meta["sourceIPASN"] = "";
  meta["destinationIPASN"] = "";
  meta["sourcePort"] = std::to_string(source_port);
  meta["destinationPort"] = std::to_string(entry.destination_port);
  meta["inboundIP"] = "127.0.0.1";
  meta["inboundPort"] = "7890";
  meta["inboundName"] = "DEFAULT-MIXED";
  meta["inboundUser"] = "";
  meta["host"] = entry.host;
  meta["dnsMode"] = "normal";
  meta["uid"] = entry.uid;
  meta["process"] = entry.process;
  meta["processPath"] = entry.process_path;
  meta["specialProxy"] = "";
  meta["specialRules"] = "";
  meta["remoteDestination"] = entry.destination_ip;
  meta["dscp"] = 0;
  meta["sniffHost"] = "";
  return meta;
}

}  // namespace

void add_synthetic_connections(const Behaviour& behaviour, const EngineState& state,
                               ConnectionTable& table) {
  // Moves on across entries and only for those without a port of their own: an entry with `count`
  // 3 takes 40000 to 40002, and the next one starts at 40003.
  std::uint16_t next_port = 40000;
  const std::string start = rfc3339_timestamp(std::chrono::system_clock::now());
  std::lock_guard lock(state.mutex);
  for (const SyntheticConnection& entry : behaviour.connections) {
    ConnectionFacts facts;
    facts.network = entry.network;
    facts.host = entry.host;
    facts.destination = parse_ip(entry.destination_ip);
    facts.port = entry.destination_port;
    facts.source = parse_ip(entry.source_ip);
    facts.process = entry.process;
    facts.process_path = entry.process_path;
    for (std::size_t copy = 0; copy < entry.count; ++copy) {
      auto connection = std::make_shared<Connection>();
      connection->id = random_uuid();
      connection->start = start;
      connection->synthetic = true;
      const std::uint16_t source_port = entry.source_port != 0 ? entry.source_port : next_port++;
      // The facts are shared by all copies of an entry; only the port can differ between them.
      facts.source_port = source_port;
      connection->metadata =
          metadata(entry, state.config.kind, state.config.mixed_tag, source_port);
      connection->upload = entry.upload;
      connection->download = entry.download;
      // Routing fills in the connection, so it comes before table.add makes it visible to others.
      state.route(facts, *connection);
      table.add(connection);
    }
  }
}

}  // namespace korvalen::test_engine
