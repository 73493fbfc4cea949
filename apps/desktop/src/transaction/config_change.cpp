#include "transaction/config_change.h"

#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "app/beside.h"
#include "app/verified_save.h"
#include "controller/controller_client.h"
#include "engine/config_check.h"
#include "engine/controller_endpoint.h"
#include "engine/core_mode.h"
#include "engine/core_status_callback.h"
#include "engine/engine_manager.h"
#include "engine/ensure_core_running.h"
#include "engine/stop_core.h"
#include "korvalen/platform/files.h"
#include "korvalen/render/runtime_settings.h"
#include "korvalen/store/record_edits.h"
#include "korvalen/store/store_schema.h"
#include "korvalen/text/bilingual.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_selections.h"
#include "transaction/transaction_steps.h"

namespace korvalen::desktop {
namespace {

using store::EngineKind;
using store::StoreSchema;

// Raised for the length of a change; lowered on every way out.
class ChangeInProgress {
 public:
  explicit ChangeInProgress(AppState& state) : state_(state) {
    state_.change_in_progress.exchange(true);
  }
  ~ChangeInProgress() { state_.change_in_progress.store(false); }
  ChangeInProgress(const ChangeInProgress&) = delete;
  ChangeInProgress& operator=(const ChangeInProgress&) = delete;

 private:
  AppState& state_;
};

// The request the apply works on, and what it records of its progress.
struct ConfigTransaction {
  explicit ConfigTransaction(const ConfigChange& change)
      : commit(change.mutate_at_commit),
        commit_takes_candidate(change.commit_takes_candidate),
        check_when_stopped(change.check_when_stopped),
        reload_timeout(change.reload_timeout) {}

  StoreSchema before;
  StoreSchema after;
  const ConfigMutation& commit;
  bool commit_takes_candidate = false;
  bool check_when_stopped = false;
  // store.json for `after` as the commit would save it, written beside the file while the core
  // reloaded.
  std::optional<platform::StagedFile> after_file;
  // The configuration text the core ran before, once a hot reload replaced it (the restore
  // reloads it).
  std::optional<std::string> previous_config;
  std::uint16_t sysproxy_port = 0;
  bool sysproxy_enabled = false;
  bool safe_mode = false;
  bool probe_outbound = false;
  bool rendered = false;
  CoreProgress progress;
  ApplyMode mode = ApplyMode::PersistOnly;
  std::chrono::milliseconds reload_timeout;
};

struct Cause {
  std::string text;
  bool outbound = false;
};

std::filesystem::path runtime_dir(const AppState& state) { return state.data_dir / "runtime"; }

Result<std::string, std::string> render_candidate(AppState& state, ConfigTransaction& tx) {
  auto rendered = render_engine_config(tx.after, !state.safe_mode.load());
  if (!rendered) return unexpected(std::move(rendered).error());
  tx.rendered = true;
  const auto manager = state.engine_manager_handle();
  const std::optional<ControllerEndpoint> endpoint =
      manager ? controller_endpoint(*manager) : std::nullopt;
  render::RuntimeSettings settings =
      runtime_settings_for(tx.after.engine, current_routing_mode(state));
  settings.secret = endpoint ? endpoint->secret : std::string();
  settings.controller_port = endpoint ? endpoint->port : 0;
  return render::apply_runtime_settings(std::move(rendered->document), settings);
}

// The candidate's store.json as the commit would save it, staged beside `store_path`, when the
// commit may take the candidate. The candidate is settled as the commit settles it first
// (rendered: no override error; the version a save writes), which changes nothing the commit
// would not.
std::optional<platform::StagedFile> stage_commit(ConfigTransaction& tx,
                                                 const std::filesystem::path& store_path) {
  if (!tx.commit_takes_candidate) return std::nullopt;
  for (store::OverrideDef& override_def : tx.after.overrides) override_def.last_error.reset();
  tx.after.schema_version = store::kSchemaVersion;
  auto bytes = store::serialize_store(tx.after);
  // The save serialises and writes again, and reports what fails.
  if (!bytes) return std::nullopt;
  auto staged = platform::StagedFile::write(store_path, *bytes);
  if (!staged) return std::nullopt;
  return std::move(staged).value();
}

// Whether the change restarts the core with the other engine.
bool switches_engine(const ConfigTransaction& tx) {
  return tx.mode == ApplyMode::Restart && tx.before.engine.engine != tx.after.engine.engine;
}

// The user's choices in the running core's groups, when the change hands the core to the other
// engine: that engine's core starts from what its own cache file holds, which need not be what
// the user chose last (its GLOBAL among them, where Global's traffic goes).
std::vector<GroupChoice> choices_to_carry(AppState& state, const ConfigTransaction& tx) {
  return switches_engine(tx) ? running_core_choices(state) : std::vector<GroupChoice>();
}

// Loads the candidate into the core and re-applies the takeover; the cause of a failure.
std::optional<Cause> apply_to_core(App& app, AppState& state, ConfigTransaction& tx) {
  auto patched = render_candidate(state, tx);
  if (!patched) return Cause{std::move(patched).error()};
  if (tx.mode == ApplyMode::HotReload) {
    tx.progress.core_touched = true;
    // The store's file is written while the core loads the text; nothing touches the candidate
    // until it is.
    const std::filesystem::path store_path = state.store.lock()->handle.path;
    std::future<std::optional<platform::StagedFile>> file =
        start_beside([&tx, &store_path] { return stage_commit(tx, store_path); });
    auto reloaded =
        hot_reload_config(state, std::move(*patched), tx.reload_timeout, &tx.previous_config);
    tx.after_file = file.get();
    if (!reloaded && reloaded.error().refused) {
      // The core refused the text and runs the previous one as before: a restart would only
      // meet the same refusal, and nothing needs putting back.
      tx.after_file.reset();
      tx.progress.core_touched = false;
      log_core_decision(runtime_dir(state), "hot reload refused: " + reloaded.error().text);
      return Cause{std::move(reloaded).error().text};
    }
    if (!reloaded) {
      // The restart renders the candidate again; the commit serialises what it then holds.
      tx.after_file.reset();
      log_core_decision(runtime_dir(state),
                        "hot reload failed, restarting: " + reloaded.error().text);
      if (auto switched = switch_core(app, state, &tx.after, tx.progress); !switched) {
        return Cause{text::format(
            {"Hot reload failed: {}; restart failed: {}", "热重载失败：{}；重启失败：{}"},
            {reloaded.error().text, switched.error()})};
      }
    }
  } else {
    const std::vector<GroupChoice> choices = choices_to_carry(state, tx);
    if (auto switched = switch_core(app, state, &tx.after, tx.progress); !switched) {
      return Cause{std::move(switched).error()};
    }
    carry_to_running_core(state, choices, "engine switch");
  }
  if (tx.sysproxy_enabled) {
    if (auto reapplied = reapply_takeover(app, state, tx.after.engine.mixed_port, true,
                                          tx.after.engine.tun_enable);
        !reapplied) {
      return Cause{std::move(reapplied).error()};
    }
  }
  return std::nullopt;
}

// The engine's verdict on what the next start would run from the candidate, for a change that
// leaves the core stopped; the cause when the engine refuses it.
std::optional<Cause> check_with_engine(AppState& state, ConfigTransaction& tx) {
  auto checked = check_next_start_config(state, tx.after);
  if (!checked) return Cause{std::move(checked).error()};
  tx.rendered = true;
  const std::string executable = checked->executable.string();
  switch (checked->verdict) {
    case ConfigCheck::Verdict::Accepted:
      log_core_decision(runtime_dir(state), "config check: accepted by " + executable);
      return std::nullopt;
    case ConfigCheck::Verdict::NotChecked:
      log_core_decision(runtime_dir(state),
                        "config check: " + checked->detail + "; saved unchecked" +
                            (executable.empty() ? std::string() : " (" + executable + ")"));
      return std::nullopt;
    case ConfigCheck::Verdict::Refused:
      break;
  }
  log_core_decision(runtime_dir(state),
                    "config check: refused by " + executable + ": " + checked->detail);
  return Cause{text::format({"{} refused the new configuration: {}", "{} 拒绝了新配置：{}"},
                            {engine_label(tx.after.engine.engine), checked->detail})};
}

// The store to save: the candidate itself when the change allows it and nobody changed the live
// store meanwhile, else the mutation replayed on a copy of the live store as it now is (the
// candidate's staged file is then dropped).
Result<StoreSchema, std::string> committed_store(const StoreSchema& live, ConfigTransaction& tx) {
  StoreSchema committed;
  if (tx.commit_takes_candidate && live == tx.before) {
    committed = std::move(tx.after);
  } else {
    tx.after_file.reset();
    committed = live;
    KV_TRY_VOID(tx.commit(committed));
  }
  if (tx.rendered) {
    for (store::OverrideDef& override_def : committed.overrides) override_def.last_error.reset();
  }
  return committed;
}

std::optional<Cause> commit(AppState& state, ConfigTransaction& tx) {
  auto live = state.store.lock();
  auto committed = committed_store(live->handle.store, tx);
  if (!committed) return Cause{std::move(committed).error()};
  auto saved = save_store_with_rollback(
      *live, store::StoreHandle{live->handle.path, std::move(committed).value()},
      store::SnapshotPolicy::Take, std::exchange(tx.after_file, std::nullopt));
  if (!saved) return Cause{std::move(saved).error()};
  return std::nullopt;
}

std::string restore(App& app, AppState& state, ConfigTransaction& tx, const Cause& cause) {
  state.safe_mode.store(tx.safe_mode);
  std::vector<std::string> errors;
  const auto core_failure = [](const std::string& detail) {
    return text::format({"Failed to restore previous core: {}", "旧内核恢复失败：{}"}, {detail});
  };
  bool restore_takeover = true;
  if (tx.progress.stop_attempted && !tx.progress.previous_core_stopped) {
    errors.push_back(core_failure(
        text::pick({"Could not confirm previous core stopped; preserving state for retry",
                    "无法确认旧内核已停止，保留现场供重试"})));
    restore_takeover = false;
  } else if (tx.progress.core_touched) {
    std::optional<std::string> reload_error;
    bool restored = false;
    if (!tx.progress.stop_attempted && tx.previous_config) {
      auto reloaded = hot_reload_config(state, *tx.previous_config, tx.reload_timeout);
      restored = reloaded.has_value();
      if (!reloaded) reload_error = std::move(reloaded).error().text;
    }
    if (!restored) {
      CoreProgress again;
      auto restarted = switch_core(app, state, nullptr, again);
      if (!restarted) {
        const std::string detail =
            reload_error ? text::format({"Reloading previous config failed: {}; restart failed: {}",
                                         "旧配置重载失败：{}；重启失败：{}"},
                                        {*reload_error, restarted.error()})
                         : restarted.error();
        errors.push_back(core_failure(detail));
        if (tx.progress.previous_core_stopped) {
          const auto manager = state.engine_manager_handle();
          if (!manager || stop_core_locked(*manager)) {
            if (auto given_back = restore_network_takeover(app, state); !given_back) {
              errors.push_back(std::move(given_back).error());
            }
          }
          restore_takeover = false;
        }
      }
    }
  }
  if (restore_takeover) {
    if (auto reapplied = reapply_takeover(app, state, tx.sysproxy_port, tx.sysproxy_enabled,
                                          tx.before.engine.tun_enable);
        !reapplied) {
      errors.push_back(text::format({"Failed to restore system proxy: {}", "系统代理恢复失败：{}"},
                                    {reapplied.error()}));
    }
  }
  if (!errors.empty()) {
    std::string joined;
    const std::string separator = text::pick({"; ", "；"});
    for (const std::string& error : errors) {
      if (!joined.empty()) joined += separator;
      joined += error;
    }
    return text::format(
        {"Switch failed: {}; recovery incomplete: {}", "切换失败：{}；恢复未完成：{}"},
        {cause.text, joined});
  }
  if (cause.outbound && check_default_outbound(state, true) != ProbeOutcome::Reachable) {
    return text::format({"Switch failed: {}; previous configuration restored, but original proxy "
                         "outbound could not be verified",
                         "切换失败：{}；旧配置已恢复，但未能确认原代理出口连通性"},
                        {cause.text});
  }
  return text::format(
      {"Switch failed; restored previous state: {}", "切换失败，已恢复之前的状态：{}"},
      {cause.text});
}

Result<void, std::string> apply_new_config(App& app, AppState& state, ConfigTransaction& tx) {
  const ProbeOutcome baseline = check_default_outbound(state, tx.probe_outbound);
  std::optional<Cause> cause;
  if (tx.mode != ApplyMode::PersistOnly) {
    cause = apply_to_core(app, state, tx);
  } else if (tx.check_when_stopped) {
    cause = check_with_engine(state, tx);
  }
  if (!cause && baseline == ProbeOutcome::Reachable &&
      check_default_outbound(state, tx.probe_outbound) == ProbeOutcome::Failed) {
    cause = Cause{text::pick({"New configuration failed default proxy outbound check",
                              "新配置的默认代理出口连接失败"}),
                  true};
  }
  if (!cause) cause = commit(state, tx);
  if (!cause) return {};
  return unexpected(restore(app, state, tx, *cause));
}

Result<void, std::string> run_locked(App& app, AppState& state, const ConfigChange& change) {
  if (state.exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  ChangeInProgress in_progress(state);
  state.config_revision.fetch_add(1);
  ConfigTransaction tx(change);
  tx.before = state.store.lock()->handle.store;
  tx.after = tx.before;
  KV_TRY_VOID(change.mutate_candidate(tx.after));
  if (tx.after.engine.tun_enable != tx.before.engine.tun_enable) {
    return unexpected(
        text::pick({"TUN switch does not use configuration transactions", "TUN 开关不走配置切换"}));
  }
  tx.safe_mode = change.leave_safe_mode ? state.safe_mode.exchange(false) : state.safe_mode.load();
  if (state.sysproxy) {
    const std::optional<std::uint16_t> port = state.sysproxy->current_port();
    tx.sysproxy_enabled = port.has_value();
    tx.sysproxy_port = port.value_or(0);
  }
  ModeInputs inputs;
  if (const auto manager = state.engine_manager_handle()) {
    // Only whether it is known is needed here; a hot reload hands the text back when it replaces
    // it, so the text is never copied.
    inputs.previous_config_known = manager->applied_config.lock()->has_value();
    inputs.phase = manager->core_state().phase;
    inputs.controller_known = controller_endpoint(*manager).has_value();
  }
  tx.mode = choose_apply_mode(inputs, tx.before, tx.after);
  log_core_decision(runtime_dir(state), std::string("config change: ") + apply_mode_name(tx.mode));
  tx.probe_outbound = needs_outbound_probe(inputs.phase, tx.before, tx.after);

  // Node selection waits while the outbound is being checked, and while the choices go from one
  // engine's core to the other's (a choice made meanwhile would be lost or overwritten).
  const Result<void, std::string> applied = [&] {
    if (!tx.probe_outbound && !switches_engine(tx)) return apply_new_config(app, state, tx);
    const auto selection = state.selection_lock.lock();
    return apply_new_config(app, state, tx);
  }();
  const auto hooks = app.state<CoreStatusHooks>();
  if (hooks && hooks->emit_sysproxy_status) hooks->emit_sysproxy_status(app);
  if (applied && tx.mode != ApplyMode::PersistOnly) {
    // A delay-test batch opened before the change tests what the core no longer serves: it is
    // closed (its probes answer "cancelled"), and the next test opens one for this revision.
    state.delay_batch.lock()->reset();
    // What the tray cached names the previous configuration's groups; the rebuild below starts
    // from an empty cache of the next revision.
    auto tray_cache = state.tray_node_context.lock();
    const std::uint64_t revision = tray_cache->revision;
    *tray_cache = TrayNodeContext{};
    tray_cache->revision = revision + 1;
  }
  const auto current = state.engine_manager_handle();
  (void)emit_core_status(app, current ? current->core_state() : CoreState{});
  if (hooks && hooks->restart_streams) hooks->restart_streams(app);
  refresh_tray_hook(app);
  return applied;
}

bool active_profile_differs(const StoreSchema& before, const StoreSchema& after) {
  if (before.active_profile != after.active_profile) return true;
  if (!before.active_profile) return false;
  const store::Profile* old_profile = store::find_profile(before.profiles, *before.active_profile);
  const store::Profile* new_profile = store::find_profile(after.profiles, *after.active_profile);
  if (!old_profile || !new_profile) return old_profile != new_profile;
  return old_profile->content != new_profile->content;
}

}  // namespace

const char* apply_mode_name(ApplyMode mode) {
  switch (mode) {
    case ApplyMode::PersistOnly:
      return "PersistOnly";
    case ApplyMode::HotReload:
      return "HotReload";
    case ApplyMode::Restart:
      return "Restart";
  }
  return "PersistOnly";
}

ApplyMode choose_apply_mode(const ModeInputs& inputs, const StoreSchema& before,
                            const StoreSchema& after) {
  switch (inputs.phase) {
    case CoreState::Phase::Stopped:
    case CoreState::Phase::Crashed:
      return ApplyMode::PersistOnly;
    case CoreState::Phase::Starting:
      return ApplyMode::Restart;
    case CoreState::Phase::Running:
      break;
  }
  const store::EngineConfig& old_engine = before.engine;
  const store::EngineConfig& new_engine = after.engine;
  const bool reloadable =
      old_engine.engine == EngineKind::Mihomo && new_engine.engine == old_engine.engine &&
      new_engine.mixed_port == old_engine.mixed_port &&
      new_engine.allow_lan == old_engine.allow_lan &&
      new_engine.tun_enable == old_engine.tun_enable && !old_engine.tun_enable &&
      inputs.previous_config_known && inputs.controller_known;
  return reloadable ? ApplyMode::HotReload : ApplyMode::Restart;
}

bool needs_outbound_probe(CoreState::Phase phase, const StoreSchema& before,
                          const StoreSchema& after) {
  if (phase != CoreState::Phase::Running || before.engine.engine != EngineKind::Mihomo ||
      after.engine.engine != EngineKind::Mihomo) {
    return false;
  }
  return before.dns.mode != after.dns.mode ||
         before.dns.proxy_nameservers != after.dns.proxy_nameservers ||
         before.dns.direct_nameservers != after.dns.direct_nameservers ||
         before.dns.bootstrap_nameservers != after.dns.bootstrap_nameservers ||
         active_profile_differs(before, after);
}

Result<void, std::string> run_config_change(App& app, AppState& state, const ConfigChange& change) {
  if (change.exit_lock_held) return run_locked(app, state, change);
  auto exit_guard = state.exit_lock.lock();
  return run_locked(app, state, change);
}

}  // namespace korvalen::desktop
