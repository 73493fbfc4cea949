#include "notifications/notification_actions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <thread>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "engine/engine_manager.h"
#include "korvalen/json/json_text.h"
#include "korvalen/text/bilingual.h"
#include "notifications/notice_store.h"
#include "shell/main_window.h"
#include "sysproxy/recovery_journal.h"
#include "sysproxy/sysproxy_manager.h"
#include "sysproxy/tun_services.h"
#include "tray/tray_icon.h"

namespace korvalen::desktop {
namespace {

constexpr std::array<std::string_view, 5> kProfileSourcePrefixes = {
    "profile-auto-update-", "profile-update-", "profile-activate-", "profile-rename-",
    "profile-interval-"};

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

void add_settings_keys(nlohmann::json& target, std::string_view source) {
  if (source == "tray-proxy" || source == "system-proxy" || source == "core-download") {
    target["settingSection"] = "network";
    target["control"] = "kv-core-download";
    return;
  }
  if (contains_any(source, {"port", "tun", "engine", "dns", "bypass"})) {
    target["settingSection"] = "network";
  } else if (contains_any(source, {"theme", "lang"})) {
    target["settingSection"] = "appearance";
  } else {
    target["settingSection"] = "app";
  }
  if (contains(source, "port")) {
    target["control"] = "mixed-port";
  } else if (contains(source, "bypass")) {
    target["control"] = "kv-proxy-bypass";
  } else if (contains_any(source, {"update", "download"})) {
    target["control"] = "kv-update-status";
  }
}

void add_profile_keys(nlohmann::json& target, std::string_view source) {
  if (source.starts_with("snapshot")) {
    target["control"] = "kv-config-recovery";
    return;
  }
  for (const std::string_view prefix : kProfileSourcePrefixes) {
    if (source.size() > prefix.size() && source.starts_with(prefix)) {
      target["profileId"] = std::string(source.substr(prefix.size()));
      target["control"] = "kv-profile-detail";
      return;
    }
  }
}

std::string source_of(Notifications& notifications, const std::optional<std::string>& id) {
  if (!id) return {};
  auto store = notifications.store.lock();
  for (const Notice& record : store->records) {
    if (record.id == *id) return record.source;
  }
  return {};
}

CommandResult navigate(CommandContext& context, NoticeAction action,
                       const std::optional<std::string>& id) {
  const auto notifications = KV_TRY(require_state<Notifications>(context, "Notifications"));
  const std::string source = source_of(*notifications, id);
  const std::string target = json::dump_text(*navigation_target(action, source));
  {
    auto store = notifications->store.lock();
    store->navigate_to = target;
    ++store->revision;
  }
  present_main_window(context.app);
  return nullptr;
}

CommandResult notification_action(CommandContext& context, CommandArgs& args) {
  const NoticeAction action = KV_TRY(args.required<NoticeAction>("action"));
  const std::optional<std::string> id = KV_TRY(args.optional<std::string>("id"));
  if (action == NoticeAction::RetryDownload) {
    const auto download = context.app.state<PendingUpdateDownload>();
    if (download && download->download) {
      spawn_thread("update-download", [download, app = context.app.handle()] {
        download->download(app);
      }).detach();
    }
    return nullptr;
  }
  if (action == NoticeAction::RetrySystemProxy) {
    if (auto retried = retry_sysproxy_recovery(context.app, id); !retried) {
      return unexpected(CommandFailure::text(retried.error()));
    }
    return nullptr;
  }
  return navigate(context, action, id);
}

}  // namespace

std::optional<nlohmann::json> navigation_target(NoticeAction action, std::string_view source) {
  nlohmann::json target = nlohmann::json::object();
  switch (action) {
    case NoticeAction::Settings:
      target["page"] = "settings";
      add_settings_keys(target, source);
      break;
    case NoticeAction::Diagnostics:
      target["page"] = "diagnostics";
      target["checkId"] = "first-problem";
      break;
    case NoticeAction::Logs:
      target["page"] = "logs";
      target["control"] = "kv-log-search";
      break;
    case NoticeAction::Profiles:
      target["page"] = "profiles";
      add_profile_keys(target, source);
      break;
    case NoticeAction::Nodes:
      target["page"] = "proxies";
      break;
    case NoticeAction::ContinueSetup:
      target["page"] = "home";
      target["control"] = contains(source, "tun") ? "kv-setup-tun" : "kv-first-connection";
      break;
    default:
      return std::nullopt;
  }
  return target;
}

Result<RecoverySource, std::string> classify_recovery_source(std::string_view source) {
  if (source == "sysproxy-core-recovery") return RecoverySource::Plain;
  if (source == "tray-tun" || source == "tun-switch" || source == "tun-health") {
    return RecoverySource::TunRelated;
  }
  return unexpected(text::pick({"This notification does not support retrying system proxy recovery",
                                "该通知不支持重试系统代理恢复"}));
}

Result<void, std::string> run_sysproxy_recovery(App& app, SysProxyManager& manager,
                                                bool core_running, bool tun_related) {
  auto operation = manager.operation_lock.lock();
  if (!core_running) {
    KV_TRY_VOID(restore_system_proxy_from_journal(manager));
    if (tun_related) KV_TRY_VOID(restore_tun_suspended_proxy(app, manager));
    return {};
  }
  std::error_code error;
  const bool journal = std::filesystem::exists(manager.tun_journal_path(), error) || error;
  if (!journal) return {};
  if (manager.current_port()) {
    return unexpected(
        text::pick({"System proxy is currently in use; disable it before restoring pre-TUN settings",
                    "系统代理正在使用，请先关闭系统代理再恢复 TUN 前的设置"}));
  }
  return restore_pre_tun_proxy(app, manager);
}

Result<void, std::string> retry_sysproxy_recovery(App& app, const std::optional<std::string>& id) {
  const auto state = app.state<AppState>();
  const auto notifications = app.state<Notifications>();
  if (!state || !notifications || !state->sysproxy) {
    return unexpected(std::string("state AppState is not registered yet"));
  }
  auto exit_guard = state->exit_lock.lock();
  if (state->exit_state.load() != ExitState::Idle) return unexpected(exit_refusal_text());
  std::string source;
  {
    const auto inactive = [] {
      return unexpected(text::pick({"System proxy recovery notification is no longer active",
                                    "系统代理恢复通知已失效"}));
    };
    auto store = notifications->store.lock();
    const Notice* found = nullptr;
    for (const Notice& record : store->records) {
      if (id && record.id == *id) {
        found = &record;
        break;
      }
    }
    if (!found || (found->kind != NoticeKind::Warning && found->kind != NoticeKind::Error) ||
        found->resolved_at) {
      return inactive();
    }
    if (std::find(found->actions.begin(), found->actions.end(), NoticeAction::RetrySystemProxy) ==
        found->actions.end()) {
      return unexpected(
          text::pick({"This notification does not support retrying system proxy recovery",
                      "该通知不支持重试系统代理恢复"}));
    }
    source = found->source;
  }
  const RecoverySource kind = KV_TRY(classify_recovery_source(source));
  if (state->store.lock()->handle.store.engine.tun_enable) {
    return unexpected(text::pick({"TUN is active; turn off TUN before restoring system proxy",
                                  "TUN 正在使用，请先关闭 TUN 再恢复系统代理"}));
  }
  const auto manager = state->engine_manager_handle();
  const CoreState::Phase phase = manager ? core_state(*manager).phase : CoreState::Phase::Stopped;
  if (phase == CoreState::Phase::Starting) {
    return unexpected(text::pick({"Core is starting; try again shortly", "内核正在启动，请稍后重试"}));
  }
  const bool running = phase == CoreState::Phase::Running;
  if (running && kind == RecoverySource::Plain) {
    resolve_notices_by_key(app, source);
    return {};
  }
  auto recovered =
      run_sysproxy_recovery(app, *state->sysproxy, running, kind == RecoverySource::TunRelated);
  emit_current_sysproxy_status(app);
  refresh_tray(app);
  if (recovered) {
    resolve_notices_by_key(app, source);
    return {};
  }
  Notice notice = make_notice(NoticeKind::Error, "sysproxy.restoreFailed", source);
  notice.details = recovered.error();
  notice.actions = {NoticeAction::RetrySystemProxy, NoticeAction::Diagnostics};
  push_notice(app, std::move(notice));
  return recovered;
}

void register_notification_action_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("notification_action", notification_action);
}

}  // namespace korvalen::desktop
