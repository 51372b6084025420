/*
 * Derives one lifecycle state from the view's toplevel window and reports its changes. Signals of
 * the view and of the window lead to update, which first makes sure the right window is watched,
 * then reads its mapped and minimised state. The view's destruction sets the detached state
 * directly, and that state is final.
 */
#include "views/window_lifecycle.h"

#include <gtk/gtk.h>

#include <utility>

namespace brelo {

namespace {

void onHierarchy(GtkWidget*, GtkWidget*, gpointer self) { static_cast<WindowLifecycle*>(self)->update(); }
gboolean onWindowEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowLifecycle*>(self)->update();
  // FALSE lets the event go on to its other handlers.
  return FALSE;
}

}  // namespace

WindowLifecycle::WindowLifecycle(GtkWidget* view, std::function<void(Lifecycle)> changed)
    : _view(view), _changed(std::move(changed)) {
  // GTK clears the pointer when the view goes away, so the destructor can tell whether there is
  // still something to disconnect.
  g_object_add_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  _viewHandlers[0] = g_signal_connect(_view, "hierarchy-changed", G_CALLBACK(onHierarchy), this);
  _viewHandlers[1] = g_signal_connect_swapped(_view, "destroy", G_CALLBACK(+[](gpointer self) {
                                                static_cast<WindowLifecycle*>(self)->_set(Lifecycle::detached);
                                              }),
                                              this);
  // The state starts as hidden, so this first look calls the callback, from within the
  // constructor, only if the window is already showing.
  update();
}

WindowLifecycle::~WindowLifecycle() {
  if (_window) {
    for (auto h : _windowHandlers)
      if (h) g_signal_handler_disconnect(_window, h);
    g_object_remove_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
  }
  if (_view) {
    for (auto h : _viewHandlers)
      if (h) g_signal_handler_disconnect(_view, h);
    g_object_remove_weak_pointer(G_OBJECT(_view), reinterpret_cast<gpointer*>(&_view));
  }
}

void WindowLifecycle::_watchToplevel() {
  GtkWidget* top = _view ? gtk_widget_get_toplevel(_view) : nullptr;
  // For a view not yet placed in a window, GTK returns the topmost ancestor, or the view itself,
  // which is not a window to watch.
  if (top && !gtk_widget_is_toplevel(top)) top = nullptr;
  if (top == _window) return;
  if (_window) {
    // The old window's handlers go before the new ones are stored in the same slots, and each id
    // is zeroed so it can't be disconnected twice.
    for (auto& h : _windowHandlers)
      if (h) g_signal_handler_disconnect(_window, std::exchange(h, 0));
    g_object_remove_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
  }
  _window = top;
  if (!_window) return;
  g_object_add_weak_pointer(G_OBJECT(_window), reinterpret_cast<gpointer*>(&_window));
  _windowHandlers[0] = g_signal_connect(_window, "window-state-event", G_CALLBACK(onWindowEvent), this);
  _windowHandlers[1] = g_signal_connect(_window, "map-event", G_CALLBACK(onWindowEvent), this);
  _windowHandlers[2] = g_signal_connect(_window, "unmap-event", G_CALLBACK(onWindowEvent), this);
}

void WindowLifecycle::update() {
  // Later signals can't bring a destroyed view back to hidden or resumed.
  if (_state == Lifecycle::detached) return;
  _watchToplevel();
  bool resumed = false;
  if (_window && gtk_widget_get_mapped(_window)) {
    GdkWindow* gdk = gtk_widget_get_window(_window);
    // A minimised window can still count as mapped in GTK, so the GDK state is checked as well.
    resumed = gdk && !(gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
  }
  _set(resumed ? Lifecycle::resumed : Lifecycle::hidden);
}

void WindowLifecycle::_set(Lifecycle state) {
  if (state == _state) return;
  // Stored before the call, so a callback that reads the state sees the new one.
  _state = state;
  if (_changed) _changed(state);
}

}  // namespace brelo
