#pragma once

// The routing mode the user picked last, as picked ("rule", "global" or "direct"; "rule" until
// the first pick): AppState's routing-mode cache, which the engine managers the program makes
// share, so that every start of a core (a respawn after a crash included) runs in it.
//
// mode() and set() lock only to copy or replace the text and may be called from any thread, the
// main thread included. hold() is taken by whatever fixes the mode a core runs in (a mode change
// asking the engine, a start writing its configuration, a readiness probe or a reload settling
// the engine's mode), for as long as that takes, which the controller's time-outs bound: none of
// them sees another half done. Never taken on the main thread.

#include <mutex>
#include <string>
#include <utility>

#include "app/guarded.h"

namespace korvalen::desktop {

class RoutingModePick {
 public:
  explicit RoutingModePick(std::string mode = "rule") : mode_(std::move(mode)) {}
  RoutingModePick(const RoutingModePick&) = delete;
  RoutingModePick& operator=(const RoutingModePick&) = delete;

  std::string mode() const { return *mode_.lock(); }
  void set(std::string mode) { *mode_.lock() = std::move(mode); }

  [[nodiscard]] std::unique_lock<std::mutex> hold() { return std::unique_lock(changes_); }

 private:
  mutable Guarded<std::string> mode_;
  std::mutex changes_;
};

}  // namespace korvalen::desktop
