#pragma once

// Taking over a core that an earlier run of the program left running (a lightweight quit or an
// update hand-over recorded it in the core descriptor): adopting it when it still answers as
// ours, killing a recorded core that does not, and watching an adopted core so that its death is
// reported like any crash. Also the start-up trim of core-stdio.log.
//
// At start-up the decision (up to a few seconds of probing and killing) runs on a thread of its
// own, never on the window's thread; the adoption gate keeps every core start waiting until it
// is made, so that no start races a core about to be adopted.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "engine/engine_manager.h"

namespace korvalen::desktop {

// Closed while the adoption at start-up has not decided; registered in App by setup before the
// application state, so that whoever finds the state finds the gate.
class AdoptionGate {
 public:
  void open();
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

// Waits until the application's adoption gate is open; at once when it has none.
void wait_for_adoption_decision(App& app);

// Setup's step: on a thread of its own (on the calling thread when none can be started), under
// the manager's operation_lock, adopts a detached core or trims core-stdio.log, then opens
// `gate`. An adopted core is announced to the state listener once the gate is open: the window
// and the streams may have read the state before the decision.
// `after_decision` runs on the same thread once the decision is made (true: a core was
// adopted), before the gate opens, so that what follows from the decision (the system proxy
// that points at an adopted core, or one left behind) is settled before any core start.
using AfterAdoptionDecision = std::function<void(bool adopted)>;
void decide_adoption_in_background(std::shared_ptr<App> app, std::shared_ptr<EngineManager> manager,
                                   std::shared_ptr<AdoptionGate> gate,
                                   AfterAdoptionDecision after_decision = {});

// Before anything starts a core. True when a core was adopted (Running, detached, no status
// event); the watcher it starts keeps `app`.
bool adopt_detached_core(const std::shared_ptr<EngineManager>& manager,
                         const std::shared_ptr<App>& app);

// Whether `pid` answers GET /version on its controller as a live core of this identity within
// 2 s.
bool probe_detached_core(std::uint32_t pid, const std::optional<std::filesystem::path>& expected,
                         std::optional<std::uint64_t> start_time, std::uint16_t port,
                         const std::string& secret);

// Thread body: every 3 s, until the core is no longer the recorded one; its death becomes
// Crashed, and with TUN capture off a rebuild of the core starts.
void watch_adopted_core_and_rebuild(std::shared_ptr<App> app, std::filesystem::path executable,
                                    std::shared_ptr<EngineManager> manager, std::uint32_t pid);

// The same watch without the rebuild, for a core the exit flow took back.
void watch_adopted_core(std::filesystem::path executable, std::shared_ptr<EngineManager> manager,
                        std::uint32_t pid);

// Trims core-stdio.log to its last 256 KiB, only when no descriptor file exists.
void trim_core_stdio_log(const EngineManager& manager);

}  // namespace korvalen::desktop
