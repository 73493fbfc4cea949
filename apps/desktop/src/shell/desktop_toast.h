#pragma once

// System toasts through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). A call that fails or gets no answer in time counts as a toast not shown, so the
// caller can fall back to a window of its own.
//
// Main thread: the call waits for the server's answer for a bounded time.

#include <chrono>
#include <optional>
#include <string>

// GIO stays out of the header; the connection is an opaque handle here.
typedef struct _GDBusConnection GDBusConnection;

namespace korvalen::desktop {

struct ToastRequest {
  std::string title;
  std::string body;
  // A sound from the desktop's sound theme, or none for a silent toast.
  std::optional<std::string> sound;
};

inline constexpr std::string_view kToastAppName = "Korvalen";

class DesktopToast {
 public:
  // The session bus, or the bus at `bus_address` (a D-Bus address text).
  explicit DesktopToast(std::optional<std::string> bus_address = std::nullopt,
                        std::chrono::milliseconds reply_timeout = std::chrono::seconds(1));
  ~DesktopToast();
  DesktopToast(const DesktopToast&) = delete;
  DesktopToast& operator=(const DesktopToast&) = delete;

  // True once the server took the toast.
  bool show(const ToastRequest& toast);

 private:
  // The open bus connection; connects again after the bus went away.
  GDBusConnection* connection();

  std::optional<std::string> bus_address_;
  std::chrono::milliseconds reply_timeout_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace korvalen::desktop
