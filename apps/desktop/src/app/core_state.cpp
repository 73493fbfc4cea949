/*
 * Turns an engine state into two forms, ordered JSON and a short text, each through a switch over
 * the phase. Neither function keeps or changes anything, so each result depends on its argument
 * alone.
 */
#include "app/core_state.h"

namespace korvalen::desktop {

nlohmann::ordered_json serialize_core_state(const CoreState& state) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  switch (state.phase) {
    case CoreState::Phase::Stopped:
      json["state"] = "Stopped";
      break;
    case CoreState::Phase::Starting:
      json["state"] = "Starting";
      // What a long start waits for (a download), when it says.
      if (!state.message.empty()) json["message"] = state.message;
      break;
    case CoreState::Phase::Running:
      json["state"] = "Running";
      break;
    case CoreState::Phase::Crashed:
      json["state"] = "Crashed";
      // Written even when empty, unlike for Starting, so a crash always carries the key.
      json["message"] = state.message;
      if (state.start_failed) json["startFailed"] = true;
      break;
  }
  return json;
}

std::string core_state_debug_text(const CoreState& state) {
  switch (state.phase) {
    case CoreState::Phase::Stopped:
      return "Stopped";
    case CoreState::Phase::Starting:
      return "Starting";
    case CoreState::Phase::Running:
      return "Running";
    case CoreState::Phase::Crashed:
      break;
  }
  std::string text = "Crashed(\"";
  for (const char c : state.message) {
    // A message of a"b comes out as Crashed("a\"b"), so an inner quote cannot be taken for the
    // closing one.
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\")";
}

}  // namespace korvalen::desktop
