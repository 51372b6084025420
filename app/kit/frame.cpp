#include "kit/frame.h"

#include <gtk/gtk.h>

#include "kit/completer.h"
#include "kit/main_loop.h"

namespace brelo::kit {

namespace {

struct FrameWait {
  Completer<void> done;
  GdkFrameClock* clock = nullptr;
  gulong handler = 0;
};

void onAfterPaint(GdkFrameClock* clock, gpointer data) {
  auto* wait = static_cast<FrameWait*>(data);
  g_signal_handler_disconnect(clock, wait->handler);
  wait->done.complete();
  g_object_unref(wait->clock);
  delete wait;
}

}  // namespace

Task<void> afterNextFrame(Gtk::Widget& widget) {
  Completer<void> done;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget.gobj());
  if (!clock) {
    postToMain([done]() mutable { done.complete(); });
  } else {
    // The frame clock belongs to the window, which may outlive the widget: the wait holds it.
    auto* wait = new FrameWait{done, GDK_FRAME_CLOCK(g_object_ref(clock)), 0};
    wait->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(&onAfterPaint), wait);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
  }
  co_await done.wait();
}

}  // namespace brelo::kit
