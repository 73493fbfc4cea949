/*
 * Turns calls on the channel into jobs that run later with the WindowShell, and offers app-wide
 * helpers that find the channel in the app's state. Without a channel, events are dropped.
 */
#include "shell/window_shell.h"

#include <cstdlib>

namespace korvalen::desktop {

// The result is that of posting; whether deliver_event() succeeded is not reported back.
bool ShellChannel::emit(std::string label, std::string event, std::string payload_json) {
  return post([shell = shell_, label = std::move(label), event = std::move(event),
               payload = std::move(payload_json)] { shell->deliver_event(label, event, payload); });
}

void ShellChannel::request_exit(std::optional<int> code) {
  post([shell = shell_, code] { shell->handle_exit_request(code); });
}

bool ShellChannel::post_window_job(std::function<void(WindowShell&)> job) {
  return post([shell = shell_, job = std::move(job)] { job(*shell); });
}

void emit_to_all_windows(App& app, std::string event, std::string payload) {
  const auto channel = app.state<ShellChannel>();
  if (!channel) return;
  // Each label gets its own copy of the event, and one failed post does not stop the next.
  for (const char* label : {"main", "notifications"}) (void)channel->emit(label, event, payload);
}

void request_app_exit(App& app, int code) {
  if (const auto channel = app.state<ShellChannel>()) {
    channel->request_exit(code);
    return;
  }
  // No event loop to take the request: the process ends here.
  std::exit(code);
}

}  // namespace korvalen::desktop
