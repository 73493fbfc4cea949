/*
 * Builds GTK message and file choosers that run without blocking: each open function creates the
 * widget, ties a heap-allocated state holding the callback to its "response" signal, shows it and
 * returns. The response handler turns GTK's response code into an answer, passes it to the state,
 * then destroys the widget. Destroying the widget also frees the state, which gives the refusal if
 * no answer went out before. The callback therefore runs once per dialog, on the thread that runs
 * GTK's loop.
 */
#include "shell/gtk_dialogs.h"

#include <utility>

namespace korvalen::desktop {
namespace {

// Lives as long as the dialog widget; answers `refused` if the widget goes unanswered.
template <typename Answer>
struct DialogState {
  std::function<void(Answer)> done;
  Answer refused;
  // Belongs to this one object: a copy would carry its own flag and answer a second time when
  // destroyed.
  bool answered = false;

  void answer(Answer value) {
    // The flag is set before `done` runs, so a callback that leads back here cannot answer twice.
    if (std::exchange(answered, true)) return;
    done(std::move(value));
  }
  ~DialogState() { answer(std::move(refused)); }
};

// Hands `state` to the signal connection, whose destroy notify deletes it once the handler is gone
// with the widget. It must come from `new` and be deleted nowhere else.
template <typename Answer>
void attach_state(GtkWidget* widget, DialogState<Answer>* state,
                  void (*on_response)(GtkDialog*, gint, gpointer)) {
  g_signal_connect_data(
      widget, "response", G_CALLBACK(on_response), state,
      [](gpointer data, GClosure*) { delete static_cast<DialogState<Answer>*>(data); },
      GConnectFlags(0));
}

void bring_to_front(GtkWidget* widget, GtkWindow* parent) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (parent != nullptr) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_modal(window, TRUE);
    // Closing the parent destroys the dialog too, which answers `refused` through the state's
    // destructor.
    gtk_window_set_destroy_with_parent(window, TRUE);
  } else {
    gtk_window_set_keep_above(window, TRUE);
  }
  gtk_widget_show_all(widget);
  gtk_window_present(GTK_WINDOW(widget));
}

GtkMessageType message_type(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::Info:
      return GTK_MESSAGE_INFO;
    case MessageIcon::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageIcon::Error:
      return GTK_MESSAGE_ERROR;
    case MessageIcon::Question:
      return GTK_MESSAGE_QUESTION;
  }
  return GTK_MESSAGE_OTHER;
}

// Closing the window gives Cancel whatever the buttons are: an Ok-only dialog can answer Cancel,
// and a YesNo dialog can answer Cancel instead of No, so callers have to expect it.
MessageAnswer message_answer(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK:
      return MessageAnswer::Ok;
    case GTK_RESPONSE_YES:
      return MessageAnswer::Yes;
    case GTK_RESPONSE_NO:
      return MessageAnswer::No;
    default:
      return MessageAnswer::Cancel;  // Cancel, Escape, the window's close button
  }
}

// The refusing button first, as GTK dialogs order them; Enter picks the default one.
void add_button_pair(GtkDialog* dialog, const char* refuse, gint refused, const char* accept,
                     gint accepted, bool refusal_is_default) {
  gtk_dialog_add_button(dialog, refuse, refused);
  gtk_dialog_add_button(dialog, accept, accepted);
  gtk_dialog_set_default_response(dialog, refusal_is_default ? refused : accepted);
}

void add_buttons(GtkDialog* dialog, MessageButtons buttons, bool refusal_is_default) {
  switch (buttons) {
    case MessageButtons::Ok:
      // The underscore makes the next letter the keyboard mnemonic. With a single button
      // `refusal_is_default` has no effect.
      gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
      gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);
      return;
    case MessageButtons::OkCancel:
      add_button_pair(dialog, "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK,
                      refusal_is_default);
      return;
    case MessageButtons::YesNo:
      add_button_pair(dialog, "_No", GTK_RESPONSE_NO, "_Yes", GTK_RESPONSE_YES, refusal_is_default);
      return;
  }
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  // The callback runs while the dialog still exists; the destruction below then finds the state
  // answered and adds no refusal.
  static_cast<DialogState<MessageAnswer>*>(data)->answer(message_answer(response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkDialog* dialog, gint response, gpointer data) {
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK returns a newly allocated string, or null when the choice has no local path; null ends
    // as no file, just like Cancel.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  static_cast<DialogState<std::optional<std::filesystem::path>>*>(data)->answer(std::move(chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

// The returned widget is destroyed after its response, so a kept pointer must be dropped once
// `done` has run. Destroying it earlier answers Cancel.
GtkWidget* open_message_dialog(const MessageDialog& dialog, MessageCallback done,
                               GtkWindow* parent) {
  // The text is passed as an argument to "%s", so a message such as "50% done" is not read as a
  // format. The parent is set later, in bring_to_front.
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(dialog.icon),
                                             GTK_BUTTONS_NONE, "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  add_buttons(GTK_DIALOG(widget), dialog.buttons, dialog.refusal_is_default);
  attach_state(widget, new DialogState<MessageAnswer>{std::move(done), MessageAnswer::Cancel},
               &on_message_response);
  bring_to_front(widget, parent);
  return widget;
}

GtkWidget* open_file_dialog(const FileDialog& dialog, FileCallback done, GtkWindow* parent) {
  const bool save = dialog.mode == FileDialogMode::Save;
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.c_str(), nullptr,
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) {
    // For an existing file GTK asks first, and the accept response comes only after the user
    // agrees to replace it.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!dialog.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, dialog.suggested_name.c_str());
    }
  }
  for (const FileFilter& filter : dialog.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    // Patterns in one filter are alternatives: with "*.json" and "*.txt" a file matching either is
    // listed.
    for (const std::string& pattern : filter.patterns) {
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
  attach_state(widget,
               new DialogState<std::optional<std::filesystem::path>>{std::move(done), std::nullopt},
               &on_file_response);
  bring_to_front(widget, parent);
  return widget;
}

}  // namespace korvalen::desktop
