/*
 * Suspends a coroutine until a GTK window has painted or can no longer paint. `await_suspend`
 * takes references and connects handlers to the frame clock, the widget and its toplevel;
 * whichever signal fires first reaches `finish`, which disconnects them and posts the resumption
 * to the main context. The awaiter shares the wait's state with that posted call, so its
 * destructor can still call the resumption off.
 */
#include "kit/frame.h"

#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "kit/main_loop.h"

namespace brelo::kit {

namespace detail {

// One wait. Signal handlers hold a plain pointer to it: they are disconnected before it goes.
struct FrameWait {
  GtkWidget* widget = nullptr;
  GtkWidget* toplevel = nullptr;
  GdkFrameClock* clock = nullptr;
  std::vector<std::pair<gpointer, gulong>> handlers;
  std::coroutine_handle<> waiter;
  bool finished = false;
  // Set when the awaiter dies, so that a resumption already queued leaves the destroyed coroutine
  // alone.
  bool abandoned = false;

  // Handlers go before the references that keep their objects alive. The list and the pointers are
  // emptied, so the destructor may call this again after `finish` did.
  void disconnect() {
    for (auto [object, id] : handlers) g_signal_handler_disconnect(object, id);
    handlers.clear();
    if (clock) g_object_unref(std::exchange(clock, nullptr));
    if (toplevel) g_object_unref(std::exchange(toplevel, nullptr));
    if (widget) g_object_unref(std::exchange(widget, nullptr));
  }
};

namespace {

// Ends the wait: the handlers go now, the waiter resumes on the next turn of the main context.
void finish(const std::shared_ptr<FrameWait>& wait) {
  if (wait->finished) return;
  wait->finished = true;
  wait->disconnect();
  postToMain([wait] {
    if (!wait->abandoned && wait->waiter) std::exchange(wait->waiter, {}).resume();
  });
}

// Weak, because the wait references the object, the object owns the handler and the handler owns
// this: a shared pointer would close a cycle.
struct HandlerData {
  std::weak_ptr<FrameWait> wait;
};

void finishFrom(gpointer data) {
  if (auto wait = static_cast<HandlerData*>(data)->wait.lock()) finish(wait);
}

void onAfterPaint(GdkFrameClock*, gpointer data) { finishFrom(data); }
void onGone(GtkWidget*, gpointer data) { finishFrom(data); }
gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) finishFrom(data);
  return FALSE;
}
void freeHandlerData(gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }

void connect(const std::shared_ptr<FrameWait>& wait, gpointer object, const char* signal, GCallback callback) {
  const gulong id = g_signal_connect_data(object, signal, callback, new HandlerData{wait}, &freeHandlerData,
                                          GConnectFlags(0));
  wait->handlers.emplace_back(object, id);
}

bool paintsFrames(GtkWidget* widget, GtkWidget* toplevel) {
  if (!gtk_widget_get_realized(widget) || !gtk_widget_get_mapped(widget)) return false;
  if (!gtk_widget_get_frame_clock(widget)) return false;
  GdkWindow* window = gtk_widget_get_window(toplevel);
  return window && !(gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED);
}

}  // namespace

FrameAwaiter::FrameAwaiter(Gtk::Widget& widget) : _wait(std::make_shared<FrameWait>()) {
  _wait->widget = GTK_WIDGET(g_object_ref(widget.gobj()));
}

FrameAwaiter::FrameAwaiter(FrameAwaiter&& other) noexcept = default;

FrameAwaiter::~FrameAwaiter() {
  if (!_wait) return;
  _wait->abandoned = true;
  _wait->disconnect();
}

void FrameAwaiter::await_suspend(std::coroutine_handle<> h) {
  auto& wait = *_wait;
  wait.waiter = h;
  GtkWidget* widget = wait.widget;
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!paintsFrames(widget, toplevel)) {
    // Nothing is connected yet, but the resumption is still posted, not run inside
    // `await_suspend`.
    finish(_wait);
    return;
  }
  wait.toplevel = GTK_WIDGET(g_object_ref(toplevel));
  wait.clock = GDK_FRAME_CLOCK(g_object_ref(gtk_widget_get_frame_clock(widget)));
  connect(_wait, wait.clock, "after-paint", G_CALLBACK(&onAfterPaint));
  connect(_wait, widget, "unmap", G_CALLBACK(&onGone));
  connect(_wait, widget, "destroy", G_CALLBACK(&onGone));
  // A widget that is its own toplevel already has these two handlers.
  if (toplevel != widget) {
    connect(_wait, toplevel, "unmap", G_CALLBACK(&onGone));
    connect(_wait, toplevel, "destroy", G_CALLBACK(&onGone));
  }
  connect(_wait, toplevel, "window-state-event", G_CALLBACK(&onWindowState));
  // An idle window may have no frame due, so ask for one, once the handlers are in place to see
  // it.
  gdk_frame_clock_request_phase(wait.clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

}  // namespace detail

Task<void> afterNextFrame(Gtk::Widget& widget) { co_await detail::FrameAwaiter{widget}; }

}  // namespace brelo::kit
