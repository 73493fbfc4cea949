/*
 * Takes the manager from whatever an earlier run left behind to a newly launched core, either a
 * direct child or a process korvalen-service hosts. start_core holds operation_lock throughout;
 * start_locked retires earlier cores and sets Starting, then start_after_checks frees the mixed
 * port, picks the controller's port and secret, renders the final text and launches. Success does
 * not mean that the core is ready: a probe thread decides that later. Errors travel back as
 * StartError, and start_core settles a state still left at Starting. The remaining functions check
 * the mihomo installed beside the service and put a refusal into words.
 */
#include "engine/start_chain.h"

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "app/panic_log.h"
#include "engine/core_descriptor.h"
#include "engine/core_identity.h"
#include "engine/core_mode.h"
#include "engine/direct_launch.h"
#include "engine/geo_rule_sets.h"
#include "engine/leftover_cores.h"
#include "engine/manager_descriptor.h"
#include "engine/ports.h"
#include "engine/readiness_probe.h"
#include "engine/start_failure.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/platform/process_inspect.h"
#include "korvalen/platform/root_owned_path.h"
#include "korvalen/text/bilingual.h"
#include "korvalen/text/unicode.h"
#include "service_client/service_client.h"

namespace korvalen::desktop {
namespace {

namespace fs = std::filesystem;

// The longer wait is for a port that cannot be bound although nothing accepts a connection on it,
// as sockets left by a closed process can cause for a while. The waits in free_mixed_port can add
// up to 5 + 5 + 5 + 30 = 45 s, all spent under operation_lock.
constexpr std::uint64_t kPortWaitSecs = 5;
constexpr std::uint64_t kSilentPortWaitSecs = 30;

std::string engine_file_name(std::string_view label) {
  return std::string(label) + std::string(platform::kExecutableSuffix);
}

// A mixed-port owner that is one of our cores (one of our executables, run for our runtime
// directory); none for anything else: an engine of the same name from another installation, or
// the user's own engine run from the same executable.
std::optional<LeftoverCore> own_core(const EngineManager& manager, std::uint32_t pid) {
  // The first executable that matches settles the answer: a process runs one image, so if its
  // runtime directory is not ours, no further candidate is tried.
  for (const fs::path& candidate :
       find_core_executables(manager.binary_path, manager.runtime_dir)) {
    if (platform::verify_process_image(pid, candidate) != platform::ProcessImageMatch::Same) {
      continue;
    }
    if (!process_names_runtime_dir(pid, candidate, manager.runtime_dir)) return std::nullopt;
    // The start time goes along with the pid to kill_verified_pid, because a pid alone may be
    // reused by another process; an unreadable time is passed on as none.
    auto started = platform::process_start_time(pid);
    return LeftoverCore{pid, candidate, started ? std::optional(*started) : std::nullopt};
  }
  return std::nullopt;
}

// Makes the mixed port bindable, cleaning up cores of ours that hold it; the failure message.
Result<void, StartError> free_mixed_port(const EngineManager& manager,
                                         const render::RuntimeSettings& settings) {
  const SocketAddress address{settings.allow_lan ? "0.0.0.0" : "127.0.0.1", settings.mixed_port};
  if (wait_port_free(address, kPortWaitSecs)) return {};

  // Collects what was tried and who holds the port; it reaches the user only in the final error,
  // and is dropped if the port comes free.
  std::string notes;
  const auto candidates = find_core_executables(manager.binary_path, manager.runtime_dir);
  // These cores are found by executable and runtime directory, not by port, so a leftover of ours
  // is ended here even when another program holds the mixed port.
  for (const LeftoverCore& leftover :
       find_leftover_core_processes(candidates, manager.runtime_dir)) {
    const std::string pid = std::to_string(leftover.pid);
    const std::string path = leftover.executable.string();
    notes += kill_verified_pid(leftover.pid, leftover.executable, leftover.start_time)
                 ? text::format({"Cleaned up leftover core pid={} ({}); ",
                                 "已清理本应用残留内核 pid={}（{}）；"},
                                {pid, path})
                 : text::format({"Failed to clean up leftover core pid={} ({}) (admin "
                                 "authorization may have been canceled); ",
                                 "残留内核 pid={}（{}）清理失败（可能取消了管理员授权）；"},
                                {pid, path});
  }
  auto freed = wait_port_free(address, kPortWaitSecs);
  if (!freed) {
    (void)port_accepts_connection(address);
    freed = wait_port_free(address, kPortWaitSecs);
  }
  if (!freed) {
    // Reached only when ending the known leftovers did not help. An owner is ended only if its
    // name is an engine's and own_core confirms it; any other program is merely named in the
    // notes.
    for (const PortOwner& owner : find_port_owners(settings.mixed_port)) {
      const std::string pid = std::to_string(owner.pid);
      const std::string name = text::to_lower_ascii(owner.image_name);
      const bool engine_name =
          name == engine_file_name("sing-box") || name == engine_file_name("mihomo");
      const std::optional<LeftoverCore> ours =
          engine_name ? own_core(manager, owner.pid) : std::nullopt;
      if (!ours) {
        notes += text::format({"Occupied by {} (pid={}); ", "占用者 {}（pid={}）；"},
                              {owner.image_name, pid});
      } else if (kill_verified_pid(owner.pid, ours->executable, ours->start_time)) {
        notes += text::format(
            {"Cleaned up leftover core {} (pid={}); ", "已清理本应用残留内核 {}（pid={}）；"},
            {owner.image_name, pid});
      } else {
        notes += text::format({"Failed to clean up leftover core {} (pid={}) (admin privileges "
                               "may be required); ",
                               "残留内核 {}（pid={}）清理失败（可能需要管理员权限）；"},
                              {owner.image_name, pid});
      }
    }
  }
  // A port that still accepts connections has a live listener that a long wait is unlikely to
  // outlast, so it gets 5 s; a silent one gets 30 s to be released.
  const std::uint64_t final_wait =
      port_accepts_connection(address) ? kPortWaitSecs : kSilentPortWaitSecs;
  auto last = wait_port_free(address, final_wait);
  if (last) return {};
  return unexpected(StartError::port_unavailable(
      text::format({"Mixed port {} cannot bind ({}). {}If this persists, change the mixed port or "
                    "quit the app using it",
                    "混合端口 {} "
                    "无法绑定（{}）。{}若仍失败：请更换本应用的混合端口，或退出占用该端口的程序"},
                   {std::to_string(settings.mixed_port), last.error().to_string(), notes}),
      settings.mixed_port));
}

// Retires a core recorded by a descriptor of an earlier run; false when it may still run.
bool retire_descriptor_core(EngineManager& manager, const CoreDescriptor& descriptor) {
  {
    // The manager forgets this pid before the core is ended, in a block of its own so that the
    // state lock is not held during the service request and the kill.
    auto record = manager.state.lock();
    if (record->core_pid == descriptor.pid) {
      record->core_pid.reset();
      record->expected_image.reset();
      record->expected_start_time.reset();
      record->detached = false;
    }
  }
  // A stop the service carries out is enough. Otherwise the process is killed, but only if the
  // descriptor may still name our core; a stale descriptor is just removed. False therefore means
  // that a process that may be ours could not be ended, and the descriptor stays for the next
  // attempt.
  if (!request_service_stop(manager.settings().service) &&
      descriptor_may_name_our_core(descriptor, manager.runtime_dir) &&
      !kill_verified_pid(descriptor.pid, descriptor.binary_path, descriptor.start_time)) {
    return false;
  }
  remove_core_descriptor_file(manager.runtime_dir);
  return true;
}

// What the started core is waited for: the listeners its final file opens (`ports`), traffic
// through its mixed port and, for sing-box, the picked routing mode. A file without a listener
// the client knows is waited for on the mixed port, as the settings give it.
CoreListeners core_listeners(std::vector<render::ConfigListener> ports,
                             const render::RuntimeSettings& settings) {
  CoreListeners listeners;
  listeners.ports = std::move(ports);
  // With no listener found and a mixed port of 0, the list stays empty and there is no port to
  // wait for.
  if (listeners.ports.empty() && settings.mixed_port != 0) {
    listeners.ports.push_back(
        {render::ConfigListener::Kind::MixedPort,
         settings.engine == store::EngineKind::Mihomo ? "mixed-port" : "mixed", "", "127.0.0.1",
         settings.mixed_port});
  }
  // Only the first entry is looked at, so `mixed_port` is set only when the list begins with the
  // mixed port, as the fallback entry above does.
  if (!listeners.ports.empty() &&
      listeners.ports.front().kind == render::ConfigListener::Kind::MixedPort) {
    listeners.mixed_port = listeners.ports.front().port;
  }
  listeners.mihomo_tunnel = settings.engine == store::EngineKind::Mihomo;
  listeners.routing_mode = settings.mode;
  return listeners;
}

Result<void, StartError> crash_with(EngineManager& manager, std::string message) {
  // The state is set before the message is moved into the error. As it is then no longer Starting,
  // start_core leaves this message in place.
  set_core_state(manager, start_failed_state(message));
  return unexpected(StartError::start_failed(std::move(message)));
}

// Everything after the state became Starting, including the service-hosted launch.
Result<void, StartError> start_after_checks(const std::shared_ptr<EngineManager>& manager,
                                            StartConfig config, render::RuntimeSettings settings,
                                            const std::optional<fs::path>& service_executable) {
  // sing-box is given its geo rule sets as files the client fetched and keeps; a configuration
  // text is started as it is. Copies a day old are fetched again once the core is launched.
  std::vector<GeoRuleSetRefresh> refreshes;
  if (auto* document = std::get_if<render::ConfigDocument>(&config);
      document != nullptr && settings.engine == store::EngineKind::SingBox &&
      document->engine == store::EngineKind::SingBox) {
    auto cached = use_cached_geo_rule_sets(*manager, document->singbox);
    if (!cached) return unexpected(StartError::start_failed(std::move(cached).error().message));
    refreshes = std::move(cached).value();
  }
  // A failure returns from here with the state still Starting; start_core then records it as the
  // failed start.
  KV_TRY_VOID(free_mixed_port(*manager, settings));
  std::optional<std::uint16_t> port;
  // The core does not hold the mixed port yet, so the system may offer that very port as free.
  // With a mixed port of 7890, a pick of 7890 is thrown away and another is drawn.
  do {
    port = pick_free_loopback_port();
    if (!port) return unexpected(no_free_controller_port_error());
  } while (*port == settings.mixed_port);
  const std::string secret = new_controller_secret();
  // `settings` is this function's own copy, so the controller's port and secret do not leak into
  // the caller's settings.
  settings.controller_port = *port;
  settings.secret = secret;
  // Until the controller is recorded below, a mode change finds no core to ask and only records
  // the pick: the text is made in the pick as it is while no change is under way.
  std::unique_lock mode_hold = manager->hold_routing_mode();
  settings.mode = start_routing_mode(*manager, settings.mode);
  std::vector<render::ConfigListener> ports;
  // Port, secret and mode must be in `settings` by now, since they go into the text. The visit
  // handles either form of StartConfig, fills `ports` on the way and leaves `config` moved from,
  // so neither may be used the other way round.
  auto final_text = std::visit(
      [&settings, &ports](auto&& rendered) {
        return render::apply_runtime_settings(std::move(rendered), settings, &ports);
      },
      std::move(config));
  if (!final_text) return unexpected(StartError::start_failed(final_text.error()));
  *manager->applied_config.lock() = *final_text;
  log_core_decision(
      manager->runtime_dir,
      text::format_text("start: bin={} engine={} mixed={} ctrl={} cfg_head={}",
                        {manager->binary_path.string(),
                         settings.engine == store::EngineKind::SingBox ? "SingBox" : "Mihomo",
                         std::to_string(settings.mixed_port), std::to_string(*port),
                         loggable_config_head(*final_text, secret, 48)}));
  const CoreListeners listeners = core_listeners(std::move(ports), settings);
  {
    // The marks of the previous run are cleared, so an old stop does not count against this core
    // and the restart limits start afresh. Port, secret and listeners change under the same lock,
    // so a reader holding it cannot pair the new port with the old secret.
    auto record = manager->state.lock();
    record->stop_requested = false;
    record->auto_restart_suppressed = false;
    record->restart_history.clear();
    record->controller_port = *port;
    record->controller_secret = secret;
    record->listeners = listeners;
  }
  // Released before the launch, so a mode change need not wait for a process to be spawned or for
  // the service to answer.
  mode_hold.unlock();
  if (!service_executable) {
    spawn_core_direct(manager, false, 0);
    // The core already has the copies it was started with, so a refresh that cannot begin is
    // logged and does not fail the start.
    if (!start_geo_rule_set_refresh(*manager, std::move(refreshes))) {
      log_core_decision(manager->runtime_dir, "rule sets: no thread to fetch them again");
    }
    return {};
  }

  const fs::path config_path = manager->runtime_dir / kCoreConfigName;
  // The service is handed only the path, so the complete file must be in place before it is asked
  // to start the core.
  if (auto written = platform::write_file_atomic(config_path, *final_text); !written) {
    return unexpected(StartError::start_failed("write config: " + written.error().to_string()));
  }
  set_core_state(*manager, CoreState{CoreState::Phase::Starting, ""});
  // The service stages the geo data beside the configuration; a core without it would fetch it
  // itself, as root, while it reads the rules.
  if (!prepare_geo_data(manager)) {
    // prepare_geo_data returns just a bool; the reason is read from the message in the core state.
    return unexpected(StartError::start_failed(core_state(*manager).message));
  }
  auto pid =
      start_core_via_service(*service_executable, config_path,
                             manager->runtime_dir / kCoreStdioLogName, manager->settings().service);
  if (!pid) {
    return crash_with(
        *manager, text::format({"Failed to launch core via service: {}", "服务拉起内核失败：{}"},
                               {pid.error()}));
  }
  // The service runs the mihomo installed beside it, not `binary_path`, so that is the image later
  // checks should expect; `binary_path` stands in only if the installed one cannot be confirmed.
  fs::path expected = installed_tun_core_path().value_or(manager->binary_path);
  const auto started = platform::process_start_time(*pid);
  {
    // Recorded before the probe thread starts, because the probe and the watch after it compare
    // their pid and controller with this record and give up when they differ.
    auto record = manager->state.lock();
    record->core_pid = *pid;
    record->detached = true;
    record->expected_image = expected;
    record->expected_start_time = started ? std::optional(*started) : std::nullopt;
  }
  // The core is running by now, so a descriptor that cannot be written is only reported; a later
  // run then has no descriptor to find this core by.
  if (auto written = write_core_descriptor(*manager, *pid, *port, secret, expected); !written) {
    std::fprintf(stderr, "could not persist core descriptor: %s\n", written.error().c_str());
  }
  // The thread outlives this call and nobody joins it. It captures everything by value, and its
  // shared_ptr keeps the manager alive until it ends.
  spawn_thread("service-core-readiness", [manager, pid = *pid, port = *port, secret, listeners] {
    probe_service_core_readiness(manager, pid, port, secret, listeners);
  }).detach();
  return {};
}

// Steps up to and including Starting; failures that set no state themselves leave it as is.
Result<void, StartError> start_locked(const std::shared_ptr<EngineManager>& manager,
                                      StartConfig config, const render::RuntimeSettings& settings,
                                      const std::optional<fs::path>& service_executable) {
  EngineManager& engine = *manager;
  // Only a start still under way is replaced; a Running core is refused below and must be stopped
  // by the caller first. The state is read again afterwards because stop_core changes it.
  if (core_state(engine).phase == CoreState::Phase::Starting && !stop_core(engine)) {
    return unexpected(StartError::start_failed(
        text::pick({"Could not verify that the previous core exited; aborted new start",
                    "无法确认上一次启动的内核已退出，已中止新启动"})));
  }
  const CoreState current = core_state(engine);
  if (current.phase == CoreState::Phase::Starting || current.phase == CoreState::Phase::Running) {
    return unexpected(StartError::start_failed(
        text::format_text("core is {}, stop it first", {core_state_debug_text(current)})));
  }
  std::error_code error;
  // With the error_code overload a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::exists(engine.binary_path, error))
    return crash_with(engine, "core binary not found: " + engine.binary_path.string());
  // An earlier core may be known to the service, to the manager's record or only to a descriptor
  // on disk. All three are settled before Starting, since two cores would compete for the same
  // ports and runtime directory.
  if (auto stopped = stop_previous_service_core(engine); !stopped) {
    return crash_with(engine, stopped.error());
  }
  // Only the answer is taken under the state lock; it is released before processes are ended,
  // which may take time.
  bool holds_core = false;
  {
    auto record = engine.state.lock();
    holds_core = record->child.has_value() || record->core_pid.has_value();
  }
  if (holds_core && !terminate_core_processes(engine)) {
    return crash_with(engine, text::pick({"Could not confirm previous core exited; new start "
                                          "aborted",
                                          "无法确认上一次内核已退出，已中止新启动"}));
  }
  if (const auto descriptor = read_core_descriptor(engine.runtime_dir)) {
    if (!retire_descriptor_core(engine, *descriptor)) {
      return crash_with(
          engine, text::format({"Could not verify that previous core process {} exited; "
                                "descriptor preserved, close it and retry",
                                "无法确认旧内核进程 {} 已退出；描述文件已保留，请关闭旧内核后重试"},
                               {std::to_string(descriptor->pid)}));
    }
  }
  if (auto made = platform::ensure_dir(engine.runtime_dir); !made) {
    return unexpected(StartError::start_failed(made.error().to_string()));
  }
  // From here on, a failure that sets no state of its own leaves Starting behind for start_core to
  // settle.
  set_core_state(engine, CoreState{CoreState::Phase::Starting, ""});
  return start_after_checks(manager, std::move(config), settings, service_executable);
}

}  // namespace

Result<void, StartError> start_core(
    const std::shared_ptr<EngineManager>& manager, StartConfig config,
    const render::RuntimeSettings& settings,
    const std::optional<std::filesystem::path>& service_executable) {
  const std::shared_ptr<DownloadAbort> abort = manager->settings().download_abort;
  // Read before waiting for operation_lock, so a stop that begins while this start is still queued
  // is noticed as well.
  const std::uint64_t stops = abort ? abort->stops_begun() : 0;
  const std::lock_guard lock(manager->operation_lock);
  auto started = start_locked(manager, std::move(config), settings, service_executable);
  // A failure that left the core Starting ends it as Crashed with its own message; one that a
  // stop brought about (a download it ended) is no crash: the start ends Stopped.
  if (!started) {
    // The state decides here, not the error: crash_with has already replaced Starting, and
    // failures before Starting leave the earlier state alone. The caller receives the error in
    // each case, even when the state becomes Stopped.
    const CoreState current = core_state(*manager);
    if (current.phase == CoreState::Phase::Starting) {
      const bool stopped = abort && abort->ends(stops);
      set_core_state(*manager, stopped ? CoreState{CoreState::Phase::Stopped, ""}
                                       : start_failed_state(started.error().message));
    }
  }
  return started;
}

Result<std::filesystem::path, std::string> installed_tun_core_path() {
  // The core is looked for in the folder of the service's own executable: for
  // /opt/k/korvalen-service the candidate is /opt/k/mihomo, plus the platform's executable suffix.
  const fs::path service = KV_TRY(service_executable_path());
  if (!service.has_parent_path()) return unexpected(std::string("missing install dir"));
  return check_tun_core(service.parent_path() / engine_file_name("mihomo"));
}

namespace {

// Why korvalen-service would not run `candidate`, in the current language.
std::string untrusted_core_reason(const fs::path& candidate,
                                  const platform::RootOwnedPathError& error) {
  using platform::RootOwnedFault;
  // `at` is where the check failed and `link` is the candidate itself; they differ when the fault
  // lies in a parent folder or beyond a link.
  const std::string at = error.path.string();
  const std::string link = candidate.string();
  switch (error.fault) {
    case RootOwnedFault::Unreadable:
      // A missing path has two meanings: before any link was followed the core is not installed,
      // while after one the link itself exists and its target does not. Other errors, such as a
      // denied lookup, fall through to the system's own text.
      if (error.error == ENOENT && !error.past_link) {
        // The place is named: an administrator puts a mihomo there (a copy or a link).
        return text::format({"file is missing, please repair the installation: {}",
                             "当前缺少该文件，请修复安装：{}"},
                            {link});
      }
      if (error.error == ENOENT) {
        return text::format(
            {"{} is a link to {}, which is missing", "{} 是指向 {} 的链接，而该路径不存在"},
            {link, at});
      }
      return at + ": " + platform::IoError::from_errno(error.error).to_string();
    case RootOwnedFault::NotOwnedByRoot:
      if (error.is_link) {
        return text::format({"the link {} is not owned by root", "链接 {} 的所有者不是 root"},
                            {at});
      }
      if (error.is_directory) {
        return text::format({"the folder {} is not owned by root", "文件夹 {} 的所有者不是 root"},
                            {at});
      }
      return text::format({"{} is not owned by root", "{} 的所有者不是 root"}, {at});
    case RootOwnedFault::WritableByOthers:
      // Links get no wording of their own here, unlike for ownership: Linux ignores the permission
      // bits of a link.
      if (error.is_directory) {
        return text::format(
            {"the folder {} is writable by group or others", "文件夹 {} 可被用户组或其他用户写入"},
            {at});
      }
      return text::format({"{} is writable by group or others", "{} 可被用户组或其他用户写入"},
                          {at});
    case RootOwnedFault::NotDirectory:
      return text::format({"{} is not a folder", "{} 不是文件夹"}, {at});
    case RootOwnedFault::NotRegularFile:
      return text::format({"{} is not a regular file", "{} 不是普通文件"}, {at});
    case RootOwnedFault::NotExecutable:
      return text::format({"{} is not executable", "{} 不可执行"}, {at});
    // The candidate is named, as a chain that is too long has no single place at fault.
    case RootOwnedFault::TooManyLinks:
      return text::format({"{} leads through too many links", "{} 经过的链接过多"}, {link});
    case RootOwnedFault::NotAbsolute:
      break;
  }
  return text::format({"{} is not an absolute path", "{} 不是绝对路径"}, {link});
}

}  // namespace

Result<std::filesystem::path, std::string> check_tun_core(const std::filesystem::path& candidate) {
  auto checked = platform::check_root_owned_program(candidate);
  // The path handed back is the one the check returned, not `candidate`, so callers should go on
  // with that value.
  if (checked) return std::move(checked).value();
  const platform::RootOwnedPathError& error = checked.error();
  std::string reason = untrusted_core_reason(candidate, error);
  // What lies past a link is named with the link that leads there.
  const bool beyond = error.past_link && !(error.fault == platform::RootOwnedFault::Unreadable &&
                                           error.error == ENOENT);
  // Skipped for a dangling link and for too many links, whose texts name the candidate already. If
  // /opt/k/mihomo links to /home/u/mihomo and that file fails on ownership, the reason reads
  // "/home/u/mihomo is not owned by root (/opt/k/mihomo is a link that leads there)".
  if (beyond && error.fault != platform::RootOwnedFault::TooManyLinks) {
    reason += text::format({" ({} is a link that leads there)", "（{} 是通往该处的链接）"},
                           {candidate.string()});
  }
  return unexpected(text::pick({"Linux TUN requires the mihomo core installed beside "
                                "korvalen-service; ",
                                "Linux TUN 需要与 korvalen-service 一同安装的 mihomo 内核；"}) +
                    reason);
}

}  // namespace korvalen::desktop
