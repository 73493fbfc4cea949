#pragma once

// The GTK forms of the shell's dialogs. Main thread only. Each dialog is answered through its
// callback exactly once: with the button pressed, or with Cancel (no file) when the dialog is
// destroyed unanswered. With a `parent` it is a modal child of that window (it stays in front of
// it on every compositor and goes with it); without one it is kept above other windows, which
// only X11 window managers honour.

#include <gtk/gtk.h>

#include "shell/dialogs.h"

namespace korvalen::desktop {

GtkWidget* open_message_dialog(const MessageDialog& dialog, MessageCallback done,
                               GtkWindow* parent = nullptr);
GtkWidget* open_file_dialog(const FileDialog& dialog, FileCallback done,
                            GtkWindow* parent = nullptr);

}  // namespace korvalen::desktop
