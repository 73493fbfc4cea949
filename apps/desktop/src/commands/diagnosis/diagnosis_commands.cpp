#include "commands/diagnosis/diagnosis_commands.h"

#include "app/app_state.h"
#include "diagnostics/diagnosis_run.h"
#include "diagnostics/dns_diagnosis.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

CommandResult run_diagnosis_command(CommandContext& context, CommandArgs& args) {
  const auto run_id = KV_TRY(args.required<std::string>("runId"));
  const auto state = KV_TRY(require_state<AppState>(context, "AppState"));
  App& app = context.app;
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
  auto diagnosis = run_dns_diagnosis(*state, domain, record_type);
  if (!diagnosis) return unexpected(CommandFailure::text(std::move(diagnosis).error()));
  return dns_diagnosis_json(*diagnosis);
}

}  // namespace

void register_diagnosis_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("run_diagnosis", run_diagnosis_command);
  dispatcher.register_command("diagnose_dns", diagnose_dns);
}

}  // namespace korvalen::desktop
