#pragma once

// A window shell without windows that records the events delivered to it, the theme and
// background each window was given and the last size it was asked for; window metrics are what
// the test sets. Its channel posts to a real main-thread queue: call
// drain_main_context() on the test's thread to run the posted jobs.

#include <glib.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/window_shell.h"

namespace korvalen::desktop::testing {

struct DeliveredEvent {
  std::string label;
  std::string event;
  std::string payload;
};

class RecordingShell final : public WindowShell {
 public:
  RecordingShell() : channel_(std::make_shared<ShellChannel>(queue, *this)) {}
  // Jobs still queued would otherwise reach this shell after it has gone.
  ~RecordingShell() override { queue->close(); }

  std::shared_ptr<MainThreadQueue> queue = MainThreadQueue::create();
  std::vector<DeliveredEvent> events;
  std::map<std::string, std::optional<bool>> themes;  // label -> dark, light, or follow
  std::map<std::string, std::array<std::uint8_t, 4>> backgrounds;
  bool dark_system_theme = false;
  std::map<std::string, WindowMetrics> metrics;  // label -> what window_metrics answers
  std::optional<std::pair<double, double>> resized;
  std::thread::id resized_on;
  std::optional<std::filesystem::path> chosen_file;
  std::vector<FileDialog> file_dialogs;
  std::vector<std::optional<int>> exit_requests;  // in arrival order
  std::vector<std::string> hidden, minimized, destroyed, presented;  // labels, in call order

  // The recorded events named `name`, delivered to `label`.
  std::vector<std::string> payloads(std::string_view label, std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (event.label == label && event.event == name) out.push_back(event.payload);
    }
    return out;
  }

  const std::shared_ptr<ShellChannel>& channel() const override { return channel_; }
  Result<void, std::string> open_window(const WindowDefinition&) override { return {}; }
  bool has_window(std::string_view label) const override {
    return label == "main" || label == "notifications";
  }
  bool deliver_event(std::string_view label, std::string_view event,
                     std::string_view payload) override {
    events.push_back({std::string(label), std::string(event), std::string(payload)});
    return true;
  }
  std::optional<bool> is_visible(std::string_view) const override { return true; }
  std::optional<bool> is_minimized(std::string_view) const override { return false; }
  std::optional<bool> is_active(std::string_view) const override { return true; }
  std::optional<WindowMetrics> window_metrics(std::string_view label) const override {
    const auto found = metrics.find(std::string(label));
    if (found == metrics.end()) return std::nullopt;
    return found->second;
  }
  bool show_without_activation(std::string_view) override { return true; }
  bool hide_window(std::string_view label) override {
    hidden.emplace_back(label);
    return true;
  }
  bool minimize_window(std::string_view label) override {
    minimized.emplace_back(label);
    return true;
  }
  bool destroy_window(std::string_view label) override {
    destroyed.emplace_back(label);
    return true;
  }
  bool set_inner_size_logical(std::string_view, double width, double height) override {
    resized = {width, height};
    resized_on = std::this_thread::get_id();
    return true;
  }
  bool place_window(std::string_view, int, int, int, int) override { return true; }
  std::optional<MonitorArea> monitor_under_pointer() const override { return std::nullopt; }
  void handle_exit_request(std::optional<int> code) override { exit_requests.push_back(code); }
  int run() override { return 0; }
  Result<void, std::string> present_window(std::string_view label) override {
    presented.emplace_back(label);
    return {};
  }
  void set_window_theme(std::string_view label, std::optional<bool> dark) override {
    themes[std::string(label)] = dark;
  }
  std::optional<bool> window_theme_is_dark(std::string_view label) const override {
    const auto found = themes.find(std::string(label));
    if (found != themes.end() && found->second) return *found->second;
    return dark_system_theme;
  }
  bool set_window_background(std::string_view label,
                             const std::array<std::uint8_t, 4>& rgba) override {
    backgrounds[std::string(label)] = rgba;
    return true;
  }
  void show_message_dialog(const MessageDialog&, MessageCallback done) override {
    done(MessageAnswer::Cancel);
  }
  // Answers with chosen_file (none: the user closed the dialog) and keeps what was asked.
  void show_file_dialog(const FileDialog& dialog, FileCallback done) override {
    file_dialogs.push_back(dialog);
    done(chosen_file);
  }

 private:
  std::shared_ptr<ShellChannel> channel_;
};

// Runs every job already posted to the default main context.
inline void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace korvalen::desktop::testing
