/*
 * Shows notifications through the session bus and reports for each whether the server accepted it.
 * A toast becomes an Attempt that either goes out at once over the open connection or waits while
 * a GIO worker thread makes one. A timer runs beside each attempt, and whichever of timer, failed
 * connection or server reply comes first supplies the answer. Timers and results arrive through
 * the main context that was the thread's default when they were set up, so that context must be
 * running. GLib callbacks hold the Bus weakly and may outlive it.
 */
#include "shell/desktop_toast.h"

#include <gio/gio.h>

#include <algorithm>
#include <vector>

namespace korvalen::desktop {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

// One toast from show() to its answer.
struct Attempt {
  ToastRequest toast;
  DesktopToast::Answer answer;
  gint64 deadline_us = 0;  // monotonic
  // Weak, so that pending timers and calls do not keep the Bus alive; once it has expired,
  // finish() drops the answer.
  std::weak_ptr<DesktopToast::Bus> owner;

  // The first outcome counts; a DesktopToast that has gone takes no answers.
  void finish(bool shown) {
    // Emptied before the call, so a second outcome, or one arriving from inside the callback,
    // finds nothing to call. The explicit nullptr is needed because a moved-from function object
    // need not be empty.
    DesktopToast::Answer once = std::move(answer);
    answer = nullptr;
    if (once && !owner.expired()) once(shown);
  }
};

using AttemptRef = std::shared_ptr<Attempt>;

// Heap-held references handed to GLib callbacks as their data.
template <typename T>
gpointer hold(T value) {
  return new T(std::move(value));
}
// Takes the value back and frees its holder, so it must run exactly once per hold() and with the
// same T.
template <typename T>
T release(gpointer data) {
  auto* held = static_cast<T*>(data);
  T value = std::move(*held);
  delete held;
  return value;
}

// Returns a floating variant that the D-Bus call takes over. g_variant_new copies the strings and
// consumes both builders, so the locals may go out of scope on return.
GVariant* notify_arguments(const ToastRequest& toast) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (toast.sound) {
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(toast.sound->c_str()));
  }
  const std::string app_name(kToastAppName);
  // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout);
  // -1 leaves the display time to the server.
  return g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", toast.title.c_str(),
                       toast.body.c_str(), &actions, &hints, -1);
}

// GIO worker thread. Looking up the session bus may read files or start a helper, and
// authenticating waits for the bus: neither may happen on the owner's thread.
void connect_in_thread(GTask* task, gpointer, gpointer data, GCancellable* cancellable) {
  // The task's own copy of the address; when it is empty, the session bus is looked up instead.
  const auto* address = static_cast<const std::optional<std::string>*>(data);
  GError* error = nullptr;
  gchar* resolved = *address
                        ? g_strdup((*address)->c_str())
                        : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  // The task takes ownership of `error`, here and below.
  if (resolved == nullptr) return g_task_return_error(task, error);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      resolved,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, &error);
  g_free(resolved);
  if (connection == nullptr) return g_task_return_error(task, error);
  // The unref function lets the task drop the connection itself if nobody collects the result.
  g_task_return_pointer(task, connection, g_object_unref);
}

}  // namespace

// Either `connection` is set, or `connecting` is set with toasts in `waiting`, or the Bus is idle.
// It has to be owned by a shared_ptr, since the callbacks get their references through
// weak_from_this.
struct DesktopToast::Bus : std::enable_shared_from_this<Bus> {
  std::optional<std::string> address;
  std::chrono::milliseconds timeout;
  GDBusConnection* connection = nullptr;
  // The connection being made, cancelled when every toast that waited for it has timed out.
  GCancellable* connecting = nullptr;
  std::vector<AttemptRef> waiting;  // for `connecting`

  // Cancelling lets the worker stop early. Its callback still runs later, finds the Bus gone and
  // releases whatever was made.
  ~Bus() {
    if (connecting != nullptr) {
      g_cancellable_cancel(connecting);
      g_object_unref(connecting);
    }
    if (connection != nullptr) g_object_unref(connection);
  }

  // The deadline is armed first, so time spent connecting counts against it. A connection the bus
  // has closed is dropped and replaced, and toasts shown meanwhile join the one attempt to
  // connect.
  void show(AttemptRef attempt) {
    arm_deadline(attempt);
    if (connection != nullptr && g_dbus_connection_is_closed(connection)) {
      g_object_unref(connection);
      connection = nullptr;
    }
    if (connection != nullptr) return send(std::move(attempt));
    waiting.push_back(std::move(attempt));
    if (connecting == nullptr) connect();
  }

  // The timer is not removed when an answer arrives: it keeps the attempt until it fires, and its
  // finish(false) then has no effect.
  void arm_deadline(const AttemptRef& attempt) {
    GSource* source = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          // Only borrowed here; the destroy function below frees the pair when the source is
          // removed.
          const auto& [bus, late] = *static_cast<std::pair<std::weak_ptr<Bus>, AttemptRef>*>(data);
          // Giving up comes before the answer, because the callback may show another toast, which
          // should start a new connection and not join the abandoned one.
          if (const auto owner = bus.lock()) owner->give_up(late);
          late->finish(false);
          return G_SOURCE_REMOVE;
        },
        hold(std::pair<std::weak_ptr<Bus>, AttemptRef>(weak_from_this(), attempt)),
        [](gpointer data) { release<std::pair<std::weak_ptr<Bus>, AttemptRef>>(data); });
    // Null stands for the global default context. The context keeps its own reference, so ours can
    // go.
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  // A toast that waited in vain. When nothing waits any more for a connection that does not
  // come, it is abandoned, so that the next toast tries afresh instead of joining it.
  void give_up(const AttemptRef& attempt) {
    // Does nothing for a toast already sent. Other toasts still waiting keep the connection
    // attempt alive.
    std::erase(waiting, attempt);
    if (!waiting.empty() || connecting == nullptr) return;
    g_cancellable_cancel(connecting);
    g_object_unref(connecting);
    connecting = nullptr;
  }

  // The callback gets its own reference to the cancellable, which serves as the identity of this
  // attempt to connect.
  void connect() {
    connecting = g_cancellable_new();
    GTask* task = g_task_new(
        nullptr, connecting,
        [](GObject*, GAsyncResult* result, gpointer data) {
          const auto [bus, cancellable] =
              release<std::pair<std::weak_ptr<Bus>, GCancellable*>>(data);
          GError* error = nullptr;
          auto* made =
              static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), &error));
          if (error != nullptr) g_error_free(error);
          const auto owner = bus.lock();
          // After give_up, `connecting` is null or belongs to a newer attempt, so a late result is
          // not taken for the current one. The reference held here keeps the address from being
          // reused, which makes comparing pointers reliable.
          if (owner && owner->connecting == cancellable) {
            owner->connected(made);
          } else if (made != nullptr) {
            g_object_unref(made);  // abandoned, or its DesktopToast has gone
          }
          g_object_unref(cancellable);
        },
        hold(std::pair<std::weak_ptr<Bus>, GCancellable*>(
            weak_from_this(), G_CANCELLABLE(g_object_ref(connecting)))));
    // The worker reads a copy, since the Bus may be destroyed while it is still running.
    g_task_set_task_data(task, hold(address),
                         [](gpointer data) { release<std::optional<std::string>>(data); });
    g_task_run_in_thread(task, &connect_in_thread);
    g_object_unref(task);
  }

  // Takes over the reference to `made`; null means that connecting failed.
  void connected(GDBusConnection* made) {
    g_object_unref(connecting);
    connecting = nullptr;
    // The list is emptied first, because an answer may call show() again and add to `waiting`
    // while this loop runs.
    std::vector<AttemptRef> ready;
    ready.swap(waiting);
    if (made == nullptr) {
      for (const AttemptRef& attempt : ready) attempt->finish(false);
      return;
    }
    // A bus that goes away must not take the program with it.
    g_dbus_connection_set_exit_on_close(made, FALSE);
    connection = made;
    for (AttemptRef& attempt : ready) send(std::move(attempt));
  }

  void send(AttemptRef attempt) {
    // The call gets only what is left of the deadline: with a timeout of 5000 ms and 200 ms spent
    // connecting, about 4800. The floor of 1 matters because GIO reads -1 as its default timeout.
    const gint64 left_ms = (attempt->deadline_us - g_get_monotonic_time()) / 1000;
    const gint call_timeout = static_cast<gint>(std::max<gint64>(left_ms, 1));
    GVariant* arguments = notify_arguments(attempt->toast);
    g_dbus_connection_call(
        connection, kServerName, kServerPath, kServerName, "Notify", arguments,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const AttemptRef answered = release<AttemptRef>(data);
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) g_error_free(error);
          if (reply != nullptr) g_variant_unref(reply);
          // Any reply of the expected type counts as shown; the notification id in it is not used.
          // If the timer came first, this has no effect.
          answered->finish(reply != nullptr);
        },
        hold(std::move(attempt)));
  }
};

DesktopToast::DesktopToast(std::optional<std::string> bus_address,
                           std::chrono::milliseconds answer_timeout)
    : bus_(std::make_shared<Bus>()) {
  bus_->address = std::move(bus_address);
  // At least 1 ms, so a zero or negative timeout cannot turn into a huge unsigned interval for the
  // timer.
  bus_->timeout = std::max(answer_timeout, std::chrono::milliseconds(1));
}

// Once the Bus is gone, attempts still pending end without calling their answer.
DesktopToast::~DesktopToast() = default;

void DesktopToast::show(const ToastRequest& toast, Answer answer) {
  auto attempt = std::make_shared<Attempt>();
  attempt->toast = toast;
  attempt->answer = std::move(answer);
  // Fixed on the monotonic clock, in microseconds, so changes to the system time do not shift it.
  attempt->deadline_us =
      g_get_monotonic_time() +
      std::chrono::duration_cast<std::chrono::microseconds>(bus_->timeout).count();
  attempt->owner = bus_;
  bus_->show(std::move(attempt));
}

}  // namespace korvalen::desktop
