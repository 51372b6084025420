/*
 * Converts through GLib in both directions, copying each result into a std::string before GLib's
 * memory is released.
 */
#include "matrix/percent_encoding.h"

#include <glib.h>

namespace brelo::matrix {

std::string percentEncode(std::string_view text) {
  // Escapes every byte outside the unreserved set (no characters are allowed through).
  gchar* escaped = g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr);
  // An input NUL is %00 by now, so the text is not cut short here.
  std::string out(escaped);
  g_free(escaped);
  return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
  GBytes* bytes = g_uri_unescape_bytes(text.data(), static_cast<gssize>(text.size()), nullptr, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may give null data for an empty result, and std::string must not be built from null.
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace brelo::matrix
