// The shell's dialogs on a real GTK display (Xvfb): a thread asks, the dialog shows on the main
// thread, and the answer comes back through the future; a dialog still open when the program
// ends answers Cancel.

#include "shell/dialogs.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <cstring>
#include <thread>

#include "../support/gtk_child.h"
#include "shell/gtk_shell.h"

namespace korvalen::desktop {
namespace {

// The open dialog titled `title`, or null.
GtkDialog* find_dialog(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* shown = gtk_window_get_title(window);
    if (GTK_IS_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) && shown != nullptr &&
        std::strcmp(shown, title) == 0) {
      found = GTK_DIALOG(window);
    }
  }
  g_list_free(windows);
  return found;
}

struct Scenario {
  WindowShell* shell = nullptr;
  MessageAnswer confirmed = MessageAnswer::Cancel;
  std::optional<std::filesystem::path> chosen = std::filesystem::path("unset");
  MessageAnswer left_open = MessageAnswer::Ok;
};

// Main thread, every few milliseconds: plays the user.
gboolean play_user(gpointer data) {
  auto* scenario = static_cast<Scenario*>(data);
  if (GtkDialog* confirm = find_dialog("Confirm")) gtk_dialog_response(confirm, GTK_RESPONSE_OK);
  if (GtkDialog* file = find_dialog("Pick")) gtk_dialog_response(file, GTK_RESPONSE_CANCEL);
  if (find_dialog("Left open") != nullptr) scenario->shell->handle_exit_request(0);
  return G_SOURCE_CONTINUE;
}

// 0 when every answer arrived as the user gave it.
int run_scenario() {
  ShellOptions options;
  options.window_program = KORVALEN_WINDOW_EXECUTABLE;
  auto created = create_gtk_shell(std::move(options), {});
  if (!created) return 10;
  Scenario scenario;
  scenario.shell = created->get();
  auto channel = (*created)->channel();
  std::thread asker([&] {
    MessageDialog confirm{"Confirm", "Go on?", MessageIcon::Warning, MessageButtons::OkCancel,
                          true};
    scenario.confirmed = ask_message(*channel, confirm).get();
    FileDialog pick{"Pick", FileDialogMode::Save, "export.json", {{"JSON", {"*.json"}}}};
    scenario.chosen = choose_file(*channel, pick).get();
    scenario.left_open = ask_message(*channel, {"Left open", "…"}).get();
  });
  g_timeout_add(20, &play_user, &scenario);
  (*created)->run();
  asker.join();
  // After the loop has ended a dialog can no longer be posted: the answer is Cancel at once.
  const MessageAnswer late = ask_message(*channel, {"Late", "…"}).get();
  const bool as_given = scenario.confirmed == MessageAnswer::Ok && !scenario.chosen &&
                        scenario.left_open == MessageAnswer::Cancel &&
                        late == MessageAnswer::Cancel;
  return as_given ? 0 : 1;
}

TEST(DialogsTest, AnswersReachTheAskingThreadAndAnEndingProgramCancels) {
  KV_EXPECT_IN_GTK_CHILD(&run_scenario);
}

}  // namespace
}  // namespace korvalen::desktop
