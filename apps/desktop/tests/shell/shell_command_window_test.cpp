// The calling window of a command: notification_resize runs on the dispatcher thread and reads
// and resizes its window through jobs on the main thread (the thread that runs the default
// main context here).

#include "shell/shell_command_window.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "notifications/notification_commands.h"

namespace korvalen::desktop {
namespace {

// A window shell that knows one window, "notifications", of fixed metrics, and records the
// sizes it is given and the thread that gave them.
class OneWindowShell final : public WindowShell {
 public:
  OneWindowShell() : channel_(std::make_shared<ShellChannel>(queue, *this)) {}

  std::shared_ptr<MainThreadQueue> queue = MainThreadQueue::create();
  std::optional<std::pair<double, double>> resized;
  std::thread::id resized_on;

  const std::shared_ptr<ShellChannel>& channel() const override { return channel_; }
  Result<void, std::string> open_window(const WindowDefinition&) override { return {}; }
  bool has_window(std::string_view label) const override { return label == kNotificationsWindow; }
  bool deliver_event(std::string_view, std::string_view, std::string_view) override {
    return false;
  }
  std::optional<bool> is_visible(std::string_view) const override { return true; }
  std::optional<bool> is_minimized(std::string_view) const override { return false; }
  std::optional<bool> is_active(std::string_view) const override { return true; }
  std::optional<WindowMetrics> window_metrics(std::string_view label) const override {
    if (label != kNotificationsWindow) return std::nullopt;
    return WindowMetrics{944, 960, 2.0, MonitorArea{0, 0, 3840, 2160, 2.0}};
  }
  bool show_without_activation(std::string_view) override { return true; }
  bool hide_window(std::string_view) override { return true; }
  bool set_inner_size_logical(std::string_view, double width, double height) override {
    resized = {width, height};
    resized_on = std::this_thread::get_id();
    return true;
  }
  bool place_window(std::string_view, int, int, int, int) override { return true; }
  std::optional<MonitorArea> monitor_under_pointer() const override { return std::nullopt; }
  void handle_exit_request(std::optional<int>) override {}
  int run() override { return 0; }
  Result<void, std::string> present_window(std::string_view) override { return {}; }
  void set_window_theme(std::string_view, std::optional<bool>) override {}
  std::optional<bool> window_theme_is_dark(std::string_view) const override { return false; }
  bool set_window_background(std::string_view, const std::array<std::uint8_t, 4>&) override {
    return true;
  }
  void show_message_dialog(const MessageDialog&, MessageCallback done) override {
    done(MessageAnswer::Cancel);
  }
  void show_file_dialog(const FileDialog&, FileCallback done) override { done(std::nullopt); }

 private:
  std::shared_ptr<ShellChannel> channel_;
};

class ShellCommandWindowTest : public ::testing::Test {
 protected:
  ShellCommandWindowTest() { register_notification_commands(dispatcher_); }

  // Submits notification_resize from the notification window and runs the main context until
  // the answer is there; the deadline only guards against a hang.
  std::optional<CommandReply> resize(std::string arguments) {
    struct Answer {
      std::mutex mutex;
      std::optional<CommandReply> reply;
    };
    auto answer = std::make_shared<Answer>();
    dispatcher_.submit(CommandCall{
        "notification_resize", std::string(kNotificationsWindow),
        std::make_shared<ShellCommandWindow>(shell_.channel(), std::string(kNotificationsWindow)),
        std::move(arguments), [answer](CommandReply reply) {
          std::lock_guard lock(answer->mutex);
          answer->reply = std::move(reply);
        }});
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (;;) {
      {
        std::lock_guard lock(answer->mutex);
        if (answer->reply || g_get_monotonic_time() >= deadline) return answer->reply;
      }
      g_main_context_iteration(nullptr, FALSE);
    }
  }

  App app_;
  OneWindowShell shell_;
  CommandDispatcher dispatcher_{app_};
};

TEST_F(ShellCommandWindowTest, TheCommandResizesItsOwnWindowOnTheMainThread) {
  const auto answer = resize(R"({"height": 5000})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "null");
  // 2160 physical pixels at scale 2 bound the height at 1080 - 32; the width stays.
  ASSERT_TRUE(shell_.resized);
  EXPECT_DOUBLE_EQ(shell_.resized->first, 472);
  EXPECT_DOUBLE_EQ(shell_.resized->second, 1048);
  EXPECT_EQ(shell_.resized_on, std::this_thread::get_id());
}

TEST_F(ShellCommandWindowTest, AfterTheEventLoopHasEndedTheCommandAnswersWithoutResizing) {
  shell_.queue->close();
  const auto answer = resize(R"({"height": 300})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_FALSE(shell_.resized);
}

}  // namespace
}  // namespace korvalen::desktop
