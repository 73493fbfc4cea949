/*
 * Builds the sing-box JSON entry for one DNS upstream.
 */
#include "korvalen/convert/dns_server_entry.h"

#include <string>

namespace korvalen::convert {

nlohmann::json dns_server_entry(const render::DnsUpstream& upstream, std::string_view tag) {
  nlohmann::json server = {
      {"type", upstream.scheme}, {"tag", std::string(tag)}, {"server", upstream.host}};
  // The default port is left out, so its absence means the scheme's default.
  if (upstream.port != render::default_dns_port(upstream.scheme)) {
    server["server_port"] = upstream.port;
  }
  // Other schemes drop the path.
  if (upstream.scheme == "https" && upstream.path) server["path"] = *upstream.path;
  return server;
}

}  // namespace korvalen::convert
