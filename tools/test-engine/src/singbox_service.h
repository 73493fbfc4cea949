#pragma once

// What sing-box 1.14 refuses once a configuration has decoded: when it builds the service (both
// `check` and `run`) and when it starts it (`run` only), each in its own words:
//   initialize outbound[1]: WireGuard outbound is deprecated in sing-box 1.11.0 and removed …
//   initialize router: parse rule[0]: geoip database is deprecated in sing-box 1.8.0 and …
//   start outbound/urltest[auto]: interval must be less or equal than idle_timeout
//   initialize rule-set[0]: initial rule-set: ads: Get "http://127.0.0.1:9/ads.srs": dial tcp …
// Features whose removal is due in 1.14 stop the engine from its logger unless the environment
// names them (ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true and the like), which turns the
// notice into a warning. Names that point nowhere in a route rule's outbound or a DNS rule's
// server are taken, as the engine only fails the connection or query that reaches them.
//
// Remote rule sets are downloaded when the service starts, as the engine does; only an http://
// address on a loopback host is really fetched (the test machine reaches nothing else), any
// other counts as downloaded.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvalen/base/result.h"

namespace korvalen::test_engine {

// Lines the engine logs while it builds or starts the service, as (level word, message).
using SingBoxNotes = std::vector<std::pair<std::string, std::string>>;

struct SingBoxRefusal {
  SingBoxNotes lines;  // logged before the fatal one (a removed feature's notice, warnings)
  std::string fatal;   // the fatal line's text
  bool from_logger = false;  // the logger stopped the engine: no "create service: " in front
};

// The build's refusal (without "create service: " in front), or the warnings it logs.
Result<SingBoxNotes, SingBoxRefusal> build_singbox_service(const nlohmann::json& root);

// The start's refusal, without "start service: " in front; its warnings go to `notes`.
Result<void, std::string> start_singbox_service(const nlohmann::json& root, SingBoxNotes& notes);

}  // namespace korvalen::test_engine
