/*
 * Takes a link from text to an added profile. start_deep_link_import parses it, claims
 * deep_link_import_busy and moves an ImportJob to a detached thread, where
 * confirm_deep_link_import reads the settings, asks if required, adds the profile and posts a
 * notice. The job carries the claim with it, so the mark is cleared when the last owner goes,
 * whichever way the import ends. launch_deep_links and handle_second_instance pick the links out
 * of command lines.
 */
#include "lifecycle/deep_link.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/panic_log.h"
#include "commands/profiles/profile_commands.h"
#include "engine/core_status_callback.h"
#include "korvalen/json/json_text.h"
#include "korvalen/url/url.h"
#include "notifications/notice_store.h"
#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

constexpr std::string_view kImportSource = "deep-link-import";
// A confirmation answered this late no longer counts: the user may have forgotten what the
// box was about by then.
constexpr std::chrono::seconds kConfirmationWindow{60};

std::atomic<bool> deep_link_import_busy{false};

// The import job; dropping it releases deep_link_import_busy, on every path.
class ImportJob {
 public:
  ImportJob(App& app, DeepLinkSource source) : app_(&app), source_(std::move(source)) {}
  ~ImportJob() {
    if (owns_mark_) deep_link_import_busy.store(false);
  }
  // The claim passes to the new object and the old one is left without it, so destroying a
  // moved-from job does not clear the mark while the import still runs.
  ImportJob(ImportJob&& other) noexcept
      : app_(other.app_),
        source_(std::move(other.source_)),
        owns_mark_(std::exchange(other.owns_mark_, false)) {}
  ImportJob(const ImportJob&) = delete;
  ImportJob& operator=(const ImportJob&) = delete;
  ImportJob& operator=(ImportJob&&) = delete;

  App& app() const { return *app_; }
  const DeepLinkSource& source() const { return source_; }

 private:
  App* app_;
  DeepLinkSource source_;
  bool owns_mark_ = true;
};

// Path and query are left out. A port is added only when the parsed URL has one, so 8443 ends the
// origin with ":8443".
std::string origin_of(const url::Url& source) {
  std::string origin = source.scheme + "://" + source.host.value_or("");
  if (source.port) origin += ":" + std::to_string(*source.port);
  return origin;
}

// The first "url" key wins and later ones are ignored. The value comes back form-decoded, so "%3A"
// in the link is already ":" here.
std::optional<std::string> first_url_value(std::string_view query) {
  for (auto& [key, value] : url::parse_form_urlencoded(query)) {
    if (key == "url") return std::move(value);
  }
  return std::nullopt;
}

struct ImportSettings {
  bool english = true;
  bool confirm = true;
};

// Copies the two settings out so that the store's lock is released before the wait for the user. A
// poisoned store gives none, which ends the import. Every language but "zh" gets the English text.
std::optional<ImportSettings> read_import_settings(AppState& state) {
  auto store = state.store.lock();
  if (state.store.is_poisoned()) return std::nullopt;
  const auto& ui = store->handle.store.ui;
  return ImportSettings{ui.lang != "zh", ui.deep_link_import_confirm};
}

// True when the user answered OK in time. The box stays open until answered; the thread waits
// for it holding no lock.
bool confirmed(App& app, const std::string& origin, bool english) {
  const auto channel = app.state<ShellChannel>();
  if (!channel) return false;
  const auto shown_at = std::chrono::steady_clock::now();
  const MessageAnswer answer =
      ask_message(*channel, deep_link_confirmation_dialog(origin, english)).get();
  // An OK after 59 seconds counts; at 60 or more it is treated like a refusal.
  return answer == MessageAnswer::Ok &&
         std::chrono::steady_clock::now() - shown_at < kConfirmationWindow;
}

void report_import_success(App& app, AppState& state, const DeepLinkSource& source,
                           const std::string& profile_id) {
  Notice notice = make_notice(NoticeKind::Success, "import.done", std::string(kImportSource));
  notice.description = source.origin;
  // The lock lasts for this one comparison and is gone before the event and the notice are sent.
  const bool now_active = state.store.lock()->handle.store.active_profile == profile_id;
  if (now_active) {
    // Only a profile that is now the active one offers to continue the setup and is announced to
    // the windows as switched.
    notice.actions = {NoticeAction::ContinueSetup};
    emit_to_all_windows(app, "profile://switched", json::dump_text(nlohmann::json(profile_id)));
  }
  push_notice(app, std::move(notice));
  refresh_tray_hook(app);
}

// Takes the job by value, so the mark is held until this returns, including the time the box is
// open; links that arrive meanwhile are dropped.
void confirm_deep_link_import(ImportJob job) {
  App& app = job.app();
  const auto state = app.state<AppState>();
  if (!state) return;
  const DeepLinkSource& source = job.source();
  const auto settings = read_import_settings(*state);
  if (!settings) return;
  if (settings->confirm && !confirmed(app, source.origin, settings->english)) return;
  // Presented only after the confirmation, so a refused link does not bring up the window.
  present_main_window(app);
  auto added = add_profile_from_source(*state, source.url, std::nullopt);
  if (!added) {
    push_result_notice(app, "import.failed", std::string(kImportSource),
                       unexpected(source.origin + ": " + added.error()));
    return;
  }
  report_import_success(app, *state, source, added->id);
}

}  // namespace

MessageDialog deep_link_confirmation_dialog(const std::string& origin, bool english) {
  MessageDialog dialog;
  dialog.icon = MessageIcon::Warning;
  dialog.buttons = MessageButtons::OkCancel;
  // Cancel is the default, so a stray key press does not accept the import.
  dialog.refusal_is_default = true;
  dialog.title = english ? "Korvalen import confirmation" : "Korvalen 导入确认";
  const std::string body =
      // The switch's place as the settings page names it: General, its System group.
      english ? "Import a subscription from the source above? This may change how your traffic "
                "is routed. Confirm within 60 seconds.\nYou can turn this off in Settings → "
                "General → Deep-link import confirmation."
              : "是否从上方来源导入订阅？此操作可能改变流量走向。请在 60 "
                "秒内确认。\n可在「设置 → 通用 → 深度链接导入确认」关闭此确认。";
  dialog.text = origin + "\n\n" + body;
  return dialog;
}

// Two URLs are parsed: the link itself, then the decoded value of its "url" key. Only the inner
// one reaches the result, as the full address to fetch and the shorter origin to show.
std::optional<DeepLinkSource> parse_deep_link(std::string_view text) {
  const auto link = url::parse_url(text);
  if (!link || link->scheme != kDeepLinkScheme || link->host != "import") return std::nullopt;
  const auto value = first_url_value(link->query.value_or(""));
  if (!value) return std::nullopt;
  const auto source = url::parse_url(*value);
  if (!source || (source->scheme != "https" && source->scheme != "http")) return std::nullopt;
  if (!source->host || source->host->empty()) return std::nullopt;
  return DeepLinkSource{source->href(), origin_of(*source)};
}

bool is_deep_link(std::string_view text) {
  const auto link = url::parse_url(text);
  return link && link->scheme == kDeepLinkScheme;
}

void start_deep_link_import(App& app, std::string_view text) {
  auto source = parse_deep_link(text);
  if (!source) return;
  bool idle = false;
  // Claims the mark in one atomic step, so of two callers at once only one goes on. It comes after
  // parsing, so a refused link never claims it, and the job built next takes over its release.
  if (!deep_link_import_busy.compare_exchange_strong(idle, true)) return;
  ImportJob job(app, std::move(*source));
  try {
    // The shared pointer keeps the lambda copyable although ImportJob can only be moved.
    spawn_thread("deep-link-import", [job = std::make_shared<ImportJob>(std::move(job))] {
      confirm_deep_link_import(std::move(*job));
    }).detach();
  } catch (const std::system_error&) {
    // The job went with the lambda, which released the mark.
  }
}

std::vector<std::string> launch_deep_links(const LaunchArguments& launch) {
  std::vector<std::string> links;
  // Index 0 is the program path and is skipped.
  for (std::size_t i = 1; i < launch.arguments.size(); ++i) {
    if (is_deep_link(launch.arguments[i])) links.push_back(launch.arguments[i]);
  }
  return links;
}

// The first link decides: once it is found the rest are ignored and the window is not presented
// from here, even when the import refuses the link, for example for a host other than "import".
void handle_second_instance(App& app, const std::vector<std::string>& arguments,
                            const std::string&, std::string activation_token) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!is_deep_link(arguments[i])) continue;
    start_deep_link_import(app, arguments[i]);
    return;
  }
  present_main_window(app, std::nullopt, std::move(activation_token));
}

// A snapshot only: the import may end or a new one begin right after the read.
bool deep_link_import_pending() { return deep_link_import_busy.load(); }

}  // namespace korvalen::desktop
