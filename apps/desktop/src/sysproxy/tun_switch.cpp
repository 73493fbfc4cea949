/*
 * Carries out a TUN switch as a fixed sequence: check the service, park the system proxy, stop the
 * old core, save the flag, start the new core, wait until capture and the mixed port are proven.
 * set_tun_locked guards the sequence in set_tun_enabled, which notes the earlier state in
 * SwitchFacts first. The step that fails decides the way back: stop_previous_core, fail_save and
 * fail_start each undo what had been changed by then and join what could not be undone into one
 * message. The remaining functions read the core's TUN state and turn an outcome into a notice or
 * event.
 */
#include "sysproxy/tun_switch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "engine/controller_endpoint.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/readiness_probe.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/network_links.h"
#include "korvalen/platform/unique_fd.h"
#include "korvalen/store/store_persistence.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "service_client/service_client.h"
#include "shell/window_shell.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_selections.h"
#include "sysproxy/tun_suspension.h"

namespace korvalen::desktop {
namespace {

using namespace std::chrono_literals;
using Phase = CoreState::Phase;

// 1.1.1.1: an outside address whose route shows who holds the default route.
constexpr std::uint32_t kRouteProbeAddress = 0x01010101;
// Bounds a single connection attempt; the wait as a whole is bounded by TunReadiness::deadline.
constexpr auto kPortProbeTimeout = 250ms;
// Pause between two attempts. A refused connection fails at once, so without it wait_mixed_port
// would spin until the listener is bound.
constexpr auto kMixedPortPoll = 50ms;

constexpr text::Bilingual kPreparingToExit = {
    "Application is preparing to exit; retry after canceling exit",
    "应用正在准备退出，请在退出取消后重试"};

std::string separator() { return text::pick({"; ", "；"}); }

std::string join(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += separator();
    joined += entry;
  }
  return joined;
}

// Starting counts as active, so a core still coming up is stopped and replaced like a running one.
bool is_active(Phase phase) { return phase == Phase::Starting || phase == Phase::Running; }

CoreState state_of(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager ? core_state(*manager) : CoreState{};
}

// The pid of a child this process holds comes first, the pid noted in the record second; both are
// read under one lock so they belong to the same moment. None means no sign of a core process.
std::optional<std::uint32_t> running_core_pid(AppState& state) {
  const auto manager = state.engine_manager_handle();
  if (!manager) return std::nullopt;
  const auto record = manager->state.lock();
  if (record->child) return static_cast<std::uint32_t>(record->child->pid());
  return record->core_pid;
}

// True also without a manager, since there is then nothing to stop. False means the stop was not
// confirmed, and callers must not start another core after it.
bool stop_core(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return !manager || stop_core_locked(*manager);
}

bool stored_flag(AppState& state) { return state.store.lock()->handle.store.engine.tun_enable; }

ServiceEndpoint service_endpoint(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager ? manager->settings().service : ServiceEndpoint{};
}

// Sets the flag in the live store and saves it under the configuration mutex; on a failed save
// the previous value comes back in memory when `undo_on_failure`.
Result<void, std::string> persist_flag(AppState& state, bool value, bool undo_on_failure) {
  // Held until the function returns, so no other holder of the store sees the new flag before the
  // save has succeeded or been undone.
  auto live = state.store.lock();
  const bool previous = live->handle.store.engine.tun_enable;
  live->handle.store.engine.tun_enable = value;
  auto saved = store::save_store(live->handle);
  if (saved) return {};
  // Without the undo, memory keeps `value` although the file does not. fail_start relies on that:
  // the restart that follows reads the live store and must find the previous flag there even when
  // saving it failed.
  if (undo_on_failure) live->handle.store.engine.tun_enable = previous;
  return unexpected(saved.error().to_string());
}

// Takes the operation lock itself for the length of the restore, unlike restore_pre_tun_proxy,
// which leaves the lock to its caller.
TunResult restore_suspension_locked(SysProxyManager& manager, SuspendedSysProxy record) {
  auto operation = manager.operation_lock.lock();
  return restore_after_tun(manager, std::move(record), false);
}

// The regular give-back, then the parked one, as far as the first failure.
TunResult restore_both(SysProxyManager& manager) {
  KV_TRY_VOID(restore_system_proxy_locked(manager));
  return restore_tun_suspended_proxy_locked(manager);
}

// A TCP connection to 127.0.0.1:`port` within the probe's time-out, closed at once.
TunResult probe_mixed_port(std::uint16_t port) {
  const auto refused = [port](const std::string& why) -> TunResult {
    return unexpected(text::format({"Mixed port {} not ready: {}", "混合端口 {} 未就绪：{}"},
                                   {std::to_string(port), why}));
  };
  // Non-blocking, so connect returns at once and poll sets the limit; close-on-exec keeps the
  // descriptor out of any process started meanwhile.
  const platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return refused(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connection may complete immediately, in which case there is nothing to poll for.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return {};
  }
  // EINPROGRESS alone means the attempt is still pending; any other error is final for this probe.
  if (errno != EINPROGRESS) return refused(std::strerror(errno));
  pollfd writable{socket.get(), POLLOUT, 0};
  const int ready = ::poll(&writable, 1, static_cast<int>(kPortProbeTimeout.count()));
  if (ready == 0) return refused("connection timed out");
  // A socket becomes writable when its connection fails too, so the real result has to be fetched
  // through SO_ERROR.
  int error = 0;
  socklen_t length = sizeof error;
  // The order matters for errno: when poll itself failed, getsockopt is not called and cannot
  // overwrite the reason. An interrupted poll is reported as not ready as well, and
  // wait_mixed_port simply tries again.
  if (ready < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return refused(std::strerror(errno));
  }
  if (error != 0) return refused(std::strerror(error));
  return {};
}

bool core_ended_at_service(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager && service_core_ended(*manager);
}

// One look at the running core: its TUN device, that link up, the outside route through it.
bool capture_proven(AppState& state) {
  const auto manager = state.engine_manager_handle();
  if (!manager) return false;
  const auto endpoint = controller_endpoint(*manager);
  if (!endpoint) return false;
  auto device = read_core_tun_config(*endpoint);
  // Two levels: the outer one is empty when the controller did not answer, the inner one when it
  // answered without the expected TUN device.
  if (!device || !*device) return false;
  const platform::LinkStatus link = platform::link_status(**device);
  if (link.state != platform::LinkState::Up) return false;
  auto route = platform::route_interface_towards(kRouteProbeAddress);
  // Compares interface indexes. A device that is up while the route still leaves through another
  // interface captures nothing yet, so it does not count.
  return route && *route == link.index;
}

std::string deadline_text() {
  return text::format(
      {"TUN adapter did not come up in time (check core logs for details; when NetworkManager "
       "or another network manager holds the \"{}\" device, mark it unmanaged there)",
       "TUN 适配器未在预期时间内建立（查看内核日志获取详情；若 NetworkManager 或其他网络管理器"
       "接管了“{}”设备，请在其中将它设为不受管理）"},
      {kTunDeviceName, kTunDeviceName});
}

TunReadiness readiness_timing(App& app) {
  const auto registered = app.state<TunReadiness>();
  return registered ? *registered : TunReadiness{};
}

// The mixed port of a core that runs, looked at until it accepts or the switch's readiness
// deadline passes: a listener bound late must not fail the switch on one early look. A core that
// stops or crashes meanwhile ends the wait.
TunResult wait_mixed_port(App& app, AppState& state, std::uint16_t port) {
  // The count starts afresh here. With the default 15 s, a switch on can wait up to about 15 s for
  // capture and then about 15 s more for the port.
  const auto deadline = std::chrono::steady_clock::now() + readiness_timing(app).deadline;
  for (;;) {
    // Probing comes before the checks that end the wait, so at least one attempt is made and an
    // accepted connection wins even at the deadline.
    TunResult accepted = probe_mixed_port(port);
    if (accepted) return accepted;
    const CoreState core = state_of(state);
    if (core.phase == Phase::Crashed) return unexpected(core.message);
    if (core.phase == Phase::Stopped || std::chrono::steady_clock::now() >= deadline) {
      // Hands back the last probe's failure, which names the port and the reason, for example a
      // refused connection.
      return accepted;
    }
    std::this_thread::sleep_for(kMixedPortPoll);
  }
}

std::filesystem::path core_runtime_dir(AppState& state) {
  const auto manager = state.engine_manager_handle();
  return manager ? manager->runtime_dir : state.data_dir / "runtime";
}

TunResult wait_for_capture(App& app, AppState& state) {
  const TunReadiness timing = readiness_timing(app);
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  const std::filesystem::path runtime_dir = core_runtime_dir(state);
  for (;;) {
    // One copy of the state serves the whole look, so the phase and the crash message tested below
    // belong together.
    const CoreState core = state_of(state);
    if (core.phase == Phase::Stopped)
      return unexpected(text::pick({"TUN core stopped", "TUN 内核已停止"}));
    if (core.phase == Phase::Crashed) return unexpected(core.message);
    // Tested before the failure scan and the deadline, so capture proven on the last look still
    // counts as success.
    if (core.phase == Phase::Running && capture_proven(state)) return {};
    // A core that said its TUN listener failed runs on without one: its own line, at once.
    if (const auto failure = scan_core_tun_failure(runtime_dir)) {
      return unexpected(
          text::format({"the core could not start TUN: {}", "内核未能启动 TUN：{}"}, {*failure}));
    }
    // A root core that ended after it answered (nothing watches it at the service) is reported
    // with its own last line at the next look, not as a device that was late.
    if (core.phase == Phase::Running && core_ended_at_service(state)) continue;
    if (std::chrono::steady_clock::now() >= deadline) return unexpected(deadline_text());
    std::this_thread::sleep_for(timing.poll);
  }
}

// The state before the switch, gathered by set_tun_enabled before it stops the core and only read
// afterwards by the failure paths. `own_proxy_on` and `suspension` exclude each other: parking
// happens only on a switch on while this program's own proxy is off.
struct SwitchFacts {
  bool previous_flag = false;
  bool own_proxy_on = false;
  std::optional<SuspendedSysProxy> suspension;
};

// Works in the order core, then proxy, because what happens to the proxy depends on whether the
// core came back. The caller must have put the previous flag back into the live store first, since
// the restart reads it from there. Failures are appended to `errors`, and a failed core does not
// keep the proxy from being handled.
void roll_back_tun_switch(App& app, AppState& state, bool restart_previous,
                          const SwitchFacts& facts, std::vector<std::string>& errors) {
  std::optional<std::string> core_error;
  // Either sign is enough: a process may still be there although the phase says Crashed, and a
  // starting core may have no pid yet.
  if (running_core_pid(state) || is_active(state_of(state).phase)) {
    if (!stop_core(state))
      core_error = text::pick({"Could not stop failed core", "未能停止失败的内核"});
  }
  // Skipped when the failed core may still be alive, as a second one would compete with it for the
  // same port and device.
  if (!core_error && restart_previous) {
    if (auto restarted = start_tun_core_and_wait(app, state, facts.previous_flag); !restarted) {
      std::string text = restarted.error();
      // start_tun_core_and_wait leaves its core running when it fails, so a half-recovered core is
      // stopped here.
      if (running_core_pid(state) && !stop_core(state)) {
        text += text::pick(
            {"; could not confirm recovering core stopped", "；未能确认恢复中的内核已停止"});
      }
      core_error = std::move(text);
    }
  }
  TunResult proxy;
  // With this program's own proxy on and no core behind it, the system proxy would point at a dead
  // port, so it is given back. If the core did come back, that proxy is left as it is. A parked
  // proxy is restored in both cases, because the switch on did not succeed.
  if (core_error && facts.own_proxy_on) {
    proxy = restore_system_proxy_locked(*state.sysproxy);
  } else if (facts.suspension) {
    proxy = restore_suspension_locked(*state.sysproxy, *facts.suspension);
  }
  if (core_error) {
    errors.push_back(
        text::format({"Failed to restore previous core: {}", "旧内核恢复失败：{}"}, {*core_error}));
  }
  if (!proxy) {
    errors.push_back(text::format({"Failed to restore system proxy: {}", "系统代理恢复失败：{}"},
                                  {proxy.error()}));
  }
}

// With no errors, "TUN switch failed: X" becomes "TUN switch failed: X; previous state restored";
// with errors A and B it ends in "; recovery incomplete: A; B".
std::string compose_rollback_outcome(const std::string& message,
                                     const std::vector<std::string>& errors) {
  if (errors.empty()) return message + text::pick({"; previous state restored", "；旧状态已恢复"});
  return message + text::pick({"; recovery incomplete: ", "；恢复未完成："}) + join(errors);
}

// Step 4: the old core must be confirmed gone before anything is stored.
TunResult stop_previous_core(AppState& state, bool was_active, const SwitchFacts& facts) {
  // Phase and pid must both say there is no core, otherwise a process left over from a crash would
  // be passed over.
  if (!was_active && !running_core_pid(state)) return {};
  if (stop_core(state)) return {};
  // Nothing has been stored yet, so the proxy is the one thing to put back. It stays a success
  // when neither branch applies.
  TunResult restored;
  if (facts.suspension) {
    restored = restore_suspension_locked(*state.sysproxy, *facts.suspension);
  } else if (facts.own_proxy_on) {
    restored = restore_system_proxy_locked(*state.sysproxy);
  }
  const std::string suffix =
      restored ? std::string()
               : text::format({"; failed to restore system proxy: {}", "；系统代理恢复失败：{}"},
                              {restored.error()});
  return unexpected(
      text::format({"Previous core did not exit; TUN state unchanged; retry toggling{}",
                    "旧内核未退出，TUN 状态未改变；请重试切换{}"},
                   {suffix}));
}

// Reached with the old core stopped and the flag already back at its previous value in memory,
// through persist_flag's undo.
TunResult fail_save(App& app, AppState& state, bool roll_back, bool was_active,
                    const SwitchFacts& facts, const std::string& store_error) {
  std::vector<std::string> errors;
  if (roll_back) {
    // The previous core is also restarted when it was not active but this program's own proxy was
    // on, because the system proxy then needs a listener on its port.
    roll_back_tun_switch(app, state, was_active || facts.own_proxy_on, facts, errors);
    return unexpected(compose_rollback_outcome(
        text::format({"Failed to save TUN setting: {}", "保存 TUN 设置失败：{}"}, {store_error}),
        errors));
  }
  // Without rollback no core is started again, so neither this program's proxy nor a parked one
  // may stay waiting for it.
  if (auto restored = restore_both(*state.sysproxy); !restored) {
    errors.push_back(text::format({"Failed to restore system proxy: {}", "系统代理恢复失败：{}"},
                                  {restored.error()}));
  }
  std::string text =
      text::format({"Failed to save TUN setting: {}", "保存 TUN 设置失败：{}"}, {store_error});
  if (!errors.empty()) return unexpected(text + separator() + join(errors));
  return unexpected(text + text::pick({"; failed core stopped, TUN setting could not be disabled",
                                       "；故障内核已停止，TUN 设置未能关闭"}));
}

// Reached with the new flag saved and possibly a core still running from the failed start. With
// rollback the flag goes back before the core does; without it the new flag stays stored.
TunResult fail_start(App& app, AppState& state, bool roll_back, bool was_active,
                     const SwitchFacts& facts, const std::string& start_error) {
  if (roll_back) {
    std::vector<std::string> errors;
    // A failed save does not end the rollback: the previous flag is in memory either way, and that
    // is what the restart uses.
    if (auto saved = persist_flag(state, facts.previous_flag, false); !saved) {
      errors.push_back(text::format(
          {"Failed to save previous TUN setting: {}", "保存旧 TUN 设置失败：{}"}, {saved.error()}));
    }
    roll_back_tun_switch(app, state, was_active || facts.own_proxy_on, facts, errors);
    return unexpected(compose_rollback_outcome(
        text::format({"TUN switch failed: {}", "TUN 切换失败：{}"}, {start_error}), errors));
  }
  // The final text says TUN is disabled, so calling without rollback fits a switch off only.
  const bool stopped = stop_core(state);
  // Attempted even when the stop was not confirmed; both results end up in the message, each as a
  // suffix that is empty on success.
  const TunResult restored = restore_both(*state.sysproxy);
  const std::string stop_suffix =
      stopped
          ? std::string()
          : text::pick({"; could not confirm failed core stopped", "；未能确认失败的内核已停止"});
  const std::string restore_suffix =
      restored ? std::string()
               : text::format({"; failed to restore system proxy: {}", "；系统代理恢复失败：{}"},
                              {restored.error()});
  return unexpected(text::format({"TUN disabled, but regular core failed to start: {}{}{}",
                                  "TUN 已关闭，但普通内核启动失败：{}{}{}"},
                                 {start_error, stop_suffix, restore_suffix}));
}

}  // namespace

TunResult set_tun_locked(App& app, bool enable) {
  const auto state = app.state<AppState>();
  if (!state || !state->sysproxy)
    return unexpected(std::string("state AppState is not registered yet"));
  // Held until return, so the exit state checked next is judged under the same lock that covers
  // the whole switch.
  auto exit_guard = state->exit_lock.lock();
  if (state->exit_state.load() != ExitState::Idle) return unexpected(text::pick(kPreparingToExit));
  // Between here and the line that lowers it there is no early return; one added there would leave
  // the mark raised.
  state->change_in_progress.exchange(true);
  // Raised before the outcome is known, so it also moves on when the switch fails or the flag
  // already has the wanted value.
  state->config_revision.fetch_add(1);
  TunResult outcome = set_tun_enabled(app, *state, enable, true);
  refresh_core_status(app, *state);
  state->change_in_progress.exchange(false);
  return outcome;
}

// The order carries the guarantees: checks that change nothing come first, then parking the proxy,
// stopping the core, saving the flag and starting the new core. Up to the stop a failure can
// return directly; from the save on it goes through fail_save or fail_start.
TunResult set_tun_enabled(App& app, AppState& state, bool enable, bool roll_back) {
  SwitchFacts facts;
  facts.previous_flag = stored_flag(state);
  // Asking for the stored value again is a success that leaves core and proxy untouched, even if
  // no core is running.
  if (facts.previous_flag == enable) return {};
  const bool was_active = is_active(state_of(state).phase);
  if (enable) {
    if (!service_program_present()) {
      return unexpected(text::pick(
          {"Linux TUN requires the full installation; install korvalen-service with its systemd "
           "unit as root",
           "Linux TUN 需要完整安装：请以 root 权限安装 korvalen-service 及其 systemd 服务单元"}));
    }
    // Only the fact that the service answers matters; the pid it reports is not used.
    if (auto answered = query_service_core_pid(service_endpoint(state)); !answered) {
      return unexpected(std::move(answered).error());
    }
  }
  facts.own_proxy_on = state.sysproxy->current_port().has_value();
  if (enable && !facts.own_proxy_on) {
    // A failure returns from here while the old core still runs and the flag is unchanged.
    facts.suspension = KV_TRY(suspend_system_proxy_for_tun(*state.sysproxy));
  }
  // Node selection waits for the switch: a choice made meanwhile would go to the core on its way
  // out, or come before the choices carried over.
  const auto selecting = state.selection_lock.lock();
  // Must be read before the stop below, while the old core can still tell its choices.
  const std::vector<GroupChoice> choices =
      was_active ? running_core_choices(state) : std::vector<GroupChoice>();
  KV_TRY_VOID(stop_previous_core(state, was_active, facts));
  // Saved before the start because the core is started from the live store. A failed save puts the
  // old value back in memory.
  if (auto saved = persist_flag(state, enable, true); !saved) {
    return fail_save(app, state, roll_back, was_active, facts, saved.error());
  }
  if (auto started = start_tun_core_and_wait(app, state, enable); !started) {
    return fail_start(app, state, roll_back, was_active, facts, started.error());
  }
  carry_to_running_core(state, choices, "tun");
  if (!enable) {
    // restore_pre_tun_proxy expects its caller to hold this lock.
    auto operation = state.sysproxy->operation_lock.lock();
    if (auto restored = restore_pre_tun_proxy(*state.sysproxy); !restored) {
      // Not rolled back: the flag is saved and the regular core is running, so only the proxy is
      // reported as outstanding.
      return unexpected(text::format({"TUN disabled, but failed to restore system proxy: {}",
                                      "TUN 已关闭，但系统代理恢复失败：{}"},
                                     {restored.error()}));
    }
  }
  return {};
}

TunResult start_tun_core_and_wait(App& app, AppState& state, bool tun_on) {
  if (auto started = ensure_core_running(app); !started) {
    return unexpected(std::move(started).error().message);
  }
  // With TUN on, a running core is not enough, since it may run without its device; with TUN off,
  // running is all there is to wait for before the port.
  if (tun_on) {
    KV_TRY_VOID(wait_for_capture(app, state));
  } else {
    KV_TRY_VOID(wait_core_running(app));
  }
  return wait_mixed_port(app, state, state.store.lock()->handle.store.engine.mixed_port);
}

Result<std::optional<std::string>, std::string> read_core_tun_config(
    const ControllerEndpoint& endpoint) {
  const json::Value configs = KV_TRY(controller_get_json(endpoint, "/configs"));
  const json::Value* tun = configs.is_object() ? configs.find("tun") : nullptr;
  // An answer without a usable "tun" object means no TUN, not an error; an error is kept for a
  // request that failed.
  if (!tun || !tun->is_object()) return std::optional<std::string>();
  const json::Value* enable = tun->find("enable");
  const json::Value* device = tun->find("device");
  if (!enable || enable->kind != json::ValueKind::Bool || !enable->boolean) {
    return std::optional<std::string>();
  }
  // The name must match exactly: {"enable": true, "device": "Korvalen"} gives the name, while the
  // same answer with "tun0" gives none.
  if (!device || !device->is_string() || device->string != kTunDeviceName) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(device->string);
}

bool service_program_present() {
  auto path = service_executable_path();
  if (!path) return false;
  auto kind = platform::examine_path(*path);
  // A look that fails counts as absent, so the switch on is refused before anything changes.
  // tun_journal_exists decides the other way when in doubt.
  return kind && *kind == platform::PathKind::RegularFile;
}

void refresh_core_status(App& app, AppState& state) {
  const CoreState core = state_of(state);
  // The emit result is dropped, so a failed emit does not alter the outcome of the switch.
  if (core.phase == Phase::Crashed) (void)emit_core_status(app, core);
}

void emit_tun_status(App& app, bool enabled) {
  const auto channel = app.state<ShellChannel>();
  if (!channel) return;
  for (const char* label : {"main", "notifications"}) {
    (void)channel->emit(label, "tun://status", enabled ? "true" : "false");
  }
}

void push_sysproxy_result_notice(App& app, const std::string& source, const std::string& code,
                                 const TunResult& outcome) {
  if (outcome) {
    push_notice(app, make_notice(NoticeKind::Success, code, source));
    return;
  }
  Notice notice = make_notice(NoticeKind::Error, code, source);
  notice.details = outcome.error();
  notice.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  push_notice(app, std::move(notice));
}

bool tun_journal_exists(const SysProxyManager& manager) {
  auto kind = platform::examine_path(manager.tun_journal_path());
  // Only NotFound proves absence. A permission error, for instance, gives true, so a parked proxy
  // that may still be waiting is not forgotten.
  return kind || kind.error().kind() != platform::IoErrorKind::NotFound;
}

void report_tun_switch_result(App& app, AppState& state, const std::string& source,
                              const std::string& code, const TunResult& outcome) {
  // Read now rather than taken from the request: after a rolled-back switch on it is false again,
  // and the choice below follows the state that actually holds.
  const bool flag = stored_flag(state);
  SysProxyManager& manager = *state.sysproxy;
  if (outcome) {
    // A switch off can succeed with the journal still there, since restore_pre_tun_proxy touches
    // nothing while this program's own proxy is on. That is shown as a pending restore instead of
    // a success.
    if (!flag && tun_journal_exists(manager)) {
      Notice notice = make_notice(NoticeKind::Error, "sysproxy.restorePending", source);
      notice.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
      push_notice(app, std::move(notice));
      return;
    }
    push_result_notice(app, code, source, outcome);
    return;
  }
  // From here on the switch failed, and the first match decides. Flag on, or a core active with no
  // TUN journal, gives the plain result notice. A TUN journal left behind, or no active core while
  // a proxy or its journal may remain, gives the one offering a proxy retry.
  if (flag) return push_result_notice(app, code, source, outcome);
  if (tun_journal_exists(manager)) return push_sysproxy_result_notice(app, source, code, outcome);
  if (is_active(state_of(state).phase)) return push_result_notice(app, code, source, outcome);
  // The regular proxy's journal, judged by the same rule as the TUN one: anything but NotFound
  // counts as possibly there.
  auto journal = platform::examine_path(manager.journal_path);
  const bool journal_may_exist =
      journal || journal.error().kind() != platform::IoErrorKind::NotFound;
  if (manager.current_port() || journal_may_exist) {
    return push_sysproxy_result_notice(app, source, code, outcome);
  }
  push_result_notice(app, code, source, outcome);
}

TunResult restore_pre_tun_proxy(SysProxyManager& manager) {
  // Success without reading the journal, which stays in place for a later restore.
  if (manager.current_port()) return {};
  auto bytes = platform::read_file(manager.tun_journal_path());
  // No journal means nothing was parked, which is the normal case and a success. Any other read
  // error is reported, because a parked proxy might otherwise be lost silently.
  if (!bytes && bytes.error().kind() == platform::IoErrorKind::NotFound) return {};
  if (!bytes) {
    return unexpected(text::format(
        {"Failed to read TUN proxy recovery journal: {}", "读取 TUN 代理恢复日志失败：{}"},
        {bytes.error().to_string()}));
  }
  auto record = parse_suspended_sysproxy(*bytes);
  // An unreadable record ends here before any proxy setting is touched.
  if (!record) return unexpected("read TUN proxy journal: " + record.error().to_string());
  return restore_after_tun(manager, std::move(*record), false);
}

}  // namespace korvalen::desktop
