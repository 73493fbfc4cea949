#include "engine/engine_manager.h"

#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "engine/stop_core.h"
#include "korvalen/json/json_text.h"
#include "korvalen/platform/fd_io.h"
#include "korvalen/platform/files.h"
#include "korvalen/store/message_language.h"
#include "shell/main_window.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

namespace {

constexpr auto kWaitRunningDeadline = std::chrono::seconds(120);
constexpr auto kWaitRunningPoll = std::chrono::milliseconds(100);
constexpr const char* kDecisionLogName = "core-decision.log";
constexpr const char* kCoreStatusEvent = "core://status";
constexpr const char* kWindowLabels[] = {"main", "notifications"};

// Counts the state changes every manager announces, so that a wait for a state ends when one
// is announced rather than at its next poll.
struct StateChangeSignal {
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t announced = 0;  // guarded by lock
};

StateChangeSignal& state_change_signal() {
  static StateChangeSignal signal;
  return signal;
}

void announce_state_change() {
  StateChangeSignal& signal = state_change_signal();
  {
    const std::lock_guard held(signal.lock);
    ++signal.announced;
  }
  signal.changed.notify_all();
}

std::uint64_t state_changes_announced() {
  StateChangeSignal& signal = state_change_signal();
  const std::lock_guard held(signal.lock);
  return signal.announced;
}

// Returns once a change after the first `seen` is announced, or after `limit`.
void await_state_change(std::uint64_t seen, std::chrono::milliseconds limit) {
  StateChangeSignal& signal = state_change_signal();
  std::unique_lock held(signal.lock);
  signal.changed.wait_for(held, limit, [&] { return signal.announced != seen; });
}

}  // namespace

EngineManager::EngineManager(std::filesystem::path binary, std::filesystem::path runtime,
                             StartSettings start_settings)
    : binary_path(std::move(binary)),
      runtime_dir(std::move(runtime)),
      settings_(std::move(start_settings)) {}

EngineManager::~EngineManager() {
  bool detached = false;
  {
    auto record = state.lock();
    record->stop_requested = true;
    detached = record->detached;
    // A core handed over to a later run keeps running; only our handle on it goes.
    if (detached && record->child) record->child->disown();
  }
  // The runtime directory may hold the descriptor of a newer core by now (another manager's,
  // after an engine switch): only the descriptor of the core stopped here goes.
  if (!detached) (void)terminate_core_processes(*this, DescriptorCleanup::DeleteIfNamed);
}

CoreState EngineManager::core_state() const { return state.lock()->state; }

void EngineManager::withdraw_handoff() {
  auto record = state.lock();
  if (record->child || record->core_pid) record->detached = false;
}

std::optional<std::uint32_t> running_core_pid(const EngineManager& manager) {
  const auto record = manager.state.lock();
  if (record->child) return static_cast<std::uint32_t>(record->child->pid());
  return record->core_pid;
}

StartSettings EngineManager::settings() const {
  const std::lock_guard lock(settings_lock);
  return settings_;
}

std::shared_ptr<RoutingModePick> EngineManager::mode_pick() const {
  const std::lock_guard lock(settings_lock);
  return settings_.mode_pick;
}

std::unique_lock<std::mutex> EngineManager::hold_routing_mode() {
  // The manager keeps its pick as long as it lives, and whoever holds this holds the manager.
  if (const auto pick = mode_pick()) return pick->hold();
  return std::unique_lock(own_mode_hold_);
}

std::shared_ptr<EngineManager> new_engine_manager(std::filesystem::path binary_path,
                                                  std::filesystem::path runtime_dir,
                                                  StartSettings settings) {
  return std::make_shared<EngineManager>(std::move(binary_path), std::move(runtime_dir),
                                         std::move(settings));
}

void set_engine_event_sink(EngineManager& manager, std::shared_ptr<const StatusListener> listener) {
  std::shared_ptr<const StatusListener> previous;
  {
    auto slot = manager.listener.lock();
    previous = std::exchange(*slot, std::move(listener));
  }
  // `previous` goes here, outside the lock: its last reference may own an application handle.
}

DownloadAbort::StopMark::StopMark(std::shared_ptr<DownloadAbort> abort) : abort_(std::move(abort)) {
  ++abort_->stopping_;
  ++abort_->stops_;
}

DownloadAbort::StopMark::~StopMark() { --abort_->stopping_; }

std::unique_ptr<DownloadAbort::StopMark> announce_stop(const EngineManager& manager) {
  std::shared_ptr<DownloadAbort> abort = manager.settings().download_abort;
  if (!abort) return nullptr;
  return std::make_unique<DownloadAbort::StopMark>(std::move(abort));
}

CoreState core_state(const EngineManager& manager) { return manager.core_state(); }

void set_core_state(EngineManager& manager, const CoreState& state) {
  manager.state.lock()->state = state;
  notify_status_if_current(manager, state);
}

void notify_status_if_current(EngineManager& manager, const CoreState& state) {
  announce_state_change();
  if (manager.state.lock()->state != state) return;
  std::shared_ptr<const StatusListener> listener = *manager.listener.lock();
  if (listener && *listener) (*listener)(state);
}

std::shared_ptr<EngineManager> current_engine_manager(App& app) {
  const auto app_state = app.state<AppState>();
  if (!app_state) return nullptr;
  return app_state->engine_manager_handle();
}

void register_engine_main_window_hooks(App& app) {
  auto hooks = std::make_shared<MainWindowHooks>();
  hooks->withdraw_core_handoff = [](App& running) {
    // The slot lock is released before the manager takes its own state lock.
    if (const auto manager = current_engine_manager(running)) manager->withdraw_handoff();
  };
  app.manage(std::move(hooks));
}

Result<void, std::string> wait_core_running(App& app) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitRunningDeadline;
  while (true) {
    const std::shared_ptr<EngineManager> manager = current_engine_manager(app);
    // Counted before the state is read: a change announced in between ends the wait below.
    const std::uint64_t seen = state_changes_announced();
    const CoreState state = manager ? manager->core_state() : CoreState{};
    switch (state.phase) {
      case CoreState::Phase::Running:
        return {};
      case CoreState::Phase::Stopped:
        return unexpected(std::string(store::choose_message("Core is stopped", "内核已停止")));
      case CoreState::Phase::Crashed:
        return unexpected(state.message);
      case CoreState::Phase::Starting:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(std::string(
          store::choose_message("Timed out waiting for core to start", "等待内核启动超时")));
    }
    // Woken by the next state change any manager announces; the bound also notices a manager
    // put in the slot, and a state set without an announcement (an adopted core).
    await_state_change(seen, kWaitRunningPoll);
  }
}

void log_core_decision(const std::filesystem::path& runtime_dir, std::string_view text) {
  const std::uint64_t millis = platform::unix_time_nanos() / 1'000'000;
  auto file =
      platform::open_regular_file(runtime_dir / kDecisionLogName, O_WRONLY | O_CREAT | O_APPEND);
  if (!file) return;
  std::string line = std::to_string(millis);
  line += ' ';
  line += text;
  line += '\n';
  (void)platform::write_all(file->get(), line);
}

Result<void, std::string> emit_core_status(App& app, const CoreState& state) {
  const auto channel = app.state<ShellChannel>();
  if (!channel) return unexpected(std::string("no window shell to emit core://status"));
  const std::string payload = json::dump_text(serialize_core_state(state));
  for (const char* label : kWindowLabels) {
    if (!channel->emit(label, kCoreStatusEvent, payload)) {
      return unexpected(std::string("the window shell has closed; core://status not delivered"));
    }
  }
  return {};
}

}  // namespace korvalen::desktop
