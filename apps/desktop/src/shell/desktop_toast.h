#pragma once

// System toasts through the desktop's notification server (org.freedesktop.Notifications on the
// session bus). A toast that the server refuses, that finds no bus, or whose answer does not come
// within the time-out counts as a toast not shown, so the caller can fall back to a window of its
// own.
//
// Threads: one thread owns a DesktopToast (the main thread in the program) and must run its
// thread-default main context. Nothing here waits on that thread: the bus address is looked up
// and the connection made on a GIO worker thread, the call is asynchronous, and the answer comes
// back as a job of the owner's main context. A bus or server that hangs costs a time-out, never
// a frozen window.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvalen::desktop {

struct ToastRequest {
  std::string title;
  std::string body;
  // A sound from the desktop's sound theme, or none for a silent toast.
  std::optional<std::string> sound;
};

inline constexpr std::string_view kToastAppName = "Korvalen";
// Connecting to the bus (when not yet connected) and the server's answer together.
inline constexpr std::chrono::milliseconds kToastAnswerTimeout{2000};

class DesktopToast {
 public:
  // True once the server took the toast.
  using Answer = std::function<void(bool shown)>;

  // The session bus, or the bus at `bus_address` (a D-Bus address text).
  explicit DesktopToast(std::optional<std::string> bus_address = std::nullopt,
                        std::chrono::milliseconds answer_timeout = kToastAnswerTimeout);
  // Answers still outstanding are dropped: none runs after this.
  ~DesktopToast();
  DesktopToast(const DesktopToast&) = delete;
  DesktopToast& operator=(const DesktopToast&) = delete;

  // Returns at once; `answer` runs exactly once, later, from the owner's main context.
  void show(const ToastRequest& toast, Answer answer);

  struct Bus;  // the connection and the toasts waiting for it; owner thread only

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace korvalen::desktop
