/*
 * Works out which outbound unmatched traffic takes and can have the core test it.
 * fetch_controller_state reads the mode, the proxies map and, outside global mode, the rules; it
 * picks a policy from them and follows the groups' current selections to a node and its last
 * delay. The probe starts from a freshly read state and turns the core's answer about that node
 * into one of three outcomes. The JSON helpers treat missing or mistyped members as absent, so
 * that odd entries give empty values instead of errors.
 */
#include "controller/outbound_state.h"

#include <array>

#include "korvalen/json/json_reader.h"
#include "korvalen/text/unicode.h"

namespace korvalen::desktop {
namespace {

constexpr int kMaxSelectionLinks = 6;

// Null stands for three cases alike: `object` is not an object, the key is missing, or its value
// is not a string. Callers can pass a value of any kind without checking it first.
const json::Value* text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const json::Value* member = object.find(key);
  return member != nullptr && member->is_string() ? member : nullptr;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_match_type(const std::string& type) {
  // The length check keeps the index below in range for both strings.
  if (type.size() != 5) return false;
  static constexpr std::string_view kMatch = "match";
  for (std::size_t i = 0; i < 5; ++i) {
    if (ascii_lower(type[i]) != kMatch[i]) return false;
  }
  return true;
}

// Node types that never carry traffic to a remote server: testing them tells nothing.
bool is_local_node_type(const std::string& type) {
  // Names are compared in exact case, so both spellings of DNS are needed.
  static constexpr std::array<std::string_view, 7> kLocal = {
      "DNS", "Dns", "Pass", "Direct", "Reject", "RejectDrop", "Compatible"};
  for (const auto local : kLocal) {
    if (type == local) return true;
  }
  return false;
}

std::optional<std::string> node_type_of(const json::Value& proxies, const std::string& node) {
  const json::Value* entry = proxies.find(node);
  if (entry == nullptr) return std::nullopt;
  if (entry->is_object()) {
    const json::Value* all = entry->find("all");
    // An entry with an "all" array is a group and gets no type, even when it has a "type" member.
    if (all != nullptr && all->is_array()) return std::nullopt;
  }
  const json::Value* type = text_member(*entry, "type");
  if (type == nullptr) return std::nullopt;
  return type->string;
}

}  // namespace

std::optional<std::uint64_t> parse_delay_history(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const json::Value* owner = &entry;
  const json::Value* extra = entry.find("extra");
  if (extra != nullptr && extra->is_object()) {
    if (const json::Value* by_url = extra->find(kDelayTestUrl)) {
      if (!by_url->is_object()) return std::nullopt;
      owner = by_url;
    } else if (extra->find(kSecondaryProbeUrl) != nullptr ||
               extra->find(kPrimaryProbeUrl) != nullptr) {
      // The delay-test URL has no history here but a probe URL has, so the entry's own history
      // could hold a probe's result and is not used. When "extra" lists none of the three URLs,
      // the own history is read.
      return std::nullopt;
    }
  }
  const json::Value* history = owner->find("history");
  if (history == nullptr || !history->is_array() || history->items.empty()) return std::nullopt;
  const json::Value& last = history->items.back();
  if (!last.is_object()) return std::nullopt;
  const json::Value* delay = last.find("delay");
  // Only the last item counts, and 0 means no delay: a history ending in 120, 0 gives none, not
  // 120.
  if (delay == nullptr || delay->kind != json::ValueKind::Number ||
      delay->number_kind != json::NumberKind::Unsigned || delay->unsigned_number == 0) {
    return std::nullopt;
  }
  return delay->unsigned_number;
}

std::pair<std::string, std::optional<std::uint64_t>> resolve_selected_node(
    const json::Value& proxies, const std::string& start) {
  std::string current = start;
  for (int links = 0;; ++links) {
    // Groups that select each other (A to B to A) would otherwise loop forever. After six links
    // the name reached is returned without being looked up, and without a delay.
    if (links == kMaxSelectionLinks) return {current, std::nullopt};
    const json::Value* entry = proxies.find(current);
    if (entry == nullptr) return {current, std::nullopt};
    const json::Value* now = text_member(*entry, "now");
    // An entry without a "now" text ends the chain: it is the node, and its own history gives the
    // delay.
    if (now == nullptr) return {current, parse_delay_history(*entry)};
    if (now->string.empty()) return {current, std::nullopt};
    current = now->string;
  }
}

// Searches from the back, so the first hit is the last match rule. The result points into `rules`
// and must not outlive it.
const json::Value* find_last_match_rule(const json::Value& rules) {
  for (auto rule = rules.items.rbegin(); rule != rules.items.rend(); ++rule) {
    const json::Value* type = text_member(*rule, "type");
    if (type != nullptr && is_match_type(type->string)) return &*rule;
  }
  return nullptr;
}

// The first request that fails ends the call with its error. For example, in rule mode, a last
// match rule naming "Proxy", whose "now" is "node-a", gives the chain {"Proxy"} and the node
// "node-a".
Result<OutboundState, std::string> fetch_controller_state(
    const ControllerClient& client, const std::optional<std::string>& fallback) {
  auto configs = KV_TRY(controller_get_json(client, "/configs"));
  OutboundState state;
  const json::Value* mode = text_member(configs, "mode");
  // mihomo answers "global", sing-box "Global".
  state.mode = mode != nullptr ? text::to_lower_ascii(mode->string) : "rule";

  auto answer = KV_TRY(controller_get_json(client, "/proxies"));
  const json::Value* proxies =
      answer.is_object() && !answer.members.empty() ? answer.find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_object()) {
    return korvalen::unexpected(std::string("malformed /proxies"));
  }

  std::string policy;
  // This comparison relies on the mode being lower case. Every other mode, "direct" included, is
  // resolved through the rules.
  if (state.mode == "global") {
    policy = "GLOBAL";
    std::tie(state.node, state.delay_ms) = resolve_selected_node(*proxies, policy);
  } else {
    auto rules_answer = KV_TRY(controller_get_json(client, "/rules"));
    const json::Value* rules = rules_answer.is_object() ? rules_answer.find("rules") : nullptr;
    const json::Value* match =
        rules != nullptr && rules->is_array() ? find_last_match_rule(*rules) : nullptr;
    const json::Value* target = match != nullptr ? text_member(*match, "proxy") : nullptr;
    if (target != nullptr) {
      policy = target->string;
    } else {
      // An answer without a usable match rule is not an error, unlike a malformed proxies map.
      policy = fallback.value_or("DIRECT");
    }
    if (policy == "DIRECT" || policy == "REJECT") {
      // These two names are taken as the node without following selections, so the delay stays
      // empty. The type is still looked up below.
      state.node = policy;
    } else {
      std::tie(state.node, state.delay_ms) = resolve_selected_node(*proxies, policy);
    }
  }
  state.chain = {policy};
  state.node_type = node_type_of(*proxies, state.node);
  return state;
}

// Differs from encode_path_segments: "~" is escaped, "*" is kept and a space becomes "+", so the
// result fits a query value and not a path. "a b/~" gives "a+b%2F%7E".
std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_';
    if (kept) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

ProbeOutcome probe_default_outbound_delay(const ControllerClient& client,
                                          const std::string& probe_url) {
  const auto state = fetch_controller_state(client);
  if (!state) return ProbeOutcome::Inconclusive;
  if (state->mode != "rule" && state->mode != "global") return ProbeOutcome::Inconclusive;
  // Without a type the node is a group or a name the core does not list, for instance when the
  // selection chain was cut off, so there is no single node to test.
  if (!state->node_type || is_local_node_type(*state->node_type)) {
    return ProbeOutcome::Inconclusive;
  }
  // The core's limit of 3000 ms is shorter than the default agent's 5 s, which leaves the core
  // time to report a timed-out test itself.
  const std::string path = encode_path_segments({"proxies", state->node, "delay"}) +
                           "?url=" + form_urlencode(probe_url) + "&timeout=3000";
  const auto answer = client.send("GET", path);
  if (!answer) return ProbeOutcome::Inconclusive;
  // Must come before the general check for 400 and above, which would turn these two statuses into
  // Inconclusive.
  if (answer->status == 503 || answer->status == 504) return ProbeOutcome::Failed;
  if (answer->status >= 400) return ProbeOutcome::Inconclusive;
  const auto body = json::parse(answer->body);
  if (!body || !body->is_object()) return ProbeOutcome::Inconclusive;
  const json::Value* delay = body->find("delay");
  if (delay != nullptr && delay->kind == json::ValueKind::Number &&
      delay->number_kind == json::NumberKind::Unsigned && delay->unsigned_number >= 1) {
    return ProbeOutcome::Reachable;
  }
  return ProbeOutcome::Inconclusive;
}

}  // namespace korvalen::desktop
