// core_install and core_binary_info_for.

#include <exception>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/engine/core_install.h"
#include "commands/engine/engine_command_support.h"
#include "commands/engine/engine_commands.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_text.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

// Shared by the progress, success and failure notices of an installation, so that all of them name
// one operation.
constexpr const char* kDownloadOperation = "core-download";

// Reports each stage twice: as a notice that carries only the stage, and as an event to all
// windows that also carries the detail, a URL or the installed path.
void emit_core_install_progress(App& app, std::string_view stage, std::string_view detail) {
  Notice notice = make_notice(NoticeKind::Progress, "core.install", kDownloadOperation);
  notice.description = std::string(stage);
  push_notice(app, std::move(notice));
  nlohmann::ordered_json payload;
  payload["stage"] = stage;
  payload["detail"] = detail;
  emit_to_all_windows(app, "core://install-progress", json::dump_text(payload));
}

CoreInstallSetup install_setup(App& app, const AppState& state, store::EngineKind engine) {
  CoreInstallSetup setup = default_core_install_setup(state.data_dir, engine);
  // When the app holds a CoreInstallOrigin, it replaces the sources, digests, release API and CA
  // file together; the data directory and the size cap keep their defaults.
  if (const auto origin = app.state<CoreInstallOrigin>()) {
    const bool sing_box = engine == store::EngineKind::SingBox;
    setup.sources = sing_box ? origin->sing_box_sources : origin->mihomo_sources;
    setup.digests = origin->digests;
    setup.release_api_url = sing_box ? origin->sing_box_release_api : origin->mihomo_release_api;
    setup.extra_ca_file = origin->extra_ca_file;
  }
  // Holds `app` by reference, so the setup must not outlive it. core_install uses it up within one
  // call.
  setup.progress = [&app](std::string_view stage, std::string_view detail) {
    emit_core_install_progress(app, stage, detail);
  };
  return setup;
}

// Offers to continue the setup only if the installed engine is the selected one and its core is
// not running.
Notice install_ready_notice(AppState& state, store::EngineKind installed) {
  Notice notice = make_notice(NoticeKind::Success, "core.installReady", kDownloadOperation);
  // The lock is a temporary that ends with this statement, so the store is free again before the
  // manager is asked for its state.
  const store::EngineKind selected = state.store.lock()->handle.store.engine.engine;
  if (selected != installed) return notice;
  const std::shared_ptr<EngineManager> manager = state.engine_manager_handle();
  const CoreState core = manager ? manager->core_state() : CoreState{};
  if (core.phase != CoreState::Phase::Running) notice.actions = {NoticeAction::ContinueSetup};
  return notice;
}

CommandResult core_install(CommandContext& context, CommandArgs& args) {
  // Only "singbox" names sing-box here; the UI never sends the hyphenated form to this command.
  const auto name = KV_TRY(args.optional<std::string>("engine"));
  // A missing name is unequal to "singbox" and therefore selects mihomo.
  const store::EngineKind engine =
      name == "singbox" ? store::EngineKind::SingBox : store::EngineKind::Mihomo;
  const auto state = KV_TRY(engine_app_state(context));
  // One download at a time, whichever engine it is for; a second call is refused at once. The
  // permit is held until the final notice is out.
  auto permit = state->core_download_permit.try_acquire();
  if (!permit) {
    return unexpected(CommandFailure::text(
        text::pick({"Core download is already in progress", "内核正在下载"})));
  }
  App& app = context.app;
  // Shown before the installer's first own stage, since looking up a digest may take a network
  // request. No window event goes with it.
  Notice preparing = make_notice(NoticeKind::Progress, "core.install", kDownloadOperation);
  preparing.description = "preparing";
  push_notice(app, std::move(preparing));

  // Starts as an error only because a Result needs a value; both paths below overwrite it.
  Result<CoreBinaryInfo, std::string> installed = unexpected(std::string());
  try {
    installed = install_core_binary(engine, install_setup(app, *state, engine));
  } catch (const std::exception& error) {
    installed = unexpected(std::string(error.what()));
  }
  if (installed) {
    push_notice(app, install_ready_notice(*state, engine));
    // Parsed back so that the command answers with an object, while the key names and their order
    // stay defined in serialize_core_binary_info.
    return nlohmann::ordered_json::parse(serialize_core_binary_info(*installed));
  }
  Notice failed = make_notice(NoticeKind::Error, "core.installFailed", kDownloadOperation);
  failed.details = installed.error();
  failed.actions = {NoticeAction::Settings};
  push_notice(app, std::move(failed));
  return unexpected(CommandFailure::text(installed.error()));
}

// Requires a name, unlike core_install, and also accepts "sing-box". It runs the executable to
// learn its version, so an answer can take as long as two probe timeouts.
CommandResult core_binary_info_for(CommandContext& context, CommandArgs& args) {
  const auto name = KV_TRY(args.required<std::string>("engine"));
  const auto state = KV_TRY(engine_app_state(context));
  const CoreBinaryInfo info = core_binary_info(state->data_dir, engine_from_ui_name(name));
  return nlohmann::ordered_json::parse(serialize_core_binary_info(info));
}

}  // namespace

void register_core_binary_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("core_install", core_install);
  dispatcher.register_command("core_binary_info_for", core_binary_info_for);
}

}  // namespace korvalen::desktop
