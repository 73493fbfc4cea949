#pragma once

// The calling window of a UI command, as the command sees it. Commands run off the main thread,
// so every query and change is a job on the main thread that the command waits for; the caller
// holds no lock while it waits, and a job dropped because the event loop has ended answers
// "unknown" instead of leaving the command waiting.

#include <memory>
#include <optional>
#include <string>

#include "app/command_dispatcher.h"
#include "shell/window_shell.h"

namespace korvalen::desktop {

class ShellCommandWindow final : public CommandWindow {
 public:
  ShellCommandWindow(std::shared_ptr<ShellChannel> channel, std::string label)
      : channel_(std::move(channel)), label_(std::move(label)) {}

  std::optional<Size> inner_size() override;
  std::optional<double> scale_factor() override;
  std::optional<Monitor> current_monitor() override;
  bool set_inner_size_logical(Size size) override;

 private:
  // One query per command call: the three readers share it.
  const std::optional<WindowMetrics>& metrics();

  std::shared_ptr<ShellChannel> channel_;
  std::string label_;
  std::optional<std::optional<WindowMetrics>> metrics_;
};

}  // namespace korvalen::desktop
