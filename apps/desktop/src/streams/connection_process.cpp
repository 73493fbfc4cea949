/*
 * Finds the local program behind a loopback connection by matching socket endpoints.
 * connection_process_request turns a connection's metadata into a key, or refuses it.
 * lookup_connection_processes builds keys of the same shape from the system's socket rows, notes
 * which pid holds each wanted one, and turns pids into program names. Metadata addresses and table
 * addresses both pass through canonical, because a match depends on exact equality of the keys. No
 * state is kept between calls; the result leaves through the promise.
 */
#include "streams/connection_process.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "korvalen/platform/process_inspect.h"
#include "korvalen/text/utf8.h"

namespace korvalen::desktop {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d; the IPv4 address follows in
// the last four.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

ConnectionSocketAddress canonical(bool ipv6, const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  ConnectionSocketAddress address;
  address.port = port;
  if (ipv6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    std::copy(bytes.begin() + 12, bytes.end(), address.address.begin());
    return address;
  }
  address.ipv6 = ipv6;
  if (ipv6) {
    address.address = bytes;
  } else {
    // Only four bytes are taken, so the other twelve stay zero whatever the input held there.
    // Equality and the hash cover all sixteen.
    std::copy(bytes.begin(), bytes.begin() + 4, address.address.begin());
  }
  return address;
}

bool is_loopback(const ConnectionSocketAddress& address) {
  if (!address.ipv6) return address.address[0] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return address.address == one;
}

bool is_unspecified(const ConnectionSocketAddress& address) {
  return std::all_of(address.address.begin(), address.address.end(),
                     [](std::uint8_t byte) { return byte == 0; });
}

std::size_t hash_address(const ConnectionSocketAddress& address) {
  std::size_t hash = address.ipv6 ? 1469598103934665603ULL : 1099511628211ULL;
  for (const std::uint8_t byte : address.address) hash = (hash ^ byte) * 1099511628211ULL;
  return (hash ^ address.port) * 1099511628211ULL;
}

std::string process_name_of(const std::string& path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The row shows the program as text; its executable path may hold any bytes but NUL.
ProcessIdentity identity_of(const std::filesystem::path& executable) {
  std::string path = text::to_utf8_lossy(executable.native());
  std::string name = process_name_of(path);
  return {std::move(name), std::move(path)};
}

// The first pid seen for a key. Once ambiguous is set it stays set, and the key gets no answer.
struct Owner {
  std::uint32_t pid = 0;
  bool ambiguous = false;
};

}  // namespace

// The two ends get different factors because a loopback TCP connection has two sockets with the
// same endpoints swapped; a symmetric mix would make them collide.
std::size_t ConnectionProcessKeyHash::operator()(const ConnectionProcessKey& key) const {
  return hash_address(key.local) * 31 + hash_address(key.remote) * 7 +
         static_cast<std::size_t>(key.kind);
}

std::size_t ConnectionProcessRequestHash::operator()(
    const ConnectionProcessRequest& request) const {
  return std::hash<std::string>()(request.connection_id) ^
         (ConnectionProcessKeyHash()(request.key) << 1);
}

std::optional<std::uint16_t> read_port_field(const json::Value& metadata, std::string_view name) {
  if (!metadata.is_object()) return std::nullopt;
  const json::Value* field = metadata.find(name);
  if (field == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  if (field->kind == json::ValueKind::Number) {
    // Negative and fractional numbers are refused here rather than converted.
    if (field->number_kind != json::NumberKind::Unsigned) return std::nullopt;
    value = field->unsigned_number;
  } else if (field->is_string()) {
    std::string_view text = field->string;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so a long text cannot overflow value: "65536" stops at its fifth
      // digit. Leading zeros are harmless, as "0080" gives 80.
      if (value > 0xFFFF) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (value == 0 || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<ConnectionSocketAddress> socket_address_from(std::string_view address, std::uint16_t port) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(address);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return canonical(false, bytes, port);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return canonical(true, bytes, port);
  return std::nullopt;
}

std::optional<ConnectionProcessRequest> connection_process_request(const std::string& id,
                                                                   const json::Value& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto text = [&](std::string_view key) -> std::string {
    const json::Value* value = metadata.find(key);
    return value != nullptr && value->is_string() ? value->string : std::string();
  };
  const auto source_port = read_port_field(metadata, "sourcePort");
  const auto inbound_port = read_port_field(metadata, "inboundPort");
  const auto source = socket_address_from(text("sourceIP"), source_port.value_or(0));
  const auto inbound = socket_address_from(text("inboundIP"), inbound_port.value_or(0));
  // Both ends must be on loopback, since only then is the program's socket in this machine's
  // tables. A missing port was parsed as 0 above and is refused just below.
  if (!source || !inbound || !is_loopback(*source) || !is_loopback(*inbound)) return std::nullopt;
  if (!source_port || !inbound_port) return std::nullopt;
  const json::Value* type = metadata.find("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string network = text("network");
  const std::string& kind = type->string;
  ConnectionProcessKey key;
  if (network == "tcp" &&
      (kind == "HTTP" || kind == "HTTPS" || kind == "Socks4" || kind == "Socks5")) {
    key.kind = ConnectionProcessKey::Kind::Tcp;
    key.local = *source;
    key.remote = *inbound;
  } else if (network == "udp" && kind == "Socks5") {
    key.kind = ConnectionProcessKey::Kind::Udp;
    // remote keeps its zero default, as it does for UDP rows in the lookup; filling it on one side
    // only would prevent every UDP match.
    key.local = *source;
  } else {
    return std::nullopt;
  }
  return ConnectionProcessRequest{id, key};
}

void lookup_connection_processes(ConnectionProcessRequests requests,
                                 std::promise<ConnectionProcessAnswer> answer) {
  std::unordered_set<ConnectionProcessKey, ConnectionProcessKeyHash> wanted;
  bool want_tcp = false;
  bool want_udp = false;
  for (const auto& request : requests) {
    wanted.insert(request.key);
    (request.key.kind == ConnectionProcessKey::Kind::Tcp ? want_tcp : want_udp) = true;
  }
  std::unordered_map<ConnectionProcessKey, Owner, ConnectionProcessKeyHash> owners;
  std::set<std::uint16_t> wildcard_udp_ports;
  // Ignores sockets nobody asked about. A repeat of the same pid changes nothing, while a second,
  // different pid makes the key ambiguous for good.
  const auto record = [&](const ConnectionProcessKey& key, std::uint32_t pid) {
    if (wanted.count(key) == 0) return;
    const auto [found, inserted] = owners.try_emplace(key, Owner{pid, false});
    if (!inserted && found->second.pid != pid) found->second.ambiguous = true;
  };
  if (want_tcp || want_udp) {
    for (const auto& row : platform::read_socket_owners(want_tcp, want_udp)) {
      ConnectionProcessKey key;
      key.local = canonical(row.ipv6, row.local_address, row.local_port);
      if (row.protocol == platform::SocketOwners::Protocol::Tcp) {
        key.kind = ConnectionProcessKey::Kind::Tcp;
        key.remote = canonical(row.ipv6, row.remote_address, row.remote_port);
      } else {
        key.kind = ConnectionProcessKey::Kind::Udp;
        if (is_unspecified(key.local)) wildcard_udp_ports.insert(key.local.port);
      }
      // A socket shared by several processes (inherited across fork) has no single owner.
      if (row.pids.size() > 1) {
        // Two different pids are enough to set the flag; more would not change the outcome.
        record(key, row.pids[0]);
        record(key, row.pids[1]);
      } else if (row.pids.size() == 1) {
        record(key, row.pids[0]);
      }
    }
  }
  // Holds one result per pid, failures included, so a program with many connections has its path
  // read once.
  std::map<std::uint32_t, std::optional<ProcessIdentity>> processes;
  std::unordered_map<ConnectionProcessKey, ProcessIdentity, ConnectionProcessKeyHash> resolved;
  for (const auto& [key, owner] : owners) {
    if (owner.ambiguous || owner.pid == 0) continue;
    // Decided only after all rows are read, because the wildcard socket may be listed after the
    // exact one.
    if (key.kind == ConnectionProcessKey::Kind::Udp && wildcard_udp_ports.count(key.local.port)) {
      continue;
    }
    auto [found, inserted] = processes.try_emplace(owner.pid);
    if (inserted) {
      if (const auto path = platform::process_image_path(owner.pid)) {
        found->second = identity_of(*path);
      }
    }
    if (found->second) resolved.emplace(key, *found->second);
  }
  ConnectionProcessAnswer result;
  // Requests that share a key each get the identity. Unresolved ones are left out, which the
  // receiver counts as still missing.
  for (const auto& request : requests) {
    if (const auto found = resolved.find(request.key); found != resolved.end()) {
      result.emplace(request, found->second);
    }
  }
  answer.set_value(std::move(result));
}

}  // namespace korvalen::desktop
