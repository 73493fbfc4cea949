/*
 * Carries out the buttons of a notice. notification_action sorts the action three ways: a download
 * retry runs on its own thread, a system-proxy retry runs the handler registered for it, and the
 * rest go to navigate. That one finds the notice's source in the store, lets navigation_target
 * turn action and source into a target, stores it as text and raises the revision, then brings the
 * main window forward. The store lock is taken in short separate steps and is free again before
 * the window call.
 */
#include "notifications/notification_actions.h"

#include <array>
#include <thread>

#include "app/panic_log.h"
#include "korvalen/json/json_text.h"
#include "notifications/notice_store.h"
#include "shell/main_window.h"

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

// Section and control are picked separately, so a source can combine the two from different words:
// "engine-update" gives section "network" with control "kv-update-status", while "theme" gives
// "appearance" and no control.
void add_settings_keys(nlohmann::json& target, std::string_view source) {
  // These exact names come first because the word tests below would place them elsewhere:
  // "core-download" contains "download" and would end up in section "app" with "kv-update-status".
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
    // The size test demands a non-empty rest, so "profile-update-" alone sets no keys, while
    // "profile-update-a1" gives profileId "a1".
    if (source.size() > prefix.size() && source.starts_with(prefix)) {
      target["profileId"] = std::string(source.substr(prefix.size()));
      target["control"] = "kv-profile-detail";
      return;
    }
  }
}

// Copies the source out under the lock. A missing id, or one whose record has left the store,
// gives an empty string; for the settings action that means section "app" without a control.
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
  // The dereference needs an action that navigation_target has a case for; notification_action
  // must branch off any other action before it calls navigate.
  const std::string target = json::dump_text(*navigation_target(action, source));
  {
    auto store = notifications->store.lock();
    store->navigate_to = target;
    ++store->revision;
  }
  present_main_window(context.app);
  return nullptr;
}

// An action no subsystem registered fails the way it fails before the application state exists.
Result<void, std::string> run_registered_action(App& app, NoticeAction action,
                                                const std::optional<std::string>& id) {
  // The handler is copied out so that the registry lock is released before it runs; a slow handler
  // then does not hold up other users of the registry.
  NoticeActionHandler handler;
  if (const auto registry = app.state<NoticeActionHandlers>()) {
    const auto handlers = registry->handlers.lock();
    const auto found = handlers->find(action);
    if (found != handlers->end()) handler = found->second;
  }
  if (!handler) return unexpected(std::string("state AppState is not registered yet"));
  return handler(app, id);
}

CommandResult notification_action(CommandContext& context, CommandArgs& args) {
  const NoticeAction action = KV_TRY(args.required<NoticeAction>("action"));
  const std::optional<std::string> id = KV_TRY(args.optional<std::string>("id"));
  if (action == NoticeAction::RetryDownload) {
    const auto download = context.app.state<PendingUpdateDownload>();
    if (download && download->download) {
      // The thread holds its own reference to the download state and an app handle, because it may
      // outlive this command, which answers at once without waiting for the result.
      spawn_thread("update-download", [download, app = context.app.handle()] {
        download->download(app);
      }).detach();
    }
    return nullptr;
  }
  if (action == NoticeAction::RetrySystemProxy) {
    if (auto ran = run_registered_action(context.app, action, id); !ran) {
      return unexpected(CommandFailure::text(ran.error()));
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

void register_notice_action(App& app, NoticeAction action, NoticeActionHandler handler) {
  app.manage(std::make_shared<NoticeActionHandlers>());
  (*app.state<NoticeActionHandlers>()->handlers.lock())[action] = std::move(handler);
}

void register_notification_action_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_command("notification_action", notification_action);
}

}  // namespace korvalen::desktop
