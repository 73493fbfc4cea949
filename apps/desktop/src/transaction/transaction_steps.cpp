/*
 * Carries out the steps a configuration change takes on the running core and on the system proxy.
 * A hot reload writes config.yaml, has the core load it through its controller, then records the
 * text as applied, updates the descriptor and settles the routing mode. A core switch stops the
 * old process before starting the next and marks its progress on the way. The proxy steps call
 * functions registered in the app state and answer an error when a needed one is absent.
 */
#include "transaction/transaction_steps.h"

#include <cstdio>
#include <future>
#include <utility>

#include "app/beside.h"
#include "controller/controller_client.h"
#include "engine/controller_endpoint.h"
#include "engine/core_descriptor.h"
#include "engine/core_mode.h"
#include "engine/direct_launch.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/manager_descriptor.h"
#include "engine/stop_core.h"
#include "korvalen/json/json_writer.h"
#include "korvalen/platform/files.h"
#include "korvalen/text/bilingual.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/takeover_steps.h"

namespace korvalen::desktop {
namespace {

std::optional<ControllerEndpoint> current_endpoint(AppState& state) {
  const auto manager = state.engine_manager_handle();
  if (!manager) return std::nullopt;
  return controller_endpoint(*manager);
}

// What the descriptor of the running core records besides its configuration.
struct DescriptorValues {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string secret;
  std::filesystem::path binary;

  // Compares all four fields, so a core restarted meanwhile under another pid no longer matches a
  // descriptor staged for the old one.
  bool operator==(const DescriptorValues&) const = default;
};

// None when no core with a controller is recorded: there is no descriptor to write.
std::optional<DescriptorValues> descriptor_values(EngineManager& manager) {
  // The record stays locked until the values are copied, so pid, port and secret come from one
  // state of the manager.
  const auto record = manager.state.lock();
  if (!record->controller_secret) return std::nullopt;
  std::optional<std::uint32_t> pid;
  // A child process held by the manager takes precedence; the recorded pid serves when there is no
  // child handle.
  if (record->child) {
    pid = static_cast<std::uint32_t>(record->child->pid());
  } else if (record->core_pid) {
    pid = record->core_pid;
  }
  if (!pid) return std::nullopt;
  return DescriptorValues{*pid, record->controller_port, *record->controller_secret,
                          record->expected_image.value_or(manager.binary_path)};
}

void report_descriptor_failure(const Result<void, std::string>& written) {
  if (!written) {
    std::fprintf(stderr, "could not persist updated core descriptor: %s\n",
                 written.error().c_str());
  }
}

// The descriptor for `config`, written beside the current one while the core loads the text.
// None when there is no descriptor to write or it could not be staged (the rewrite then writes
// it the ordinary way and reports what fails).
std::optional<platform::StagedFile> stage_descriptor(const std::filesystem::path& runtime_dir,
                                                     const std::optional<DescriptorValues>& values,
                                                     const std::string& config) {
  if (!values) return std::nullopt;
  const std::string bytes =
      core_descriptor_bytes(values->pid, values->port, values->secret, values->binary, config);
  auto staged = platform::StagedFile::write(runtime_dir / kCoreDescriptorFileName, bytes);
  if (!staged) return std::nullopt;
  return std::move(staged).value();
}

// After a reload the descriptor names the configuration the core now runs. `prepared` holds
// it staged for `prepared_for` while the core loaded the text; it is put in place when the core
// is still the one it describes.
void rewrite_descriptor(EngineManager& manager, const std::optional<DescriptorValues>& prepared_for,
                        std::optional<platform::StagedFile> prepared) {
  // The values are read afresh because the core may have changed while the reload was under way.
  // With none now, nothing is written, even if a descriptor was staged.
  const std::optional<DescriptorValues> values = descriptor_values(manager);
  if (!values) return;
  // Placing the staged file suffices only if it was made for these same values; otherwise the
  // descriptor is written anew below. A write failure is only printed to stderr and does not fail
  // the reload.
  if (prepared && values == prepared_for) {
    auto placed = std::move(*prepared).place();
    report_descriptor_failure(placed ? Result<void, std::string>()
                                     : unexpected(placed.error().to_string()));
    return;
  }
  report_descriptor_failure(
      write_core_descriptor(manager, values->pid, values->port, values->secret, values->binary));
}

const TakeoverSteps* registered_steps(App& app) { return app.state<TakeoverSteps>().get(); }

StepResult takeover_unavailable() {
  return unexpected(std::string("system proxy takeover is not available"));
}

}  // namespace

ProbeOutcome check_default_outbound(AppState& state, bool enabled) {
  if (!enabled) return ProbeOutcome::Inconclusive;
  auto endpoint = running_controller_endpoint(state);
  if (!endpoint) return ProbeOutcome::Inconclusive;
  const LoopbackControllerClient client(*endpoint);
  const ProbeOutcome primary = probe_default_outbound_delay(client, kPrimaryProbeUrl);
  // Answered and Inconclusive results stand as they are; only Failed is worth a second opinion,
  // and the second probe's result is then final.
  if (primary != ProbeOutcome::Failed) return primary;
  return probe_default_outbound_delay(client, kSecondaryProbeUrl);
}

ReloadResult hot_reload_config(AppState& state, std::string config,
                               std::chrono::milliseconds timeout,
                               std::optional<std::string>* replaced) {
  const auto failed = [](std::string text, bool refused = false) {
    return unexpected(ReloadFailure{std::move(text), refused});
  };
  const auto endpoint = current_endpoint(state);
  const auto manager = state.engine_manager_handle();
  if (!endpoint || !manager) {
    return failed(
        text::pick({"Controller unavailable; cannot hot-reload", "控制器不可用，无法热重载"}));
  }
  // Held until the function returns, so a mode change cannot slip in between the load and
  // settle_core_mode below.
  const std::unique_lock mode_hold = manager->hold_routing_mode();
  const std::filesystem::path path = manager->runtime_dir / kCoreConfigName;
  // The file must be complete before the request, which passes only its path. If this write fails,
  // the core has not been asked for anything.
  if (auto written = platform::write_file_atomic(path, config); !written) {
    return failed("write config: " + written.error().to_string());
  }
  // The descriptor for the new text is made and written while the core reads it; `config`
  // stays untouched until it is.
  const std::optional<DescriptorValues> values = descriptor_values(*manager);
  // The task borrows `manager`, `values` and `config` by reference, so none of them may be changed
  // or go away before prepared.get() returns.
  std::future<std::optional<platform::StagedFile>> prepared =
      start_beside([&manager, &values, &config] {
        return stage_descriptor(manager->runtime_dir, values, config);
      });
  // With an empty payload the core reads the file.
  std::string body = "{\"path\":";
  json::append_json_string(body, path.string());
  body += ",\"payload\":\"\"}";
  const LoopbackControllerClient client(*endpoint, ControllerAgent{timeout});
  auto answer = client.send("PUT", "/configs?force=true", body);
  // Waits for the task ahead of every return below and before `config` is moved, which ends its
  // use of the borrowed locals.
  std::optional<platform::StagedFile> descriptor = prepared.get();
  if (!answer) {
    // A positive status means an HTTP answer did arrive; otherwise the failure lay in the
    // transport. Neither counts as refused, so the caller cannot assume the old configuration
    // still runs.
    if (answer.error().status > 0) {
      return failed("reload config: HTTP " + std::to_string(answer.error().status));
    }
    return failed("reload config: " + controller_transport_error(answer.error()));
  }
  // For example, 204 goes on to record the text, 400 puts the last applied text back into
  // config.yaml when one is known, and 500 leaves the new text there with `refused` false. The
  // applied text is copied out, so its lock is not held during the file write.
  if (answer->status >= 300) {
    const bool refused = answer->status == 400;
    // config.yaml goes on naming what the core runs.
    if (const auto running = *manager->applied_config.lock(); refused && running) {
      (void)platform::write_file_atomic(path, *running);
    }
    return failed(controller_status_error("reload config", answer->status, answer->body),
                  refused);
  }
  {
    // Taking the old text and storing the new one under a single lock keeps other readers from
    // seeing the moved-from value. `replaced` is written nowhere else, so earlier failures leave
    // it as the caller set it.
    auto applied = manager->applied_config.lock();
    if (replaced) *replaced = std::move(*applied);
    *applied = std::move(config);
  }
  rewrite_descriptor(*manager, values, std::move(descriptor));
  // A failure here comes after the new text was recorded as applied and `replaced` was filled, so
  // a failed result does not imply that the old text is still the recorded one.
  if (auto settled = settle_core_mode(*manager, *endpoint); !settled) {
    return failed(std::move(settled).error());
  }
  return {};
}

StepResult switch_core(App& app, AppState& state, store::StoreSchema* candidate,
                       CoreProgress& progress) {
  // Set before the stop, so that a core that did not exit leaves `stop_attempted` true and
  // `previous_core_stopped` false. With no manager there is nothing to stop and the start goes
  // ahead.
  progress.stop_attempted = true;
  if (const auto manager = state.engine_manager_handle(); manager && !stop_core_locked(*manager)) {
    return unexpected(
        text::pick({"Previous core did not exit; switch aborted", "旧内核未退出，已中止切换"}));
  }
  progress.previous_core_stopped = true;
  progress.core_touched = true;
  // From here on the old core is gone; an error in starting or waiting leaves the caller to bring
  // one back.
  if (auto started = ensure_core_running(app, candidate); !started) {
    return unexpected(std::move(started).error().message);
  }
  return wait_core_running(app);
}

StepResult reapply_takeover(App& app, AppState& state, std::uint16_t port, bool wanted, bool tun) {
  // Without a proxy manager only a wanted takeover is an error; an unwanted one is already absent.
  if (!state.sysproxy) return wanted ? takeover_unavailable() : StepResult{};
  const std::optional<std::uint16_t> current = state.sysproxy->current_port();
  if (!wanted && !current) return {};
  // With the proxy at 7890, a change that keeps 7890 ends here, while one that moves to 7891 goes
  // on to enable it at the new port.
  if (wanted && current && *current == port) return {};
  const TakeoverSteps* steps = registered_steps(app);
  if (!steps) return takeover_unavailable();
  if (!wanted) {
    // The TUN-aware step is optional: when it is not registered, the plain one is used even with
    // TUN on.
    if (tun && steps->disable_tun_aware) return steps->disable_tun_aware(*state.sysproxy);
    if (!steps->restore_locked) return takeover_unavailable();
    return steps->restore_locked(*state.sysproxy);
  }
  if (tun && steps->enable_tun_aware) return steps->enable_tun_aware(*state.sysproxy, port);
  if (!steps->enable) return takeover_unavailable();
  return steps->enable(*state.sysproxy, port);
}

StepResult restore_network_takeover(App& app, AppState& state) {
  // The flag is copied and the store lock released at the end of this statement, before any
  // restore step runs.
  const bool tun = state.store.lock()->handle.store.engine.tun_enable;
  if (!state.sysproxy) return {};
  const TakeoverSteps* steps = registered_steps(app);
  if (!steps || !steps->restore_locked) return takeover_unavailable();
  // The result is kept rather than returned at once, so that a failure here does not keep the
  // proxy suspended for TUN from being restored too.
  StepResult proxy = steps->restore_locked(*state.sysproxy);
  if (!tun || !steps->restore_tun_suspended_locked) return proxy;
  StepResult suspended = steps->restore_tun_suspended_locked(*state.sysproxy);
  if (proxy && suspended) return {};
  if (!proxy && !suspended) {
    return unexpected(text::format({"System proxy restore failed: {}; TUN proxy restore failed: {}",
                                    "系统代理恢复失败：{}；TUN 代理恢复失败：{}"},
                                   {proxy.error(), suspended.error()}));
  }
  // Exactly one of the two failed at this point, and its error is the one returned.
  return proxy ? suspended : proxy;
}

std::optional<std::string> applied_config_text(const EngineManager& manager) {
  // The cast only allows the lock to be taken through a const manager; the caller gets a copy made
  // under it.
  return *const_cast<EngineManager&>(manager).applied_config.lock();
}

}  // namespace korvalen::desktop
