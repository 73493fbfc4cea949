#include "shell/dialogs.h"

#include <memory>
#include <mutex>

#include "shell/window_shell.h"

namespace korvalen::desktop {
namespace {

// One pending answer. Whoever drops the last reference without answering (a job the closing
// queue dropped, a dialog the shell tore down) answers `refused`, so no caller waits forever.
template <typename Answer>
class PendingAnswer {
 public:
  explicit PendingAnswer(Answer refused) : refused_(std::move(refused)) {}
  ~PendingAnswer() { answer(std::move(refused_)); }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  std::future<Answer> future() { return promise_.get_future(); }
  void answer(Answer value) {
    std::call_once(answered_, [&] { promise_.set_value(std::move(value)); });
  }

 private:
  Answer refused_;
  std::promise<Answer> promise_;
  std::once_flag answered_;
};

// Posts `show` to the main thread with a callback that fulfils the future.
template <typename Answer, typename Show>
std::future<Answer> ask_on_main_thread(ShellChannel& channel, Answer refused, Show show) {
  auto pending = std::make_shared<PendingAnswer<Answer>>(std::move(refused));
  auto answer = pending->future();
  channel.post_window_job(
      [show = std::move(show), pending = std::move(pending)](WindowShell& shell) mutable {
        show(shell, [pending](Answer value) { pending->answer(std::move(value)); });
      });
  return answer;
}

}  // namespace

std::future<MessageAnswer> ask_message(ShellChannel& channel, MessageDialog dialog) {
  return ask_on_main_thread<MessageAnswer>(
      channel, MessageAnswer::Cancel,
      [dialog = std::move(dialog)](WindowShell& shell, MessageCallback done) {
        shell.show_message_dialog(dialog, std::move(done));
      });
}

std::future<std::optional<std::filesystem::path>> choose_file(ShellChannel& channel,
                                                              FileDialog dialog) {
  return ask_on_main_thread<std::optional<std::filesystem::path>>(
      channel, std::nullopt, [dialog = std::move(dialog)](WindowShell& shell, FileCallback done) {
        shell.show_file_dialog(dialog, std::move(done));
      });
}

}  // namespace korvalen::desktop
