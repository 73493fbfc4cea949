#pragma once

// Which outbound unmatched traffic currently takes, read from the controller's routing state, a
// live delay test of it, and the last delay the core measured for a node. Every call is
// blocking (each request bounded by the client's agent); failures come back as values, nothing
// is retried.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/controller_client.h"
#include "korvalen/json/json_value.h"

namespace korvalen::desktop {

// The delay-test URLs. The core keys its per-URL delay histories by the URL text, so every test
// of nodes, groups and the outbound uses exactly these texts.
inline constexpr const char* kDelayTestUrl = "http://www.gstatic.com/generate_204";
inline constexpr const char* kPrimaryProbeUrl = "https://www.gstatic.com/generate_204";
inline constexpr const char* kSecondaryProbeUrl = "https://cp.cloudflare.com/generate_204";

struct OutboundState {
  std::string mode;                  // "rule" when the core reports none
  std::vector<std::string> chain;    // one element: the policy unmatched traffic takes
  std::string node;                  // the outbound that policy leads to now
  std::optional<std::uint64_t> delay_ms;
  std::optional<std::string> node_type;  // absent for groups and names the core does not list
};

enum class ProbeOutcome { Failed, Reachable, Inconclusive };

// Reads "/configs", "/proxies" and (outside global mode) "/rules". `fallback` is the policy when
// no MATCH rule names one ("DIRECT" without it). Errors: those of controller_get_json, and
// "malformed /proxies".
Result<OutboundState, std::string> fetch_controller_state(
    const ControllerClient& client, const std::optional<std::string>& fallback = std::nullopt);

// Asks the core to test the default outbound against `probe_url` (time-out 3000 ms). Failed only
// when the core answers 503 or 504; every other doubt is Inconclusive.
ProbeOutcome probe_default_outbound_delay(const ControllerClient& client,
                                          const std::string& probe_url);

// The last delay in milliseconds of one entry of the "proxies" map, measured against the
// delay-test URL (or, without per-URL histories, the entry's own history); none for 0 or when
// only the outbound probe URLs measured it.
std::optional<std::uint64_t> parse_delay_history(const json::Value& entry);

// Follows the groups' "now" selections from `start`, at most six links.
std::pair<std::string, std::optional<std::uint64_t>> resolve_selected_node(
    const json::Value& proxies, const std::string& start);

// The last rule whose "type" is "MATCH" in any ASCII case, or null.
const json::Value* find_last_match_rule(const json::Value& rules);

// The query text of the WHATWG application/x-www-form-urlencoded serializer for one value.
std::string form_urlencode(std::string_view value);

}  // namespace korvalen::desktop
