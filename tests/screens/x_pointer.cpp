/*
 * Sends synthetic pointer motion and button 1 events on GDK's default X display, flushing each at
 * once so it does not wait in Xlib's buffer.
 */
#include "x_pointer.h"

#include <gdk/gdkx.h>

#include <X11/extensions/XTest.h>

namespace brelo::testing {

void xPointerMove(int rootX, int rootY) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(x, -1, rootX, rootY, CurrentTime);
  XFlush(x);
}

void xPointerButton(bool press) {
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeButtonEvent(x, 1, press ? True : False, CurrentTime);
  XFlush(x);
}

}  // namespace brelo::testing
