#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/blocking_pool.h"
#include "app/panic_log.h"
#include "shell/asset_server.h"
#include "shell/gtk_dialogs.h"
#include "shell/main_thread_queue.h"
#include "shell/page_bridge.h"
#include "shell/shell_command_window.h"

namespace korvalen::desktop {
namespace {

bool is_app_uri(std::string_view uri) {
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value != nullptr && jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// Debug lines (G_MESSAGES_DEBUG=korvalen) say how long each command took to answer; the first
// one also tells how long the window took to become usable.
constexpr const char* kLogDomain = "korvalen";

// Runs on the main thread with the answer of one command.
void answer_call(WebKitScriptMessageReply* reply, JSCContext* js, const CommandReply& answer,
                 const std::string& command, gint64 called_us) {
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "command %s answered in %.1f ms", command.c_str(),
        static_cast<double>(g_get_monotonic_time() - called_us) / 1000.0);
  if (answer.ok) {
    JSCValue* value = jsc_value_new_string(js, answer.json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.json.c_str());
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

void finish_request(WebKitURISchemeRequest* request, AssetResponse response) {
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  if (response.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response.content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

class GtkShell;

struct ShellWindow {
  GtkShell* shell;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

class GtkShell final : public WindowShell {
 public:
  GtkShell(ShellOptions options, ShellHandlers handlers)
      : options_(std::move(options)),
        handlers_(std::move(handlers)),
        channel_(std::make_shared<ShellChannel>(queue_, *this)) {
    loop_ = g_main_loop_new(nullptr, FALSE);
  }

  ~GtkShell() override {
    queue_->close();
    exiting_ = true;
    close_dialogs();
    while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);
    release_web_context();
    g_main_loop_unref(loop_);
  }

  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  const std::shared_ptr<ShellChannel>& channel() const override { return channel_; }

  bool deliver_event(std::string_view label, std::string_view event,
                     std::string_view payload_json) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    const std::string script = event_delivery_script(event, payload_json);
    webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return true;
  }

  Result<void, std::string> open_window(const WindowDefinition& definition) override {
    if (find(definition.label) != nullptr) {
      return unexpected("a window labelled " + definition.label + " already exists");
    }
    auto window = std::make_unique<ShellWindow>();
    window->shell = this;
    window->label = definition.label;
    window->content = make_content_manager(*window);
    window->view = make_web_view(window->content, definition.label == "main");
    window->window = make_window(definition);
    if (definition.transparent) make_transparent(window->window, window->view);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));
    g_signal_connect(window->window, "delete-event", G_CALLBACK(&GtkShell::on_delete),
                     window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), window.get());
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy),
                     nullptr);
    if (definition.background_color) {
      const auto& rgba = *definition.background_color;
      const GdkRGBA colour{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
      webkit_web_view_set_background_color(window->view, &colour);
    }
    const std::string address = std::string(kAppOrigin) + "/" + definition.url;
    webkit_web_view_load_uri(window->view, address.c_str());
    GtkWidget* widget = window->window;
    windows_.push_back(std::move(window));
    if (definition.visible) {
      gtk_widget_show_all(widget);
      if (definition.focus) gtk_window_present(GTK_WINDOW(widget));
    }
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Result<void, std::string> present_window(std::string_view label) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return unexpected("no window labelled " + std::string(label));
    gtk_window_deiconify(GTK_WINDOW(window->window));
    gtk_widget_show_all(window->window);
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
  }

  void set_window_theme(std::string_view label, std::optional<bool> dark) override {
    if (find(label) == nullptr) return;
    // GTK keeps the dark preference per process, not per window: every window follows it.
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    if (!desktop_prefers_dark_) {
      gboolean initial = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &initial, nullptr);
      desktop_prefers_dark_ = initial != FALSE;
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme",
                 static_cast<gboolean>(dark.value_or(*desktop_prefers_dark_)), nullptr);
  }

  std::optional<bool> window_theme_is_dark(std::string_view label) const override {
    if (find(label) == nullptr) return std::nullopt;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return std::nullopt;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    const std::string theme = theme_name != nullptr ? theme_name : "";
    g_free(theme_name);
    // Dark variants of a theme are named "<theme>-dark" (Adwaita-dark, Yaru-dark ...).
    const bool dark_variant =
        theme.size() >= 5 && g_ascii_strcasecmp(theme.c_str() + theme.size() - 5, "-dark") == 0;
    return prefer_dark != FALSE || dark_variant;
  }

  bool set_window_background(std::string_view label,
                             const std::array<std::uint8_t, 4>& rgba) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.3f); }", rgba[0],
                  rgba[1], rgba[2], rgba[3] / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    const gboolean loaded = gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    if (loaded) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window->window),
                                     GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(provider);
    if (!loaded) return false;
    const GdkRGBA colour{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
    webkit_web_view_set_background_color(window->view, &colour);
    return true;
  }

  std::optional<bool> is_visible(std::string_view label) const override {
    const ShellWindow* window = find(label);
    if (window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(window->window) != FALSE;
  }

  std::optional<bool> is_minimized(std::string_view label) const override {
    const ShellWindow* window = find(label);
    if (window == nullptr) return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(window->window);
    if (native == nullptr) return false;  // never mapped, so never iconified
    return (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }

  std::optional<bool> is_active(std::string_view label) const override {
    const ShellWindow* window = find(label);
    if (window == nullptr) return std::nullopt;
    return gtk_window_is_active(GTK_WINDOW(window->window)) != FALSE;
  }

  std::optional<WindowMetrics> window_metrics(std::string_view label) const override {
    const ShellWindow* window = find(label);
    if (window == nullptr) return std::nullopt;
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    const double scale = gtk_widget_get_scale_factor(window->window);
    WindowMetrics metrics;
    metrics.inner_width = width * scale;
    metrics.inner_height = height * scale;
    metrics.scale_factor = scale;
    GdkWindow* native = gtk_widget_get_window(window->window);
    if (native != nullptr) {
      GdkMonitor* monitor =
          gdk_display_get_monitor_at_window(gtk_widget_get_display(window->window), native);
      if (monitor != nullptr) metrics.monitor = work_area(monitor);
    }
    return metrics;
  }

  bool show_without_activation(std::string_view label) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    // The window was built with focus-on-map off, so mapping it takes no focus.
    gtk_widget_show(window->window);
    return true;
  }

  bool hide_window(std::string_view label) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    gtk_widget_hide(window->window);
    return true;
  }

  bool minimize_window(std::string_view label) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    gtk_window_iconify(GTK_WINDOW(window->window));
    return true;
  }

  bool destroy_window(std::string_view label) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    gtk_widget_destroy(window->window);
    return true;
  }

  bool set_inner_size_logical(std::string_view label, double width, double height) override {
    ShellWindow* window = find(label);
    if (window == nullptr || width < 1 || height < 1) return false;
    resize(window->window, static_cast<gint>(width), static_cast<gint>(height));
    return true;
  }

  bool place_window(std::string_view label, int x, int y, int width, int height) override {
    ShellWindow* window = find(label);
    if (window == nullptr) return false;
    const int scale = std::max(gtk_widget_get_scale_factor(window->window), 1);
    if (width >= scale && height >= scale) resize(window->window, width / scale, height / scale);
    gtk_window_move(GTK_WINDOW(window->window), x / scale, y / scale);
    return true;
  }

  void show_message_dialog(const MessageDialog& dialog, MessageCallback done) override {
    if (exiting_) return done(MessageAnswer::Cancel);
    track_dialog(open_message_dialog(dialog, std::move(done)));
  }

  void show_file_dialog(const FileDialog& dialog, FileCallback done) override {
    if (exiting_) return done(std::nullopt);
    track_dialog(open_file_dialog(dialog, std::move(done)));
  }

  std::optional<MonitorArea> monitor_under_pointer() const override {
    GdkDisplay* display = gdk_display_get_default();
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
    return work_area(monitor);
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

 private:
  WebKitUserContentManager* make_content_manager(ShellWindow& window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_user_script(content, page_bridge_script(options_.app_version));
    if (options_.automation) add_user_script(content, policy_violation_recorder_script());
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), &window);
    return content;
  }

  static void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The web context of the windows, made with the first window. Its network process lives as
  // long as the context, so the context goes with the last window (release_web_context): a
  // program left with only its tray keeps no web process running.
  WebKitWebContext* web_context() {
    if (context_ != nullptr) return context_;
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(kAppScheme);
    // Secure, so the page is a secure context; CORS-enabled, so its module script loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkShell::on_automation), this);
    }
    return context_;
  }

  void release_web_context() {
    if (context_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
    context_ = nullptr;
  }

  WebKitWebView* make_web_view(WebKitUserContentManager* content, bool main) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.automation);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                     content, "settings", settings, "is-controlled-by-automation",
                     static_cast<gboolean>(options_.automation && main), nullptr));
    g_object_unref(settings);
    g_object_unref(content);  // the view holds it now
    return view;
  }

  static MonitorArea work_area(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);  // in logical pixels
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    return MonitorArea{area.x * scale, area.y * scale, area.width * scale, area.height * scale,
                       static_cast<double>(scale)};
  }

  // A window that cannot be resized by the user takes its size from its size request.
  static void resize(GtkWidget* widget, gint width, gint height) {
    GtkWindow* window = GTK_WINDOW(widget);
    if (gtk_window_get_resizable(window)) {
      gtk_window_resize(window, width, height);
    } else {
      gtk_widget_set_size_request(widget, width, height);
    }
  }

  static void make_transparent(GtkWidget* window, WebKitWebView* view) {
    // Without a compositor there is no RGBA visual and the window stays opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  static GtkWidget* make_window(const WindowDefinition& definition) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, definition.title.c_str());
    gtk_window_set_default_size(window, static_cast<gint>(definition.width),
                                static_cast<gint>(definition.height));
    if (definition.min_width || definition.min_height) {
      GdkGeometry limits{};
      limits.min_width = static_cast<gint>(definition.min_width.value_or(0));
      limits.min_height = static_cast<gint>(definition.min_height.value_or(0));
      gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    }
    if (definition.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, definition.resizable);
    gtk_window_set_decorated(window, definition.decorations);
    gtk_window_set_deletable(window, definition.closable);
    gtk_window_set_accept_focus(window, definition.focus);
    gtk_window_set_focus_on_map(window, definition.focus);
    gtk_window_set_keep_above(window, definition.always_on_top);
    if (definition.skip_taskbar) {
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    }
    if (!definition.resizable) {
      gtk_widget_set_size_request(widget, static_cast<gint>(definition.width),
                                  static_cast<gint>(definition.height));
    }
    return widget;
  }

  void track_dialog(GtkWidget* dialog) {
    dialogs_.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(&GtkShell::on_dialog_destroyed), this);
  }

  // An open dialog answers Cancel (no file) as it goes.
  void close_dialogs() {
    while (!dialogs_.empty()) gtk_widget_destroy(dialogs_.back());
  }

  static void on_dialog_destroyed(GtkWidget* dialog, gpointer self) {
    std::erase(static_cast<GtkShell*>(self)->dialogs_, dialog);
  }

  ShellWindow* find(std::string_view label) const {
    for (const auto& window : windows_) {
      if (window->label == label) return window.get();
    }
    return nullptr;
  }

  void handle_exit_request(std::optional<int> code) override {
    if (exiting_) return;
    if (handlers_.on_run_event && handlers_.on_run_event({RunEvent::Kind::ExitRequested, code})) {
      return;
    }
    exiting_ = true;
    exit_code_ = code.value_or(0);
    close_dialogs();
    while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);
    g_main_loop_quit(loop_);
  }

  void handle_call(ShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    const bool valid = jsc_value_is_object(message);
    const std::string command = valid ? string_property(message, "command") : std::string();
    if (command.empty()) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "\"the bridge expects {command, args}\"");
      return;
    }
    const char* page = webkit_web_view_get_uri(window.view);
    const auto origin =
        page != nullptr && is_app_uri(page) ? CommandOrigin::Local : CommandOrigin::Remote;
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    webkit_script_message_reply_ref(reply);
    CommandCall call;
    call.name = command;
    call.window_label = window.label;
    call.arguments = string_property(message, "args");
    call.origin = origin;
    call.window = std::make_shared<ShellCommandWindow>(channel_, window.label);
    call.reply = [queue = queue_, reply, js, command,
                  called_us = g_get_monotonic_time()](CommandReply answer) {
      // Once the event loop has ended the page has gone with it: the two references are left
      // to the end of the process rather than dropped off the main thread.
      queue->post([reply, js, answer = std::move(answer), command, called_us] {
        answer_call(reply, js, answer, command, called_us);
      });
    };
    handlers_.invoke(std::move(call));
  }

  void serve(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    auto taken = asset_pool_.submit(
        [queue = queue_, request, uri = std::string(webkit_uri_scheme_request_get_uri(request)),
         assets = options_.assets, policy = options_.production_policy] {
          auto response = serve_asset(*assets, kAppOrigin, uri, policy);
          queue->post([request, response = std::move(response)]() mutable {
            finish_request(request, std::move(response));
            g_object_unref(request);
          });
        });
    if (taken) return;
    // No thread to decompress on: the page gets a failed load, and the program goes on.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, taken.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->shell->handle_call(*window, message, reply);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_app_uri(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    const auto& handlers = window->shell->handlers_;
    return handlers.on_close_requested && handlers.on_close_requested(window->label);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    GtkShell* shell = window->shell;
    g_signal_handlers_disconnect_by_data(window->content, window);
    const std::string label = window->label;
    std::erase_if(shell->windows_, [&](const auto& owned) { return owned.get() == window; });
    if (shell->handlers_.on_window_destroyed) shell->handlers_.on_window_destroyed(label);
    if (shell->windows_.empty()) shell->release_web_context();
    if (!shell->exiting_ && shell->windows_.empty()) shell->channel_->request_exit(std::nullopt);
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

  static gboolean on_signal(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->handlers_.on_session_end) shell->handlers_.on_session_end();
    shell->handle_exit_request(0);
    return G_SOURCE_CONTINUE;
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Korvalen");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkShell::on_automation_view), self);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    ShellWindow* main = static_cast<GtkShell*>(self)->find("main");
    return main != nullptr ? main->view : nullptr;
  }

  ShellOptions options_;
  ShellHandlers handlers_;
  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;  // main thread
  std::vector<guint> signal_sources_;                  // main thread
  std::vector<GtkWidget*> dialogs_;                    // main thread; the open dialogs
  std::optional<bool> desktop_prefers_dark_;           // main thread; before the first change
  bool exiting_ = false;                               // main thread
  int exit_code_ = 0;                                  // main thread
  std::shared_ptr<MainThreadQueue> queue_ = MainThreadQueue::create();
  std::shared_ptr<ShellChannel> channel_;
  // Decompression stays off the main thread; declared last, so it is joined first.
  BlockingPool asset_pool_;
};

}  // namespace

Result<std::unique_ptr<WindowShell>, std::string> create_gtk_shell(ShellOptions options,
                                                                   ShellHandlers handlers) {
  g_set_prgname("korvalen-desktop");
  g_set_application_name("Korvalen");
  if (!gtk_init_check(nullptr, nullptr)) {
    return unexpected(std::string("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  if (options.assets == nullptr) return unexpected(std::string("no asset table"));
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
