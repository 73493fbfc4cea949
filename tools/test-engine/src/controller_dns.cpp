// GET /dns/query: answers from the behaviour file's table; "localhost" resolves, and every other
// name is unknown (rcode 3). The test engine never asks a real resolver.

#include <map>
#include <thread>

#include "controller_api.h"
#include "text_util.h"

namespace korvalen::test_engine {
namespace {

// Serves both to validate the requested type and to fill in the numbers in the reply. Names match
// exactly, so "a" is refused.
const std::map<std::string, int>& record_types() {
  static const std::map<std::string, int> kTypes = {
      {"A", 1},    {"NS", 2},    {"CNAME", 5}, {"SOA", 6},   {"PTR", 12},   {"MX", 15},
      {"TXT", 16}, {"AAAA", 28}, {"SRV", 33},  {"SVCB", 64}, {"HTTPS", 65}, {"ANY", 255}};
  return kTypes;
}

// Puts names into the form with a closing dot, so "example.com" and "example.com." compare equal.
// An empty name becomes the root ".".
std::string fully_qualified(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

const DnsEntry* find_entry(const Behaviour& behaviour, const std::string& name,
                           const std::string& type) {
  // The first matching entry wins, so order in the behaviour file matters. Names compare without
  // regard to case, types exactly; the given name must already end in a dot.
  for (const DnsEntry& entry : behaviour.dns) {
    if (lower_ascii(fully_qualified(entry.name)) == lower_ascii(name) && entry.type == type) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

Reply Api::dns_query(const Query& query) {
  // A missing type means A, but an empty one ("type=") is looked up as it stands and refused.
  const std::string type = query.count("type") != 0 ? query_value(query, "type") : "A";
  const auto known = record_types().find(type);
  if (known == record_types().end()) {
    return message_reply(http::status::bad_request, "invalid query type");
  }
  {
    // Held only to read the setting, so an answer's delay below does not block other handlers.
    std::lock_guard lock(state_.mutex);
    if (mihomo() && !state_.config.dns_enabled) {
      return message_reply(http::status::internal_server_error, "DNS section is disabled");
    }
  }
  const std::string name = fully_qualified(query_value(query, "name"));
  int rcode = 3;
  Json answer = Json::array();
  if (const DnsEntry* entry = find_entry(context_.behaviour, name, type)) {
    std::this_thread::sleep_for(context_.behaviour.scaled(entry->delay));
    // An entry with a status replaces the DNS reply altogether: after the delay, its message goes
    // out and its rcode and records are not used.
    if (entry->status) {
      return message_reply(static_cast<http::status>(*entry->status), entry->message);
    }
    rcode = entry->rcode;
    for (const DnsRecord& record : entry->answers) {
      // A record without a type takes the one asked for, and a type missing from the table is
      // reported as 0.
      const auto record_type = record_types().find(record.type.empty() ? type : record.type);
      answer.push_back(Json{{"name", name},
                            {"type", record_type == record_types().end() ? 0 : record_type->second},
                            {"TTL", record.ttl},
                            {"data", record.data}});
    }
  } else if (lower_ascii(name) == "localhost.") {
    // The name exists for each type, so a TXT query gets status 0 without records, not rcode 3.
    rcode = 0;
    if (type == "A" || type == "AAAA") {
      answer.push_back(Json{{"name", name},
                            {"type", known->second},
                            {"TTL", 600},
                            {"data", type == "A" ? "127.0.0.1" : "::1"}});
    }
  }
  Json reply{
      {"Status", rcode},
      {"Question", Json::array({Json{{"Name", name}, {"Qtype", known->second}, {"Qclass", 1}}})},
      {"TC", false},
      {"RD", true},
      {"RA", true},
      {"AD", false},
      {"CD", false}};
  // The key is left out when there are no records, instead of showing an empty array.
  if (!answer.empty()) reply["Answer"] = answer;
  if (!mihomo()) reply["Server"] = "internal";
  return json_reply(reply);
}

}  // namespace korvalen::test_engine
