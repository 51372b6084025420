// Encoded pictures for tests: a w × h picture filled with one colour, written by gdk-pixbuf in
// `format` ("png", "jpeg", …). Empty when gdk-pixbuf could not write it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace brelo::test {

inline std::string pictureBytes(int w, int h, const char* format, guint32 rgba = 0x3366ccff) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(p, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(p, &buffer, &size, format, nullptr, nullptr)) out.assign(buffer, size);
  g_free(buffer);
  g_object_unref(p);
  return out;
}

}  // namespace brelo::test
