/*
 * Answers a command's questions about its window by posting a job to the main thread and blocking
 * until it has run. The three readers share one cached snapshot from metrics(), while resizing
 * sends a job of its own. Calling from the main thread would deadlock, since the job could not
 * run.
 */
#include "shell/shell_command_window.h"

#include <future>

namespace korvalen::desktop {
namespace {

// Runs `query` on the main thread and waits for its answer; none when the job was refused or
// dropped unrun (the promise then breaks).
template <typename T>
std::optional<T> ask(ShellChannel& channel, std::function<std::optional<T>(WindowShell&)> query) {
  // Shared because std::function needs a copyable closure and a promise is move-only.
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto answer = promise->get_future();
  const bool queued =
      channel.post_window_job([promise, query = std::move(query)](WindowShell& shell) {
        promise->set_value(query(shell));
      });
  // Leaves the job as the sole owner, so dropping it breaks the promise; otherwise get() would
  // wait forever.
  promise.reset();
  if (!queued) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace

const std::optional<WindowMetrics>& ShellCommandWindow::metrics() {
  if (!metrics_) {
    // The outer optional records that the query was made, so an unknown answer is kept too and not
    // asked again.
    metrics_ = ask<WindowMetrics>(
        *channel_, [label = label_](WindowShell& shell) { return shell.window_metrics(label); });
  }
  return *metrics_;
}

std::optional<CommandWindow::Size> ShellCommandWindow::inner_size() {
  const auto& known = metrics();
  if (!known) return std::nullopt;
  return Size{known->inner_width, known->inner_height};
}

std::optional<double> ShellCommandWindow::scale_factor() {
  const auto& known = metrics();
  return known ? known->scale_factor : std::nullopt;
}

std::optional<CommandWindow::Monitor> ShellCommandWindow::current_monitor() {
  const auto& known = metrics();
  if (!known || !known->monitor) return std::nullopt;
  return Monitor{static_cast<double>(known->monitor->height), known->monitor->scale_factor};
}

bool ShellCommandWindow::set_inner_size_logical(Size size) {
  const auto done = ask<bool>(*channel_, [label = label_, size](WindowShell& shell) {
    return std::optional<bool>(shell.set_inner_size_logical(label, size.width, size.height));
  });
  // False covers both a refused resize and a job that never ran.
  return done.value_or(false);
}

}  // namespace korvalen::desktop
