/*
 * Switches the TUN, changes single engine settings and reports the takeover state to the UI.
 * set_tun runs the switch through set_tun_locked and sends notices and events around it, while the
 * port and LAN commands share change_engine_setting, which wraps one field assignment as a
 * configuration change. Arguments are checked before anything is changed, and a failed change
 * comes back to the caller as text.
 */
#include "commands/takeover/takeover_commands.h"

#include "app/app_state.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "korvalen/text/bilingual.h"
#include "network/coexist_detection.h"
#include "notifications/notice_store.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_switch.h"
#include "transaction/config_change.h"

namespace korvalen::desktop {
namespace {

constexpr const char* kTunSource = "tun-switch";
constexpr const char* kTunCode = "tray.tun";

CommandFailure failure(std::string text) { return CommandFailure::text(std::move(text)); }

CommandResult set_tun(CommandContext& context, CommandArgs& args) {
  const bool enable = KV_TRY(args.required<bool>("enable"));
  App& app = context.app;
  // Argument and state are both resolved before the progress notice, so a call that fails up to
  // here leaves no progress notice without a result.
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  push_notice(app, make_notice(NoticeKind::Progress, kTunCode, kTunSource));
  const TunResult outcome = set_tun_locked(app, enable);
  report_tun_switch_result(app, *state, kTunSource, kTunCode, outcome);
  // The flag is read back from the store instead of taken from `enable`, so after a failed switch
  // the event still carries the stored value.
  emit_tun_status(app, state->store.lock()->handle.store.engine.tun_enable);
  emit_current_sysproxy_status(app);
  refresh_tray_hook(app);
  if (!outcome) return unexpected(failure(outcome.error()));
  return nullptr;
}

CommandResult tun_status(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  const bool enabled = state->store.lock()->handle.store.engine.tun_enable;
  const bool ready = service_program_present();
  const auto manager = state->engine_manager_handle();
  // Without an engine manager the core counts as not running; the && keeps the null handle from
  // being dereferenced.
  const bool running = manager && core_state(*manager).phase == CoreState::Phase::Running;
  CommandValue status = CommandValue::object();
  status["enabled"] = enabled;
  status["ready"] = ready;
  status["core_running"] = running;
  return status;
}

// One engine field changed through the configuration change; the TUN flag is never touched.
Result<void, std::string> change_engine_setting(
    App& app, AppState& state, const std::function<void(store::EngineConfig&)>& set_field) {
  // set_field is captured by value, so each copy of the mutation carries its own setter and does
  // not depend on the caller's reference.
  const ConfigMutation mutate =
      [set_field](store::StoreSchema& store) -> Result<void, std::string> {
    set_field(store.engine);
    return {};
  };
  // The same mutation fills both slots and may therefore run more than once. The setters here
  // assign a fixed value, so a repeat gives the same result; a setter that toggled or added would
  // not.
  return run_config_change(app, state, {mutate, mutate});
}

CommandResult set_mixed_port(CommandContext& context, CommandArgs& args) {
  const std::uint16_t port = KV_TRY(args.required<std::uint16_t>("port"));
  // The type caps the port at 65535 and this check sets the lower bound: 1023 is refused, 1024
  // passes. Linux reserves ports below 1024 for privileged processes by default.
  if (port < 1024) {
    return unexpected(failure(text::pick({"Port must be at least 1024", "端口不能小于 1024"})));
  }
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  auto changed = change_engine_setting(
      context.app, *state, [port](store::EngineConfig& engine) { engine.mixed_port = port; });
  if (!changed) return unexpected(failure(std::move(changed).error()));
  // Sent only after a successful change, because a failure has already returned.
  emit_current_sysproxy_status(context.app);
  return nullptr;
}

CommandResult set_allow_lan(CommandContext& context, CommandArgs& args) {
  const bool enabled = KV_TRY(args.required<bool>("enabled"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  auto changed = change_engine_setting(
      context.app, *state, [enabled](store::EngineConfig& engine) { engine.allow_lan = enabled; });
  if (!changed) return unexpected(failure(std::move(changed).error()));
  return nullptr;
}

// WireGuard links on Linux are the system's own (wg-quick, NetworkManager, systemd-networkd);
// this program does not reconfigure them, so the switch is refused and the stored value stays.
CommandResult set_linux_wireguard_coexist(CommandContext& context, CommandArgs& args) {
  // The value is not used, but a call without a proper `enabled` still fails as an argument error
  // before the refusal is announced.
  KV_TRY(args.required<bool>("enabled"));
  const std::string text =
      text::pick({"Linux WireGuard coexistence is not supported on this platform",
                  "当前平台不支持 Linux WireGuard 共存设置"});
  push_result_notice(context.app, "linux.wireguardCoexist", "linux-wireguard-coexist",
                     unexpected(text));
  return unexpected(failure(text));
}

CommandResult coexist_detect(CommandContext&, CommandArgs&) {
  CommandValue findings = CommandValue::array();
  try {
    for (const CoexistFinding& finding : detect_coexistence(gather_coexist_facts())) {
      CommandValue entry = CommandValue::object();
      entry["kind"] = finding.kind;
      entry["detail"] = finding.detail;
      findings.push_back(std::move(entry));
    }
  } catch (const std::exception&) {
    // An exception midway drops the findings collected so far, and the UI gets an empty array
    // instead of an error.
    return CommandValue::array();
  }
  return findings;
}

}  // namespace

void register_takeover_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("set_tun", set_tun);
  dispatcher.register_command("tun_status", tun_status);
  dispatcher.register_command("set_mixed_port", set_mixed_port);
  dispatcher.register_command("set_allow_lan", set_allow_lan);
  dispatcher.register_command("set_linux_wireguard_coexist", set_linux_wireguard_coexist);
  dispatcher.register_command("coexist_detect", coexist_detect);
}

}  // namespace korvalen::desktop
