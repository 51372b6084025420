/*
 * Turns GTK's callback clipboard requests into tasks that can be awaited, for a file list, plain
 * text or a PNG picture. Each read creates a completer, gives GTK a heap copy of it and waits on
 * its own. The copies share one outcome, so completing the heap copy in the callback resumes the
 * waiting read. The callback then deletes that copy, which nothing else owns.
 */
#include "screens/chat/clipboard_read.h"

#include <gtk/gtk.h>

#include "kit/completer.h"

namespace brelo::clipboard {

namespace {

GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// The toolkit calls back once with what it read (or nothing); the completer travels on the heap.
template <class T>
using Pending = kit::Completer<T>;

}  // namespace

kit::Task<std::vector<std::string>> uris() {
  Pending<std::vector<std::string>> done;
  gtk_clipboard_request_uris(
      board(),
      +[](GtkClipboard*, gchar** list, gpointer data) {
        auto* pending = static_cast<Pending<std::vector<std::string>>*>(data);
        std::vector<std::string> out;
        // GTK passes a null list when there are no URIs and ends a real one with a null entry; the
        // loop stops at either, so an empty clipboard gives an empty vector.
        for (gchar** u = list; u && *u; ++u) out.emplace_back(*u);
        pending->complete(std::move(out));
        delete pending;
      },
      new Pending<std::vector<std::string>>(done));
  co_return co_await done.wait();
}

kit::Task<std::optional<std::string>> text() {
  Pending<std::optional<std::string>> done;
  gtk_clipboard_request_text(
      board(),
      +[](GtkClipboard*, const gchar* value, gpointer data) {
        auto* pending = static_cast<Pending<std::optional<std::string>>*>(data);
        pending->complete(value ? std::optional<std::string>(value) : std::nullopt);
        delete pending;
      },
      new Pending<std::optional<std::string>>(done));
  co_return co_await done.wait();
}

kit::Task<std::optional<std::string>> png() {
  Pending<std::optional<std::string>> done;
  gtk_clipboard_request_image(
      board(),
      +[](GtkClipboard*, GdkPixbuf* picture, gpointer data) {
        auto* pending = static_cast<Pending<std::optional<std::string>>*>(data);
        std::optional<std::string> out;
        gchar* buffer = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        // A missing picture or a failed encoding leaves the answer empty. The bytes are copied
        // with their length because PNG data contains zero bytes, and g_free accepts the null
        // buffer of a failure.
        if (picture && gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", &error, nullptr) && buffer)
          out = std::string(buffer, size);
        if (error) g_clear_error(&error);
        g_free(buffer);
        pending->complete(std::move(out));
        delete pending;
      },
      new Pending<std::optional<std::string>>(done));
  co_return co_await done.wait();
}

}  // namespace brelo::clipboard
