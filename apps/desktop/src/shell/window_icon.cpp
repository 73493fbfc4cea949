/*
 * Decodes the embedded PNG into a pixbuf and makes it GTK's default window icon; if decoding
 * fails, the default stays as it was.
 */
#include "shell/window_icon.h"

#include <gtk/gtk.h>

#include <cstddef>

namespace korvalen::desktop {

extern const unsigned char kEmbeddedIconPng[];
extern const std::size_t kEmbeddedIconPngSize;

void set_default_window_icon() {
  // The stream reads the array in place and, without a destroy function, does not free it.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(kEmbeddedIconPng, kEmbeddedIconPngSize, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (pixbuf == nullptr) return;
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace korvalen::desktop
