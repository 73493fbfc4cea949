/*
 * Reads which member each group of a running core uses and sets the same choices on another core
 * through its controller. Reading turns the "/proxies" answer into a list of GroupChoice values;
 * applying fetches "/proxies" again from the target core and sends a request just for the groups
 * that differ. The two functions at the end do this for the core the engine manager currently has,
 * so one must run before the old core stops and the other once the new one runs.
 */
#include "sysproxy/tun_selections.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_text.h"

namespace korvalen::desktop {
namespace {

// The result points into `object` and is valid only as long as that value lives. Null means the
// key is absent or not a string; an empty string still counts as present.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? &value->string : nullptr;
}

// A URL-test or fallback group: mihomo reports its pin as "fixed" ("" while automatic);
// sing-box's have none and take no pin.
bool is_pinnable(const json::Value& entry) {
  const std::string* type = text_member(entry, "type");
  return type && (*type == "URLTest" || *type == "Fallback") && text_member(entry, "fixed");
}

bool is_selector(const json::Value& entry) {
  const std::string* type = text_member(entry, "type");
  return type && *type == "Selector" && text_member(entry, "now");
}

bool has_member(const json::Value& entry, const std::string& name) {
  const json::Value* all = entry.find("all");
  return all && all->is_array() &&
         std::any_of(all->items.begin(), all->items.end(),
                     [&](const json::Value& item) { return item.is_string() && item.string == name; });
}

// Points into `answer`, so callers keep the answer in a local variable while they use the result.
const json::Value* proxies_of(const Result<json::Value, std::string>& answer) {
  if (!answer || !answer->is_object()) return nullptr;
  const json::Value* proxies = answer->find("proxies");
  return proxies && proxies->is_object() ? proxies : nullptr;
}

std::string failure_text(const GroupChoice& choice, const std::string& cause) {
  return (choice.pin ? "pin " : "select ") + choice.group + ": " + cause;
}

std::optional<ControllerEndpoint> running_controller(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager ? controller_endpoint(*manager) : std::nullopt;
}

}  // namespace

std::vector<GroupChoice> read_group_choices(const ControllerClient& client) {
  const auto answer = controller_get_json(client, "/proxies");
  const json::Value* proxies = proxies_of(answer);
  if (!proxies) return {};
  std::vector<GroupChoice> choices;
  for (const json::Member& entry : proxies->members) {
    if (!entry.value.is_object()) continue;
    if (is_selector(entry.value)) {
      choices.push_back({entry.key, *text_member(entry.value, "now"), false});
    } else if (is_pinnable(entry.value)) {
      // An empty pin is recorded too, so that a pin held by the next core can be cleared.
      choices.push_back({entry.key, *text_member(entry.value, "fixed"), true});
    }
  }
  return choices;
}

std::vector<std::string> apply_group_choices(const ControllerClient& client,
                                             const std::vector<GroupChoice>& choices) {
  if (choices.empty()) return {};
  const auto answer = controller_get_json(client, "/proxies");
  const json::Value* proxies = proxies_of(answer);
  if (!proxies) return {answer ? std::string("malformed /proxies") : answer.error()};
  std::vector<std::string> failures;
  for (const GroupChoice& choice : choices) {
    const json::Value* entry = proxies->find(choice.group);
    // Groups come from the configuration, so the new core may lack one; that is not a failure.
    if (!entry || !entry->is_object()) continue;
    const std::string path = encode_path_segments({"proxies", choice.group});
    std::optional<std::string> method;
    // For a pin with member "B": if "fixed" is already "B", nothing is sent; if it is "" and "all"
    // lists "B", a PUT follows. For member "" and "fixed" of "A", a DELETE clears the pin. A
    // choice whose kind no longer fits the group, such as a pin for what is now a selector,
    // matches neither branch and is passed over.
    if (choice.pin && is_pinnable(*entry)) {
      if (*text_member(*entry, "fixed") == choice.member) continue;
      if (choice.member.empty()) {
        method = "DELETE";
      } else if (has_member(*entry, choice.member)) {
        method = "PUT";
      }
    } else if (!choice.pin && is_selector(*entry) && *text_member(*entry, "now") != choice.member &&
               has_member(*entry, choice.member)) {
      method = "PUT";
    }
    if (!method) continue;
    std::optional<std::string> body;
    // The double braces make an object, {"name":"B"}; a single pair of braces would make the array
    // ["name","B"].
    if (*method == "PUT") body = json::dump_text(nlohmann::json{{"name", choice.member}});
    const auto sent = client.send(*method, path, body);
    // A failed request is noted and the loop goes on, so one group cannot hold back the others.
    if (!sent) {
      failures.push_back(failure_text(choice, controller_transport_error(sent.error())));
    } else if (sent->status >= 300) {
      failures.push_back(failure_text(choice, "HTTP " + std::to_string(sent->status)));
    }
  }
  return failures;
}

std::vector<GroupChoice> running_core_choices(AppState& state) {
  const auto endpoint = running_controller(state);
  if (!endpoint) return {};
  return read_group_choices(LoopbackControllerClient(*endpoint, kStateReadAgent));
}

void carry_to_running_core(AppState& state, const std::vector<GroupChoice>& choices,
                           std::string_view switch_name) {
  // The endpoint is looked up at the time of the call, so it belongs to the core running after the
  // switch.
  const auto endpoint = running_controller(state);
  if (!endpoint || choices.empty()) return;
  for (const std::string& failure :
       apply_group_choices(LoopbackControllerClient(*endpoint, kStateReadAgent), choices)) {
    log_core_decision(state.data_dir / "runtime",
                      std::string(switch_name) + ": choice not carried over: " + failure);
  }
}

}  // namespace korvalen::desktop
