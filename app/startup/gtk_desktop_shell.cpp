/*
 * Drives the GTK window around a borrowed root view, and the tray icon beside it. Window
 * operations look the window up afresh from the view through `window()`, so they do nothing once
 * the view or its window is gone; `setUpWindow` throws instead. That method comes first, since it
 * waits for the view to be placed in a window. At the end, `DesktopStartup::quit` removes the
 * tray, lifts the close handler, then destroys the window.
 */
#include "startup/gtk_desktop_shell.h"

#include <gtk/gtk.h>

#include "kit/completer.h"
#include "startup/window_geometry.h"
#include "theme/assets.h"

namespace brelo {

// The weak pointer makes GObject set `_view` to null when the view is destroyed, which is how
// later calls notice it without owning a reference.
GtkDesktopShell::GtkDesktopShell(GtkWidget* view) : _view(view) { g_object_add_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view)); }

GtkDesktopShell::~GtkDesktopShell() {
  // Unregistered while the view still lives, otherwise GObject would later write null into this
  // freed object.
  if (_view) g_object_remove_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
}

GtkWindow* GtkDesktopShell::window() const {
  if (!_view) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(_view);
  // For a view not yet placed, GTK returns the topmost ancestor or the view itself, hence the type
  // check.
  return top && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

namespace {

// The monitor under the pointer, else the primary one, else the first.
GdkMonitor* pointerMonitor(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
  }
  if (GdkMonitor* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_monitor(display, 0);
}

// The application's logo at the sizes desktops ask for, for the window's title bar, task
// switcher and dock (_NET_WM_ICON).
void setWindowIcon(GtkWindow* win) {
  const auto svg = readAsset("assets/images/brelo.svg");
  if (!svg) return;
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128, 256}) {
    // The stream borrows the SVG bytes without copying them, so `svg` has to outlive it.
    GInputStream* stream = g_memory_input_stream_new_from_data(svg->data(), static_cast<gssize>(svg->size()), nullptr);
    GError* error = nullptr;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream_at_scale(stream, size, size, TRUE, nullptr, &error))
      icons = g_list_append(icons, icon);
    if (error) g_error_free(error);
    g_object_unref(stream);
  }
  if (icons) gtk_window_set_icon_list(win, icons);
  // The window holds its own references to the icons; these are the ones made in the loop. A null
  // list is accepted.
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

kit::Task<void> GtkDesktopShell::setUpWindow() {
  // The runner puts the view in its window after the application code has started: wait for it.
  if (!window()) {
    kit::Completer<void> placed;
    // This heap copy belongs to the signal connection: its destroy notify deletes it when the
    // handler is disconnected or the view goes away.
    auto* slot = new kit::Completer<void>(placed);
    gulong id = g_signal_connect_data(
        _view, "hierarchy-changed",
        G_CALLBACK(+[](GtkWidget* widget, GtkWidget*, gpointer data) {
          GtkWidget* top = gtk_widget_get_toplevel(widget);
          // The signal also fires when an ancestor changes without reaching a window; only a real
          // window ends the wait.
          if (top && GTK_IS_WINDOW(top)) static_cast<kit::Completer<void>*>(data)->complete();
        }),
        slot, [](gpointer data, GClosure*) { delete static_cast<kit::Completer<void>*>(data); }, GConnectFlags(0));
    co_await placed.wait();
    if (_view) g_signal_handler_disconnect(_view, id);
  }
  GtkWindow* win = window();
  if (!win) throw std::runtime_error("Fenêtre introuvable");
  // Full screen, maximised and minimised states are left first, so that the size and position
  // below apply to a normal window.
  gtk_window_unfullscreen(win);
  gtk_window_unmaximize(win);
  gtk_window_deiconify(win);
  gtk_window_resize(win, kWindowWidth, kWindowHeight);
  if (GdkMonitor* monitor = pointerMonitor(gtk_widget_get_display(GTK_WIDGET(win)))) {
    GdkRectangle area{};
    // The work area leaves out panels and docks, and its origin may be non-zero on a second
    // monitor.
    gdk_monitor_get_workarea(monitor, &area);
    WindowRect placedRect = centredWindow({area.x, area.y, area.width, area.height});
    gtk_window_move(win, placedRect.x, placedRect.y);
  }
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_title(win, "Brelo");
  setWindowIcon(win);
  gtk_widget_show(GTK_WIDGET(win));
  gtk_window_present(win);
}

bool GtkDesktopShell::isMinimised() {
  GtkWindow* win = window();
  // An unrealised window has no GdkWindow yet and counts as not minimised.
  GdkWindow* native = win ? gtk_widget_get_window(GTK_WIDGET(win)) : nullptr;
  return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
}

void GtkDesktopShell::restore() {
  if (GtkWindow* win = window()) gtk_window_deiconify(win);
}

void GtkDesktopShell::show() {
  if (GtkWindow* win = window()) gtk_widget_show(GTK_WIDGET(win));
}

void GtkDesktopShell::hide() {
  if (GtkWindow* win = window()) gtk_widget_hide(GTK_WIDGET(win));
}

void GtkDesktopShell::setAlwaysOnTop(bool onTop) {
  if (GtkWindow* win = window()) gtk_window_set_keep_above(win, onTop);
}

void GtkDesktopShell::focus() {
  if (GtkWindow* win = window()) gtk_window_present(win);
}

void GtkDesktopShell::preventClose(std::function<void()> onCloseRequest) {
  _onCloseRequest = std::move(onCloseRequest);
  GtkWindow* win = window();
  // A repeated call only swaps the callback; a second handler would run it twice per close.
  if (!win || _deleteHandler) return;
  _deleteHandler = g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                                      auto* self = static_cast<GtkDesktopShell*>(data);
                                      if (self->_onCloseRequest) self->_onCloseRequest();
                                      return TRUE;  // the window stays; the request only hides it
                                    }),
                                    this);
}

kit::Task<void> GtkDesktopShell::allowClose() {
  if (_deleteHandler) {
    if (GtkWindow* win = window()) g_signal_handler_disconnect(win, _deleteHandler);
    // Zero lets a later `preventClose` connect again.
    _deleteHandler = 0;
  }
  _onCloseRequest = nullptr;
  co_return;
}

kit::Task<void> GtkDesktopShell::removeTray() {
  _tray.remove();
  co_return;
}

kit::Task<void> GtkDesktopShell::destroyWindow() {
  // Destroying the window destroys the view inside it too, which clears `_view`, so a second call
  // finds nothing.
  if (GtkWindow* win = window()) gtk_widget_destroy(GTK_WIDGET(win));
  co_return;
}

}  // namespace brelo
