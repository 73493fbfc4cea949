#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvalen/platform/process.h"
#include "korvalen/store/message_language.h"
#include "korvalen/text/base64.h"
#include "shell/display_connection.h"
#include "shell/gtk_dialogs.h"
#include "shell/main_thread_queue.h"
#include "shell/shell_command_window.h"
#include "shell/window_link.h"

namespace korvalen::desktop {
namespace {

using nlohmann::json;

// How long the window process gets to end once its link is closed at exit: it ends its web
// processes first, and gives them up to 1.5 s.
constexpr auto kWindowProcessExitWait = std::chrono::seconds(3);

std::uint64_t window_id(const json& message) {
  const auto it = message.find("window");
  return it != message.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// What korvalen-desktop knows of a window in the window process: what it last asked of it, and
// what the window process last reported.
struct WindowMirror {
  std::uint64_t id = 0;
  std::string label;
  bool visible = false;
  bool minimized = false;
  bool active = false;
  WindowMetrics metrics;
  // Requests sent to the window; a report that was made before the latest one is stale.
  std::uint64_t requests = 0;
};

// The desktop's own preference and theme, as this process sees them (it never changes them).
bool desktop_theme_is_dark(bool preferred) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return preferred;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme_name, nullptr);
  const std::string theme = theme_name != nullptr ? theme_name : "";
  g_free(theme_name);
  // Dark variants of a theme are named "<theme>-dark" (Adwaita-dark, Yaru-dark ...).
  const bool dark_variant =
      theme.size() >= 5 && g_ascii_strcasecmp(theme.c_str() + theme.size() - 5, "-dark") == 0;
  return preferred || dark_variant;
}

bool desktop_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  if (settings != nullptr) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  }
  return prefer_dark != FALSE;
}

}  // namespace

struct PrestartedWindowProcess {
  std::optional<platform::ChildProcess> child;  // killed and reaped when dropped unused
  int link = -1;                                // the program's end of the window link

  PrestartedWindowProcess() = default;
  PrestartedWindowProcess(const PrestartedWindowProcess&) = delete;
  PrestartedWindowProcess& operator=(const PrestartedWindowProcess&) = delete;
  ~PrestartedWindowProcess() {
    if (link >= 0) ::close(link);
  }
};

namespace {

Result<std::shared_ptr<PrestartedWindowProcess>, std::string> spawn_window_process(
    const std::filesystem::path& program) {
  if (program.empty()) {
    return unexpected(std::string("the window program korvalen-window was not found"));
  }
  WindowLinkSockets sockets;
  if (!make_window_link_sockets(sockets)) {
    return unexpected(std::string("the window link could not be made"));
  }
  platform::SpawnRequest spawn;
  spawn.executable = program;
  spawn.environment = platform::inherited_environment();
  spawn.descriptors = {{0, 0}, {1, 1}, {2, 2}, {kWindowLinkChildFd, sockets.child}};
  spawn.parent_death_signal = SIGTERM;
  auto started = platform::spawn_process(spawn);
  ::close(sockets.child);
  if (!started) {
    ::close(sockets.parent);
    return unexpected("the window program could not be started: " + started.error().to_string());
  }
  auto process = std::make_shared<PrestartedWindowProcess>();
  process->child = std::move(started).value();
  process->link = sockets.parent;
  return process;
}

bool still_running(PrestartedWindowProcess& process) {
  if (!process.child || process.link < 0) return false;
  const auto status = process.child->try_wait();
  return status && !status->has_value();
}

class GtkShell;

// A started window process, reaped when its pidfd says it has ended.
struct WindowProcess {
  GtkShell* shell = nullptr;
  std::optional<platform::ChildProcess> child;
  guint watch = 0;
  // Its link was closed by the program: it ends because it was told to.
  bool told_to_end = false;
};

// How a process ended, for people: "signal 11 (SIGSEGV)" or "exit code 1".
std::string describe_end(const platform::ExitStatus& status) {
  if (!status.signaled) return status.to_string();
  const char* name = ::sigabbrev_np(status.code);
  return status.to_string() + (name != nullptr ? " (SIG" + std::string(name) + ")" : "");
}

class GtkShell final : public WindowShell {
 public:
  GtkShell(ShellOptions options, ShellHandlers handlers)
      : options_(std::move(options)),
        handlers_(std::move(handlers)),
        channel_(std::make_shared<ShellChannel>(queue_, *this)),
        desktop_prefers_dark_(desktop_prefers_dark()),
        display_watch_([this] { display_lost(); }) {
    loop_ = g_main_loop_new(nullptr, FALSE);
  }

  ~GtkShell() override {
    queue_->close();
    exiting_ = true;
    close_dialogs();
    windows_.clear();
    end_window_process();
    g_main_loop_unref(loop_);
  }

  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  const std::shared_ptr<ShellChannel>& channel() const override { return channel_; }

  bool deliver_event(std::string_view label, std::string_view event,
                     std::string_view payload_json) override {
    return request(label, {{"op", "event"}, {"event", event}, {"payload", payload_json}},
                   /*changes_window=*/false);
  }

  Result<void, std::string> open_window(const WindowDefinition& definition) override {
    if (find(definition.label) != nullptr) {
      return unexpected("a window labelled " + definition.label + " already exists");
    }
    if (display_lost_) return unexpected(std::string("the display has gone"));
    if (auto started = start_window_process(); !started) return started;
    auto window = std::make_unique<WindowMirror>();
    window->id = ++last_window_id_;
    window->label = definition.label;
    window->visible = definition.visible;
    window->metrics.inner_width = definition.width;
    window->metrics.inner_height = definition.height;
    window->metrics.scale_factor = 1.0;
    link_->send({{"op", "open"},
                 {"window", window->id},
                 {"definition", window_definition_to_json(definition)}});
    windows_.push_back(std::move(window));
    if (handlers_.on_window_opened) handlers_.on_window_opened(definition.label);
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Result<void, std::string> present_window(std::string_view label) override {
    WindowMirror* window = find(label);
    if (window == nullptr) return unexpected("no window labelled " + std::string(label));
    if (display_lost_) return unexpected(std::string("the display has gone"));
    window->visible = true;
    window->minimized = false;
    request(label, {{"op", "present"}});
    return {};
  }

  // Under X11 any client may own the clipboard. Under Wayland compositors take it only from the
  // client with the keyboard focus, which this process never is: the window process copies
  // while the main window has the focus, and otherwise nothing can. Without a seat there is no
  // clipboard at all (GDK crashes writing one).
  Result<void, std::string> copy_to_clipboard(const std::string& text) override {
    GdkDisplay* display = display_lost_ ? nullptr : gdk_display_get_default();
    if (display == nullptr || gdk_display_get_default_seat(display) == nullptr) {
      return unexpected(std::string(store::choose_message(
          "the desktop has no seat, so there is no clipboard: nothing was copied",
          "桌面没有输入设备（seat），没有剪贴板：未复制")));
    }
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      const WindowMirror* main = find(std::string_view("main"));
      if (main == nullptr || !main->active || link_ == nullptr || !link_->is_open()) {
        return unexpected(std::string(store::choose_message(
            "under Wayland only the focused window may set the clipboard, and no Korvalen window "
            "has the focus: nothing was copied",
            "Wayland 下只有获得焦点的窗口能写入剪贴板，而 Korvalen 窗口没有焦点：未复制")));
      }
      request("main", {{"op", "clipboard"}, {"text", text}}, /*changes_window=*/false);
      return {};
    }
#endif
    gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
                           text.c_str(), static_cast<gint>(text.size()));
    return {};
  }

  void use_activation_token(std::string_view label, const std::string& token) override {
    request(label, {{"op", "activation_token"}, {"token", token}}, /*changes_window=*/false);
  }

  void set_window_theme(std::string_view label, std::optional<bool> dark) override {
    if (find(label) == nullptr) return;
    // GTK keeps the dark preference per process, not per window: every window follows it.
    theme_preference_ = dark;
    request(label, {{"op", "theme"}, {"dark", dark ? json(*dark) : json(nullptr)}});
  }

  std::optional<bool> window_theme_is_dark(std::string_view label) const override {
    if (find(label) == nullptr) return std::nullopt;
    return desktop_theme_is_dark(theme_preference_.value_or(desktop_prefers_dark_));
  }

  bool set_window_background(std::string_view label,
                             const std::array<std::uint8_t, 4>& rgba) override {
    return request(label, {{"op", "background"}, {"rgba", rgba}});
  }

  std::optional<bool> is_visible(std::string_view label) const override {
    const WindowMirror* window = find(label);
    if (window == nullptr) return std::nullopt;
    return window->visible;
  }

  std::optional<bool> is_minimized(std::string_view label) const override {
    const WindowMirror* window = find(label);
    if (window == nullptr) return std::nullopt;
    return window->minimized;
  }

  std::optional<bool> is_active(std::string_view label) const override {
    const WindowMirror* window = find(label);
    if (window == nullptr) return std::nullopt;
    return window->active;
  }

  std::optional<WindowMetrics> window_metrics(std::string_view label) const override {
    const WindowMirror* window = find(label);
    if (window == nullptr) return std::nullopt;
    return window->metrics;
  }

  bool show_without_activation(std::string_view label) override {
    if (WindowMirror* window = find(label)) window->visible = true;
    return request(label, {{"op", "show"}});
  }

  bool hide_window(std::string_view label) override {
    if (WindowMirror* window = find(label)) window->visible = window->active = false;
    return request(label, {{"op", "hide"}});
  }

  bool minimize_window(std::string_view label) override {
    if (WindowMirror* window = find(label)) window->minimized = true;
    return request(label, {{"op", "minimize"}});
  }

  bool destroy_window(std::string_view label) override {
    WindowMirror* window = find(label);
    if (window == nullptr) return false;
    if (windows_.size() > 1) request(label, {{"op", "destroy"}});
    window_gone(window->id);
    return true;
  }

  bool set_inner_size_logical(std::string_view label, double width, double height) override {
    if (width < 1 || height < 1) return false;
    return request(label, {{"op", "size"},
                           {"width", static_cast<int>(width)},
                           {"height", static_cast<int>(height)}});
  }

  bool place_window(std::string_view label, int x, int y, int width, int height) override {
    return request(label,
                   {{"op", "place"}, {"x", x}, {"y", y}, {"width", width}, {"height", height}});
  }

  // With a main window, its window process shows the dialog as the window's modal child (a
  // window of this process could not stay in front of it under Wayland); else this process
  // shows it on its own.
  void show_message_dialog(const MessageDialog& dialog, MessageCallback done) override {
    if (exiting_ || display_lost_) return done(MessageAnswer::Cancel);
    if (const auto id = send_dialog("message", message_dialog_to_json(dialog))) {
      message_dialogs_.emplace(*id, std::move(done));
      return;
    }
    track_dialog(open_message_dialog(dialog, std::move(done)));
  }

  void show_file_dialog(const FileDialog& dialog, FileCallback done) override {
    if (exiting_ || display_lost_) return done(std::nullopt);
    if (const auto id = send_dialog("file", file_dialog_to_json(dialog))) {
      file_dialogs_.emplace(*id, std::move(done));
      return;
    }
    track_dialog(open_file_dialog(dialog, std::move(done)));
  }

  std::optional<MonitorArea> monitor_under_pointer() const override {
    GdkDisplay* display = display_lost_ ? nullptr : gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        gint x = 0;
        gint y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
      }
    }
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);  // in logical pixels
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return MonitorArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                       static_cast<double>(scale)};
  }

  int run() override {
    GtkSettings* settings = gtk_settings_get_default();
    const gulong theme_watch = g_signal_connect(settings, "notify::gtk-theme-name",
                                                G_CALLBACK(&GtkShell::on_theme_name), this);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
      signal_sources_.push_back(g_unix_signal_add(signal, &GtkShell::on_signal, this));
    }
    g_main_loop_run(loop_);
    for (const guint source : signal_sources_) g_source_remove(source);
    signal_sources_.clear();
    g_signal_handler_disconnect(settings, theme_watch);
    queue_->close();
    if (handlers_.on_run_event) handlers_.on_run_event({RunEvent::Kind::Exit, exit_code_});
    return exit_code_;
  }

  void handle_exit_request(std::optional<int> code) override {
    if (exiting_) return;
    if (handlers_.on_run_event && handlers_.on_run_event({RunEvent::Kind::ExitRequested, code})) {
      return;
    }
    exiting_ = true;
    exit_code_ = code.value_or(0);
    close_dialogs();
    while (!windows_.empty()) window_gone(windows_.back()->id);
    g_main_loop_quit(loop_);
  }

 private:
  // The window process is started with the first window and ends with the last one, so that a
  // program left with its tray alone keeps no web library loaded.
  Result<void, std::string> start_window_process() {
    if (link_ != nullptr && link_->is_open()) return {};
    link_.reset();
    // The process started ahead of the shell is taken while it still runs.
    std::shared_ptr<PrestartedWindowProcess> started = std::move(options_.prestarted);
    if (started == nullptr || !still_running(*started)) {
      auto spawned = spawn_window_process(options_.window_program);
      if (!spawned) return unexpected(spawned.error());
      started = std::move(spawned).value();
    }
    auto process = std::make_unique<WindowProcess>();
    process->shell = this;
    process->child = std::move(started->child);
    process->watch = g_unix_fd_add(process->child->pidfd(), G_IO_IN,
                                   &GtkShell::on_window_process_ended, process.get());
    current_process_ = process.get();
    ++window_process_generation_;
    window_processes_.push_back(std::move(process));
    link_ = std::make_shared<WindowLink>(
        std::exchange(started->link, -1),
        WindowLink::Handlers{[this](json message) { handle_message(message); },
                             [this] { window_process_lost(); }});
    link_->send({{"op", "init"},
                 {"app_version", options_.app_version},
                 {"production_policy", options_.production_policy},
                 {"automation", options_.automation}});
    return {};
  }

  // At exit: closes the link (a window process ends when it reads the end) and waits a moment
  // for every window process still ending; one that does not go is killed.
  void end_window_process() {
    link_.reset();
    current_process_ = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + kWindowProcessExitWait;
    for (const auto& process : window_processes_) {
      g_source_remove(process->watch);
      (void)process->child->wait_until(deadline);
    }
    window_processes_.clear();  // kills and reaps a process that is still there
  }

  // A window process has ended: it is reaped. With no window left, the memory the windows'
  // traffic used (their events, commands and answers) goes back to the system: the program
  // may now sit in the tray for days.
  static gboolean on_window_process_ended(gint, GIOCondition, gpointer data) {
    auto* ended = static_cast<WindowProcess*>(data);
    GtkShell* shell = ended->shell;
    const auto status = ended->child->try_wait();
    if (!ended->told_to_end && !shell->exiting_ && !shell->display_lost_ &&
        !display_connection_lost()) {
      const std::string how = status && *status ? describe_end(**status) : "an unknown status";
      // A window process that went with the display (before it could say so) did not crash.
      if (shell->display_watch_.watching()) {
        shell->judge_window_process_loss(how);
      } else {
        shell->window_process_crashed(how);
      }
    }
    if (shell->current_process_ == ended) shell->current_process_ = nullptr;
    std::erase_if(shell->window_processes_,
                  [&](const auto& process) { return process.get() == ended; });
    if (shell->windows_.empty()) ::malloc_trim(0);
    return G_SOURCE_REMOVE;
  }

  // The window process went away without being asked: its windows are gone, the program goes
  // on (its tray or a second launch opens the main window again).
  // How it ended is told once it has been reaped (on_window_process_ended).
  void window_process_lost() {
    link_.reset();
    refuse_window_process_dialogs();
    while (!windows_.empty()) {
      const std::string label = windows_.back()->label;
      windows_.pop_back();
      if (handlers_.on_window_destroyed) handlers_.on_window_destroyed(label);
    }
  }

  // The window process lost its connection to the display (`crash` none), or ended untold
  // (`crash` says how). Whether the display has gone for this process too only the server can
  // say, so it is asked on this process's own connection: a server that answers still runs, and
  // the window process lost its connection, or ended, alone. One that has gone never answers,
  // and this process's connection ends (the watch then tells display_lost): the end of a server
  // reaches its clients one after another, in no set time.
  void judge_window_process_loss(std::optional<std::string> crash = std::nullopt) {
    ask_display_server([shell = std::weak_ptr<GtkShell*>(self_), crash = std::move(crash),
                        generation = window_process_generation_](DisplayServerAnswer answer) {
      const auto alive = shell.lock();
      if (!alive) return;
      GtkShell* self = *alive;
      if (answer == DisplayServerAnswer::Ended || self->exiting_ || self->display_lost_) return;
      if (crash) return self->window_process_crashed(*crash);
      // A window process started since is not the one that lost its connection.
      if (generation == self->window_process_generation_) self->window_process_lost_display();
    });
  }

  void window_process_crashed(const std::string& how) {
    std::fprintf(stderr, "korvalen: the window process ended unexpectedly: %s\n", how.c_str());
    if (handlers_.on_window_process_lost) handlers_.on_window_process_lost(how);
  }

  void window_process_lost_display() {
    const std::string how = "it lost its connection to the display";
    std::fprintf(stderr, "korvalen: the window process ended: %s\n", how.c_str());
    if (handlers_.on_window_process_lost) handlers_.on_window_process_lost(how);
    window_process_lost();
  }

  // Sends a request about the window `label`; false when there is no such window. The window
  // process reports the window's state after each request that may change it.
  bool request(std::string_view label, json message, bool changes_window = true) {
    WindowMirror* window = find(label);
    if (window == nullptr) return false;
    if (changes_window) ++window->requests;
    message["window"] = window->id;
    if (link_ != nullptr) link_->send(message);
    return true;
  }

  void handle_message(const json& message) {
    const std::string op = message.value("op", "");
    if (op == "dialog_answer") return dialog_answered(message);
    if (op == "display_lost") {
      // The window process ends once told (its end is no crash).
      if (current_process_ != nullptr) current_process_->told_to_end = true;
      // Where this process's own connection to the same display has ended too, the display has
      // gone. Otherwise either the window process alone lost its own (its client was killed, or
      // it broke the protocol: its windows are gone, the program goes on and can open them
      // again), or the end of the display has not reached this process yet.
      if (!display_connection_reads_as_alive()) return take_display_connection_as_lost();
      return judge_window_process_loss();
    }
    WindowMirror* window = find(window_id(message));
    if (op == "call") return handle_call(message, window);
    if (window == nullptr) return;
    if (op == "state") {
      // A report made before the window had seen the latest request says nothing new.
      if (message.value("requests", std::uint64_t{0}) < window->requests) return;
      window->visible = message.value("visible", false);
      window->minimized = message.value("minimized", false);
      window->active = message.value("active", false);
      window->metrics.inner_width = message.value("width", 0.0);
      window->metrics.inner_height = message.value("height", 0.0);
      window->metrics.scale_factor = message.value("scale", 1.0);
      window->metrics.monitor.reset();
      if (const auto monitor = message.find("monitor");
          monitor != message.end() && monitor->is_object()) {
        window->metrics.monitor =
            MonitorArea{monitor->value("x", 0), monitor->value("y", 0),
                        monitor->value("width", 0), monitor->value("height", 0),
                        monitor->value("scale", 1.0)};
      }
    } else if (op == "close") {
      const std::string label = window->label;
      if (handlers_.on_close_requested && handlers_.on_close_requested(label)) return;
      destroy_window(label);
    } else if (op == "destroyed") {
      window_gone(window->id);
    }
  }

  void handle_call(const json& message, const WindowMirror* window) {
    const auto id = message.value("id", std::uint64_t{0});
    const std::string command = message.value("command", "");
    // Calls from a window that has gone meanwhile are answered so that its page never waits.
    const std::string label = window != nullptr ? window->label : std::string();
    CommandCall call;
    call.name = command;
    call.window_label = label;
    call.arguments = message.value("args", "");
    call.origin =
        message.value("origin", "") == "local" ? CommandOrigin::Local : CommandOrigin::Remote;
    call.window = std::make_shared<ShellCommandWindow>(channel_, label);
    call.reply = [queue = queue_, link = std::weak_ptr<WindowLink>(link_), id](CommandReply answer) {
      queue->post([link, id, answer = std::move(answer)] {
        // A window process that has ended took the page with it.
        if (const auto alive = link.lock()) {
          alive->send({{"op", "reply"}, {"id", id}, {"ok", answer.ok}, {"json", answer.json}});
        }
      });
    };
    handlers_.invoke(std::move(call));
  }

  // The dialog's number once it went to the main window's process; none without that window.
  std::optional<std::uint64_t> send_dialog(std::string_view kind, json details) {
    const WindowMirror* main = find(std::string_view("main"));
    if (main == nullptr || link_ == nullptr || !link_->is_open()) return std::nullopt;
    const std::uint64_t id = ++last_dialog_id_;
    if (!link_->send({{"op", "dialog"},
                      {"window", main->id},
                      {"dialog", id},
                      {"kind", kind},
                      {"details", std::move(details)}})) {
      return std::nullopt;
    }
    return id;
  }

  void dialog_answered(const json& message) {
    const auto id = message.value("dialog", std::uint64_t{0});
    if (auto found = message_dialogs_.find(id); found != message_dialogs_.end()) {
      MessageCallback done = std::move(found->second);
      message_dialogs_.erase(found);
      const auto answer = message.find("answer");
      done(answer != message.end() && answer->is_string()
               ? message_answer_from_name(answer->get<std::string>())
               : MessageAnswer::Cancel);
    } else if (auto chosen = file_dialogs_.find(id); chosen != file_dialogs_.end()) {
      FileCallback done = std::move(chosen->second);
      file_dialogs_.erase(chosen);
      std::optional<std::filesystem::path> path;
      const auto encoded = message.find("path");
      if (encoded != message.end() && encoded->is_string()) {
        if (auto bytes = text::decode_base64(encoded->get<std::string>(),
                                             text::Base64Variant::Standard)) {
          path = std::filesystem::path(std::move(bytes).value());
        }
      }
      done(std::move(path));
    }
  }

  // The window process has gone or is going: its dialogs answer Cancel (no file).
  void refuse_window_process_dialogs() {
    auto messages = std::exchange(message_dialogs_, {});
    auto files = std::exchange(file_dialogs_, {});
    for (auto& [id, done] : messages) done(MessageAnswer::Cancel);
    for (auto& [id, done] : files) done(std::nullopt);
  }

  // The window has gone (closed for good, destroyed, or the program exits).
  void window_gone(std::uint64_t id) {
    const auto found = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const auto& window) { return window->id == id; });
    if (found == windows_.end()) return;
    const std::string label = (*found)->label;
    windows_.erase(found);
    if (handlers_.on_window_destroyed) handlers_.on_window_destroyed(label);
    if (!windows_.empty()) return;
    end_window_process_soon();
    if (!exiting_) channel_->request_exit(std::nullopt);
  }

  // The link is closed at once (the window process then ends by itself); the process is reaped
  // when it has gone.
  void end_window_process_soon() {
    link_.reset();
    refuse_window_process_dialogs();
    if (current_process_ != nullptr) current_process_->told_to_end = true;
    current_process_ = nullptr;
  }

  void track_dialog(GtkWidget* dialog) {
    dialogs_.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&GtkShell::on_dialog_destroyed), this);
  }

  // An open dialog answers Cancel (no file) as it goes.
  void close_dialogs() {
    refuse_window_process_dialogs();
    while (!dialogs_.empty()) gtk_widget_destroy(dialogs_.back());
  }

  static void on_dialog_destroyed(GtkWidget* dialog, gpointer self) {
    std::erase(static_cast<GtkShell*>(self)->dialogs_, dialog);
  }

  WindowMirror* find(std::string_view label) const {
    for (const auto& window : windows_) {
      if (window->label == label) return window.get();
    }
    return nullptr;
  }

  WindowMirror* find(std::uint64_t id) const {
    for (const auto& window : windows_) {
      if (window->id == id) return window.get();
    }
    return nullptr;
  }

  // A desktop theme is dark when its name says so ("Adwaita-dark").
  static void on_theme_name(GtkSettings* settings, GParamSpec*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (!shell->handlers_.on_theme_changed || shell->find("main") == nullptr) return;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    gchar* lower = g_ascii_strdown(name != nullptr ? name : "", -1);
    const bool dark = g_str_has_suffix(lower, "-dark");
    g_free(lower);
    g_free(name);
    shell->handlers_.on_theme_changed("main", dark);
  }

  // Whichever process saw it first (this one, or the window process that reported it), the
  // display is gone for both: what this process still shows goes, and the program is told.
  // Raised by the display watch only.
  void display_lost() {
    if (display_lost_) return;
    display_lost_ = true;
    std::fputs("korvalen: the connection to the display has ended\n", stderr);
    close_dialogs();
    if (handlers_.on_display_lost) handlers_.on_display_lost();
  }

  static gboolean on_signal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->handlers_.on_session_end) shell->handlers_.on_session_end();
    shell->handle_exit_request(0);
    return G_SOURCE_CONTINUE;
  }

  ShellOptions options_;
  ShellHandlers handlers_;
  GMainLoop* loop_ = nullptr;
  std::vector<std::unique_ptr<WindowMirror>> windows_;  // main thread
  std::uint64_t last_window_id_ = 0;                    // main thread
  std::shared_ptr<WindowLink> link_;                    // main thread; while windows exist
  // main thread; the running window process and those still ending
  std::vector<std::unique_ptr<WindowProcess>> window_processes_;
  WindowProcess* current_process_ = nullptr;            // main thread; the one behind link_
  std::vector<guint> signal_sources_;                   // main thread
  std::vector<GtkWidget*> dialogs_;                     // main thread; the open dialogs
  // main thread; the dialogs the window process shows, by number
  std::map<std::uint64_t, MessageCallback> message_dialogs_;
  std::map<std::uint64_t, FileCallback> file_dialogs_;
  std::uint64_t last_dialog_id_ = 0;
  std::optional<bool> theme_preference_;                // main thread; none follows the desktop
  bool exiting_ = false;                                // main thread
  int exit_code_ = 0;                                   // main thread
  std::shared_ptr<MainThreadQueue> queue_ = MainThreadQueue::create();
  std::shared_ptr<ShellChannel> channel_;
  bool desktop_prefers_dark_ = false;
  bool display_lost_ = false;                           // main thread
  // main thread; which window process is the current one, for answers about an earlier one
  std::uint64_t window_process_generation_ = 0;
  // For the display server's answers, which may come after the shell has gone.
  std::shared_ptr<GtkShell*> self_ = std::make_shared<GtkShell*>(this);
  DisplayConnectionWatch display_watch_;                // after everything display_lost uses
};

}  // namespace

std::shared_ptr<PrestartedWindowProcess> prestart_window_process(
    const std::filesystem::path& program) {
  auto started = spawn_window_process(program);
  return started ? std::move(started).value() : nullptr;
}

bool open_display() {
  // Asked once before the shell is made and again by it: GLib warns when the name is set twice.
  static const bool named = [] {
    g_set_prgname(kDesktopAppId);
    g_set_application_name("Korvalen");
    return true;
  }();
  (void)named;
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

Result<std::unique_ptr<WindowShell>, std::string> create_gtk_shell(ShellOptions options,
                                                                   ShellHandlers handlers) {
  if (!open_display()) {
    return unexpected(std::string("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  if (options.window_program.empty()) {
    return unexpected(std::string("the window program korvalen-window was not found"));
  }
  return std::unique_ptr<WindowShell>(new GtkShell(std::move(options), std::move(handlers)));
}

void show_error_box(std::string_view title, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  const std::string body(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", body.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace korvalen::desktop
