/*
 * Display-free helpers of the photo preview: title, file name, caption trimming and the index
 * after a removal. None keeps state.
 */
#include "screens/chat/photo_to_send.h"

#include <glib.h>

#include "l10n/tr.h"

namespace brelo::photo_send {

std::string title(std::size_t index, std::size_t count) {
  if (count <= 1) return tr("Photo");
  return tr("Photo {v0} sur {length}", {{"v0", index + 1}, {"length", count}});
}

std::string editedName(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  return std::string(stem) + ".jpg";
}

std::string trimCaption(std::string_view text) {
  // The UTF-8 steps below need valid text; the repaired copy is ours to free.
  gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
  std::string s(valid);
  g_free(valid);
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // Steps back a whole character, which may take several bytes.
    const char* previous = g_utf8_find_prev_char(begin, end);
    if (!previous || !g_unichar_isspace(g_utf8_get_char(previous))) break;
    end = previous;
  }
  return std::string(begin, end);
}

std::size_t indexAfterRemoval(std::size_t index, std::size_t remaining) {
  if (remaining == 0) return 0;
  // Removing index 2 of 3 leaves 2, so 1 is shown; removing index 0 keeps 0, now the following
  // picture.
  return index >= remaining ? remaining - 1 : index;
}

}  // namespace brelo::photo_send
