// The calling window of a command: notification_resize runs on the dispatcher thread and reads
// and resizes its window through jobs on the main thread (the thread that runs the default
// main context here).

#include "shell/shell_command_window.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "../support/recording_shell.h"
#include "notifications/notification_commands.h"

namespace korvalen::desktop {
namespace {

class ShellCommandWindowTest : public ::testing::Test {
 protected:
  ShellCommandWindowTest() {
    shell_.metrics[std::string(kNotificationsWindow)] =
        WindowMetrics{944, 960, 2.0, MonitorArea{0, 0, 3840, 2160, 2.0}};
    register_notification_commands(dispatcher_);
  }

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
  testing::RecordingShell shell_;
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
