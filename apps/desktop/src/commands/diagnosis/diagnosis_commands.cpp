/*
 * Connects the diagnosis commands to the code that runs the checks and applies the proxy fixes.
 * The two diagnosing commands read their arguments, run in the calling thread and answer with the
 * report as JSON. The two fixing commands change the system proxy and share one ending that
 * refreshes what the user sees before it answers.
 */
#include "commands/diagnosis/diagnosis_commands.h"

#include "app/app_state.h"
#include "diagnostics/diagnosis_fixes.h"
#include "diagnostics/diagnosis_run.h"
#include "diagnostics/dns_diagnosis.h"
#include "engine/core_status_callback.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

CommandResult run_diagnosis_command(CommandContext& context, CommandArgs& args) {
  const auto run_id = KV_TRY(args.required<std::string>("runId"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  App& app = context.app;
  // Progress goes out through the callback while the run is under way, to all windows and not just
  // the asking one; the finished report is the command's answer. A run has no failure of its own
  // here: only a missing argument or state fails the command.
  const DiagnosisReport report =
      run_diagnosis(*state, run_id, [&app](const std::string& event, const std::string& payload) {
        emit_to_all_windows(app, event, payload);
      });
  return diagnosis_report_json(report);
}

CommandResult diagnose_dns(CommandContext& context, CommandArgs& args) {
  const auto domain = KV_TRY(args.required<std::string>("domain"));
  const auto record_type = KV_TRY(args.required<std::string>("recordType"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  // Unlike the full run, this one can fail as a whole, and its error text is then the command's
  // failure.
  auto diagnosis = run_dns_diagnosis(*state, domain, record_type);
  if (!diagnosis) return unexpected(CommandFailure::text(std::move(diagnosis).error()));
  return dns_diagnosis_json(*diagnosis);
}

// After every fix, whatever its outcome: the status as it now stands, the tray, and the notice.
CommandResult finish_proxy_fix(App& app, const ProxyResult& outcome) {
  emit_current_sysproxy_status(app);
  refresh_tray_hook(app);
  push_result_notice(app, "tray.proxy", "diagnostics-proxy", outcome);
  // Checked last, so a failed fix still updates the status and the tray; its error reaches the
  // user as a notice and the caller as a failure.
  if (!outcome) return unexpected(CommandFailure::text(outcome.error()));
  return nullptr;
}

CommandResult diagnosis_enable_sysproxy(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  return finish_proxy_fix(context.app, take_over_system_proxy(*state));
}

CommandResult diagnosis_disable_sysproxy(CommandContext& context, CommandArgs&) {
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  return finish_proxy_fix(context.app, give_back_system_proxy_for_diagnosis(*state));
}

}  // namespace

void register_diagnosis_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("run_diagnosis", run_diagnosis_command);
  dispatcher.register_command("diagnose_dns", diagnose_dns);
  dispatcher.register_command("diagnosis_enable_sysproxy", diagnosis_enable_sysproxy);
  dispatcher.register_command("diagnosis_disable_sysproxy", diagnosis_disable_sysproxy);
}

}  // namespace korvalen::desktop
