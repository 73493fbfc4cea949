#pragma once

// The GTK forms of the shell's dialogs. Main thread only. Each dialog is shown without an owner
// window, kept above other windows and answered through its callback exactly once: with the
// button pressed, or with Cancel (no file) when the dialog is destroyed unanswered.

#include <gtk/gtk.h>

#include "shell/dialogs.h"

namespace korvalen::desktop {

GtkWidget* open_message_dialog(const MessageDialog& dialog, MessageCallback done);
GtkWidget* open_file_dialog(const FileDialog& dialog, FileCallback done);

}  // namespace korvalen::desktop
