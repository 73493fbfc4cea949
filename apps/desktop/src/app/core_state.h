#pragma once

// The state of the engine process as the UI sees it, and the view of the engine manager that
// the shell needs for it. The engine manager implements CoreStateSource.

#include <string>

#include <nlohmann/json.hpp>

namespace korvalen::desktop {

struct CoreState {
  enum class Phase { Stopped, Starting, Running, Crashed };
  Phase phase = Phase::Stopped;
  std::string message;  // for Crashed; for Starting, what the start waits for (may be empty)
  // For Crashed: no core came up (the engine refused the start, a file the start needed could
  // not be had, or the core ended before it was ready); a core that ran and then ended leaves it
  // false. The UI tells a failed start from a crash by it.
  bool start_failed = false;
  bool operator==(const CoreState&) const = default;
};

// {"state": "Stopped" | "Starting" | "Running"} or {"state": "Crashed", "message": text}, with
// "startFailed": true for a failed start; a Starting state with a message carries it too.
nlohmann::ordered_json serialize_core_state(const CoreState& state);

// The variant name, and for Crashed the quoted message in parentheses: Crashed("text").
std::string core_state_debug_text(const CoreState& state);

class CoreStateSource {
 public:
  virtual ~CoreStateSource() = default;
  // A copy of the current state, read under the source's own lock.
  virtual CoreState core_state() const = 0;
  // Withdraws the hand-over of a running core for a later start to adopt (`handoff_saved`),
  // when the manager holds a process record; under the manager's own state lock.
  virtual void withdraw_handoff() {}
};

}  // namespace korvalen::desktop
