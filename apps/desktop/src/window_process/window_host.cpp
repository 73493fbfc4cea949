#include "window_process/window_host.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/blocking_pool.h"
#include "korvalen/platform/process_inspect.h"
#include "shell/asset_server.h"
#include "shell/asset_table.h"
#include "korvalen/text/base64.h"
#include "shell/display_connection.h"
#include "shell/gtk_dialogs.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread_queue.h"
#include "shell/page_bridge.h"
#include "shell/window_icon.h"
#include "shell/window_link.h"
#include "window_process/expose_redraw.h"

namespace korvalen::desktop {
namespace {

using nlohmann::json;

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

std::string text_field(const json& message, const char* key) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename T>
T number_field(const json& message, const char* key, T otherwise = 0) {
  const auto it = message.find(key);
  return it != message.end() && it->is_number() ? it->get<T>() : otherwise;
}

// Debug lines (G_MESSAGES_DEBUG=korvalen) say how long each command took to answer.
constexpr const char* kLogDomain = "korvalen";

// How long a compositor that offers activation gets to restore and raise a window that was
// minimised before the window is mapped afresh (it refused the token, or none came).
constexpr guint kActivationGraceMs = 1500;

// How long the web engine's processes get to end by themselves once the web context has gone,
// and to end once killed: together well within the time korvalen-desktop waits for this process.
constexpr std::chrono::milliseconds kWebProcessGrace{1000};
constexpr std::chrono::milliseconds kWebProcessKillWait{500};

// How the compositor can be asked to bring a window forward.
enum class Raising {
  // X11: the window manager restores and raises on request.
  Direct,
  // Wayland with xdg_activation_v1: only with the launch's activation token.
  Activation,
  // Wayland without it (weston 10): nothing restores or raises a window but mapping it anew.
  RemapOnly,
};

#ifdef GDK_WINDOWING_WAYLAND
// Whether the compositor offers xdg_activation_v1, asked on an event queue of our own, so that
// GDK's queue and its reading of the connection are left alone.
bool compositor_offers_activation(wl_display* connection) {
  wl_event_queue* queue = wl_display_create_queue(connection);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(connection));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
        if (std::strcmp(interface, "xdg_activation_v1") == 0) *static_cast<bool*>(data) = true;
      },
      [](void*, wl_registry*, std::uint32_t) {}};
  bool offered = false;
  wl_registry_add_listener(registry, &listener, &offered);
  // A compositor that does not answer offers nothing we could use either.
  if (wl_display_roundtrip_queue(connection, queue) < 0) offered = false;
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  wl_event_queue_destroy(queue);
  return offered;
}
#endif

// Asked once, before the event loop runs (GDK is not reading the connection then).
Raising raising_on(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    return compositor_offers_activation(gdk_wayland_display_get_wl_display(display))
               ? Raising::Activation
               : Raising::RemapOnly;
  }
#endif
  (void)display;
  return Raising::Direct;
}

// A page's call waiting for its answer from korvalen-desktop.
struct PendingCall {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::string command;
  gint64 called_us = 0;
};

void answer_call(PendingCall call, bool ok, const std::string& text) {
  g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "command %s answered in %.1f ms", call.command.c_str(),
        static_cast<double>(g_get_monotonic_time() - call.called_us) / 1000.0);
  if (ok) {
    JSCValue* value = jsc_value_new_string(call.js, text.c_str());
    webkit_script_message_reply_return_value(call.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(call.reply, text.c_str());
  }
  webkit_script_message_reply_unref(call.reply);
  g_object_unref(call.js);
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

json work_area(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);  // in logical pixels
  const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  return {{"x", area.x * scale},
          {"y", area.y * scale},
          {"width", area.width * scale},
          {"height", area.height * scale},
          {"scale", scale}};
}

// A window that cannot be resized by the user takes its size from its size request.
void resize(GtkWidget* widget, gint width, gint height) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_get_resizable(window)) {
    gtk_window_resize(window, width, height);
  } else {
    gtk_widget_set_size_request(widget, width, height);
  }
}

void make_transparent(GtkWidget* window, WebKitWebView* view) {
  // Without a compositor there is no RGBA visual and the window stays opaque.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

// What the first size leaves of the work area for what the desktop puts around a window. Under
// X11 the window manager's title bar (the work area leaves its panels out already). Under
// Wayland the work area is the whole output, panels included, and GTK draws the title bar and a
// shadow around it, which the compositor places as part of the window.
gint desktop_frame_room(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) return 128;
#endif
  (void)display;
  return 64;
}

// The monitor a new window opens on: the pointer's (GTK centres a window there), else the
// primary one, else the first.
GdkMonitor* opening_monitor(GdkDisplay* display) {
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
    }
  }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

// The size a resizable window first takes (logical pixels): the definition's, or less, so that
// the whole window, its foot too, fits on the monitor it opens on.
std::pair<gint, gint> first_size(const WindowDefinition& definition) {
  auto width = static_cast<gint>(definition.width);
  auto height = static_cast<gint>(definition.height);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display != nullptr ? opening_monitor(display) : nullptr;
  if (!definition.resizable || monitor == nullptr) return {width, height};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const gint room = desktop_frame_room(display);
  width = std::clamp(area.width - room, 1, std::max(width, 1));
  height = std::clamp(area.height - room, 1, std::max(height, 1));
  return {width, height};
}

GtkWidget* make_window(const WindowDefinition& definition) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, definition.title.c_str());
  const auto [width, height] = first_size(definition);
  gtk_window_set_default_size(window, width, height);
  if (definition.min_width || definition.min_height) {
    // The least size gives way where the first size had to.
    GdkGeometry limits{};
    limits.min_width = std::min(static_cast<gint>(definition.min_width.value_or(0)), width);
    limits.min_height = std::min(static_cast<gint>(definition.min_height.value_or(0)), height);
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

class WindowHost;

struct HostWindow {
  WindowHost* host;
  std::uint64_t id;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  guint report_source = 0;
  // Requests handled; each report carries it, so korvalen-desktop can tell a stale report.
  std::uint64_t requests = 0;
  // Minimised on request and not focused since: under Wayland nothing else tells (GTK never
  // learns that a window was minimised).
  bool minimised = false;
  guint activation_grace = 0;
};

class WindowHost {
 public:
  explicit WindowHost(int fd)
      : link_(fd, {[this](json message) { handle(std::move(message)); }, [this] { stop(); }}),
        raising_(raising_on(gdk_display_get_default())) {
    loop_ = g_main_loop_new(nullptr, FALSE);
  }

  ~WindowHost() {
    queue_->close();
    while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);
    release_web_context();
    g_main_loop_unref(loop_);
  }

  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  int run() {
    // The program decides when this process ends: an interrupt from the terminal reaches the
    // whole process group, and the end of the session signals every process of it; the program
    // gives back what it took, with its windows still up, and then closes the link. A SIGTERM
    // ends this process by itself only once the program has gone (it is the death signal the
    // program set up for it).
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    program_ = ::getppid();
    const guint terminate = g_unix_signal_add(SIGTERM, &WindowHost::on_terminate, this);
    if (link_.is_open()) g_main_loop_run(loop_);
    g_source_remove(terminate);
    return 0;
  }

  // The display has gone: korvalen-desktop is told and ends this process by closing the link
  // once it has given back what it took (the windows cannot be shown again anyway).
  void display_lost() { link_.send({{"op", "display_lost"}}); }

 private:
  void stop() {
    stopping_ = true;
    g_main_loop_quit(loop_);
  }

  static gboolean on_terminate(gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    if (::getppid() != host->program_) host->stop();
    return G_SOURCE_CONTINUE;
  }

  void handle(json message) {
    if (!message.is_object()) return;
    const std::string op = text_field(message, "op");
    if (op == "init") {
      app_version_ = text_field(message, "app_version");
      production_policy_ = text_field(message, "production_policy");
      automation_ = message.value("automation", false);
      return;
    }
    if (op == "open") return open(number_field<std::uint64_t>(message, "window"),
                                  window_definition_from_json(message["definition"]));
    if (op == "reply") {
      const auto found = pending_.find(number_field<std::uint64_t>(message, "id"));
      if (found == pending_.end()) return;
      PendingCall call = found->second;
      pending_.erase(found);
      return answer_call(call, message.value("ok", false), text_field(message, "json"));
    }
    if (op == "dialog") return show_dialog(message);
    HostWindow* window = find(number_field<std::uint64_t>(message, "window"));
    if (window == nullptr) return;
    if (op == "event") {
      const std::string script =
          event_delivery_script(text_field(message, "event"), text_field(message, "payload"));
      webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    if (op == "destroy") return gtk_widget_destroy(window->window);
    if (op == "activation_token") return use_activation_token(*window, text_field(message, "token"));
    if (op == "clipboard") return copy_to_clipboard(*window, text_field(message, "text"));
    // Every other request may change the window: its state is reported once it is handled.
    ++window->requests;
    schedule_report(*window);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    if (op == "present") {
      present(*window);
    } else if (op == "show") {
      // The window was built with focus-on-map off, so mapping it takes no focus.
      gtk_widget_show(window->window);
    } else if (op == "hide") {
      gtk_widget_hide(window->window);
    } else if (op == "minimize") {
      window->minimised = true;
      gtk_window_iconify(gtk_window);
    } else if (op == "size") {
      resize(window->window, number_field<gint>(message, "width"),
             number_field<gint>(message, "height"));
    } else if (op == "place") {
      const int scale = std::max(gtk_widget_get_scale_factor(window->window), 1);
      const int width = number_field<int>(message, "width");
      const int height = number_field<int>(message, "height");
      if (width >= scale && height >= scale) resize(window->window, width / scale, height / scale);
      gtk_window_move(gtk_window, number_field<int>(message, "x") / scale,
                      number_field<int>(message, "y") / scale);
    } else if (op == "theme") {
      set_theme(message["dark"]);
    } else if (op == "background") {
      set_background(*window, message["rgba"]);
    }
  }

  // The desktop raises a window for a launch only with the activation token that launch was
  // given: GTK hands it over with the next presentation.
  static void use_activation_token(HostWindow& window, const std::string& token) {
    if (token.empty()) return;
    g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "window %s: presented with activation token %s",
          window.label.c_str(), token.c_str());
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(window.window);
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    }
#endif
    gtk_window_set_startup_id(GTK_WINDOW(window.window), token.c_str());
  }

  // korvalen-desktop asks only while this window has the focus; without a seat GDK has no
  // clipboard (and crashes writing one).
  static void copy_to_clipboard(HostWindow& window, const std::string& text) {
    GdkDisplay* display = gtk_widget_get_display(window.window);
    if (gdk_display_get_default_seat(display) == nullptr) return;
    gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD),
                           text.c_str(), static_cast<gint>(text.size()));
  }

  // Under Wayland deiconify does nothing: the compositor restores and raises the window for
  // the activation token given before (use_activation_token), when it offers activation. One
  // that does not (weston 10), or that refuses the token, leaves a minimised window minimised:
  // the window is then mapped afresh, as a new toplevel, which compositors show in front.
  void present(HostWindow& window) {
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    gtk_window_deiconify(gtk_window);
    const bool shown = gtk_widget_get_visible(window.window) != FALSE;
    const bool behind = shown && gtk_window_is_active(gtk_window) == FALSE;
    if (raising_ == Raising::RemapOnly && behind) {
      remap(window);
      return;
    }
    gtk_widget_show_all(window.window);
    gtk_window_present(gtk_window);
    if (raising_ == Raising::Activation && behind && window.minimised &&
        window.activation_grace == 0) {
      window.activation_grace =
          g_timeout_add(kActivationGraceMs, &WindowHost::on_activation_grace, &window);
    }
  }

  static void remap(HostWindow& window) {
    window.minimised = false;
    gtk_widget_hide(window.window);
    gtk_widget_show_all(window.window);
    gtk_window_present(GTK_WINDOW(window.window));
  }

  static gboolean on_activation_grace(gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    window->activation_grace = 0;
    if (window->minimised && gtk_widget_get_visible(window->window) &&
        !gtk_window_is_active(GTK_WINDOW(window->window))) {
      g_log(kLogDomain, G_LOG_LEVEL_DEBUG, "window %s: not raised by the compositor, mapped afresh",
            window->label.c_str());
      remap(*window);
    }
    return G_SOURCE_REMOVE;
  }

  // A dialog of korvalen-desktop, shown here as a modal child of its window (when that window
  // is shown: a child of a hidden window would be hidden with it), so that it stays in front of
  // it on every compositor. The answer goes back as "dialog_answer"; a dialog whose window
  // goes answers Cancel (no file).
  void show_dialog(const json& message) {
    const auto id = number_field<std::uint64_t>(message, "dialog");
    HostWindow* owner = find(number_field<std::uint64_t>(message, "window"));
    GtkWindow* parent = nullptr;
    if (owner != nullptr && gtk_widget_get_visible(owner->window)) {
      parent = GTK_WINDOW(owner->window);
    }
    const auto details = message.find("details");
    const json none = json::object();
    const json& fields = details != message.end() ? *details : none;
    if (text_field(message, "kind") == "file") {
      open_file_dialog(
          file_dialog_from_json(fields),
          [this, id](std::optional<std::filesystem::path> chosen) {
            // A file name is bytes, not always UTF-8: it travels in base64.
            json answer = {{"op", "dialog_answer"}, {"dialog", id}, {"path", nullptr}};
            if (chosen) {
              answer["path"] = text::encode_base64(chosen->native(), text::Base64Variant::Standard);
            }
            link_.send(answer);
          },
          parent);
      return;
    }
    open_message_dialog(
        message_dialog_from_json(fields),
        [this, id](MessageAnswer answer) {
          link_.send({{"op", "dialog_answer"},
                      {"dialog", id},
                      {"answer", std::string(message_answer_name(answer))}});
        },
        parent);
  }

  void open(std::uint64_t id, const WindowDefinition& definition) {
    auto window = std::make_unique<HostWindow>();
    window->host = this;
    window->id = id;
    window->label = definition.label;
    window->content = make_content_manager(*window);
    window->view = make_web_view(window->content, definition.label == "main");
    window->window = make_window(definition);
    if (definition.transparent) make_transparent(window->window, window->view);
    gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
    gtk_widget_show(GTK_WIDGET(window->view));
    redraw_view_on_expose(window->window, GTK_WIDGET(window->view));
    HostWindow* raw = window.get();
    g_signal_connect(raw->window, "delete-event", G_CALLBACK(&WindowHost::on_delete), raw);
    g_signal_connect(raw->window, "destroy", G_CALLBACK(&WindowHost::on_destroy), raw);
    for (const char* signal : {"map", "unmap", "configure-event", "window-state-event"}) {
      g_signal_connect_swapped(raw->window, signal, G_CALLBACK(&WindowHost::on_changed), raw);
    }
    g_signal_connect_swapped(raw->window, "notify::is-active", G_CALLBACK(&WindowHost::on_changed),
                             raw);
    g_signal_connect(raw->view, "decide-policy", G_CALLBACK(&WindowHost::on_decide_policy),
                     nullptr);
    if (definition.background_color) {
      const auto& rgba = *definition.background_color;
      const GdkRGBA colour{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
      webkit_web_view_set_background_color(raw->view, &colour);
    }
    const std::string address = std::string(kAppOrigin) + "/" + definition.url;
    webkit_web_view_load_uri(raw->view, address.c_str());
    windows_.push_back(std::move(window));
    if (definition.visible) {
      gtk_widget_show_all(raw->window);
      if (definition.focus) gtk_window_present(GTK_WINDOW(raw->window));
    }
  }

  void set_theme(const json& dark) {
    // GTK keeps the dark preference per process, not per window: every window follows it.
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    if (!desktop_prefers_dark_) {
      gboolean initial = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &initial, nullptr);
      desktop_prefers_dark_ = initial != FALSE;
    }
    const bool wanted = dark.is_boolean() ? dark.get<bool>() : *desktop_prefers_dark_;
    g_object_set(settings, "gtk-application-prefer-dark-theme", static_cast<gboolean>(wanted),
                 nullptr);
  }

  static void set_background(HostWindow& window, const json& rgba_json) {
    if (!rgba_json.is_array() || rgba_json.size() != 4) return;
    std::array<unsigned, 4> rgba{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!rgba_json[i].is_number_unsigned()) return;
      rgba[i] = std::min(rgba_json[i].get<unsigned>(), 255U);
    }
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.3f); }", rgba[0],
                  rgba[1], rgba[2], rgba[3] / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(window.window),
                                     GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(provider);
    const GdkRGBA colour{rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0, rgba[3] / 255.0};
    webkit_web_view_set_background_color(window.view, &colour);
  }

  // Tells korvalen-desktop how the window is now: shown, minimised, focused, its size and its
  // monitor. Changes come in bursts (a map brings a configure and a state change), so one
  // report goes once the burst is over.
  void schedule_report(HostWindow& window) {
    if (window.report_source != 0) return;
    window.report_source = g_idle_add(&WindowHost::on_report, &window);
  }

  static gboolean on_report(gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    window->report_source = 0;
    window->host->report(*window);
    return G_SOURCE_REMOVE;
  }

  void report(const HostWindow& window) {
    GtkWindow* gtk_window = GTK_WINDOW(window.window);
    gint width = 0;
    gint height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    const int scale = std::max(gtk_widget_get_scale_factor(window.window), 1);
    json state = {{"op", "state"},
                  {"window", window.id},
                  {"requests", window.requests},
                  {"visible", gtk_widget_get_visible(window.window) != FALSE},
                  {"active", gtk_window_is_active(gtk_window) != FALSE},
                  {"minimized", false},
                  {"width", width * scale},
                  {"height", height * scale},
                  {"scale", scale}};
    if (GdkWindow* native = gtk_widget_get_window(window.window)) {
      state["minimized"] = (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
      GdkMonitor* monitor =
          gdk_display_get_monitor_at_window(gtk_widget_get_display(window.window), native);
      if (monitor != nullptr) state["monitor"] = work_area(monitor);
    }
    link_.send(state);
  }

  WebKitUserContentManager* make_content_manager(HostWindow& window) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_user_script(content, page_bridge_script(app_version_));
    if (automation_) add_user_script(content, policy_violation_recorder_script());
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                           nullptr);
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&WindowHost::on_script_message),
                     &window);
    return content;
  }

  static void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The web context of the windows, made with the first window; its network process lives as
  // long as the context, so the context goes with the last window.
  WebKitWebContext* web_context() {
    if (context_ != nullptr) return context_;
    context_ = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    const std::string scheme(kAppScheme);
    // Secure, so the page is a secure context; CORS-enabled, so its module script loads.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(),
                                           &WindowHost::on_scheme_request, this, nullptr);
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&WindowHost::on_automation),
                       this);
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
    webkit_settings_set_enable_developer_extras(settings, automation_);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                     content, "settings", settings, "is-controlled-by-automation",
                     static_cast<gboolean>(automation_ && main), nullptr));
    g_object_unref(settings);
    g_object_unref(content);  // the view holds it now
    return view;
  }

  HostWindow* find(std::uint64_t id) const {
    for (const auto& window : windows_) {
      if (window->id == id) return window.get();
    }
    return nullptr;
  }

  void handle_call(HostWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    const bool valid = jsc_value_is_object(message);
    const std::string command = valid ? string_property(message, "command") : std::string();
    if (command.empty()) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "\"the bridge expects {command, args}\"");
      return;
    }
    const char* page = webkit_web_view_get_uri(window.view);
    const bool local = page != nullptr && is_app_uri(page);
    const std::uint64_t id = ++last_call_;
    webkit_script_message_reply_ref(reply);
    pending_[id] = PendingCall{reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                               command, g_get_monotonic_time()};
    link_.send({{"op", "call"},
                {"id", id},
                {"window", window.id},
                {"command", command},
                {"args", string_property(message, "args")},
                {"origin", local ? "local" : "remote"}});
  }

  void serve(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    auto taken = asset_pool_.submit([queue = queue_, request,
                                     uri = std::string(webkit_uri_scheme_request_get_uri(request)),
                                     policy = production_policy_] {
      auto response = serve_asset(embedded_asset_table(), kAppOrigin, uri, policy);
      queue->post([request, response = std::move(response)]() mutable {
        finish_request(request, std::move(response));
        g_object_unref(request);
      });
    });
    if (taken) return;
    // No thread to decompress on: the page gets a failed load, and the windows go on.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, taken.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<WindowHost*>(self)->serve(request);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    window->host->handle_call(*window, message, reply);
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

  // korvalen-desktop decides what a close does (hide, release, nothing): the window stays until
  // it says so.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    window->host->link_.send({{"op", "close"}, {"window", window->id}});
    return TRUE;
  }

  static void on_changed(gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    if (gtk_window_is_active(GTK_WINDOW(window->window))) window->minimised = false;
    window->host->schedule_report(*window);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<HostWindow*>(data);
    WindowHost* host = window->host;
    g_signal_handlers_disconnect_by_data(window->content, window);
    if (window->report_source != 0) g_source_remove(window->report_source);
    if (window->activation_grace != 0) g_source_remove(window->activation_grace);
    if (!host->stopping_) host->link_.send({{"op", "destroyed"}, {"window", window->id}});
    std::erase_if(host->windows_, [&](const auto& owned) { return owned.get() == window; });
    if (host->windows_.empty()) host->release_web_context();
  }

  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Korvalen");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&WindowHost::on_automation_view),
                     self);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self) {
    for (const auto& window : static_cast<WindowHost*>(self)->windows_) {
      if (window->label == "main") return window->view;
    }
    return nullptr;
  }

  WindowLink link_;
  const Raising raising_;
  GMainLoop* loop_ = nullptr;
  std::string app_version_;
  std::string production_policy_;
  bool automation_ = false;
  bool stopping_ = false;
  pid_t program_ = 0;  // korvalen-desktop, this process's parent
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<HostWindow>> windows_;
  std::map<std::uint64_t, PendingCall> pending_;
  std::uint64_t last_call_ = 0;
  std::optional<bool> desktop_prefers_dark_;  // before the first change
  std::shared_ptr<MainThreadQueue> queue_ = MainThreadQueue::create();
  // Decompression stays off the main thread; declared last, so it is joined first.
  BlockingPool asset_pool_;
};

}  // namespace

int run_window_process(int fd) {
  // The Wayland app_id (and the X11 class): the desktop entry's ID, which compositors match to
  // find the window's icon and name.
  g_set_prgname(kDesktopAppId);
  g_set_application_name("Korvalen");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("korvalen-window: cannot open the display\n", stderr);
    return 1;
  }
  set_default_window_icon();
  int code = 0;
  {
    WindowHost host(fd);
    const DisplayConnectionWatch watch([&host] { host.display_lost(); });
    code = host.run();
  }
  // The web engine's processes are this process's children. With the windows and the web
  // context gone they end by themselves, but in their own time: a web process whose link to this
  // process has closed may run on for seconds. None may outlive this process, whose end tells
  // korvalen-desktop that the windows have gone.
  platform::end_children(kWebProcessGrace, kWebProcessKillWait);
  return code;
}

}  // namespace korvalen::desktop
