/*
 * Keeps the last usable frame and paints it when GTK asks for a redraw. The setters change the
 * state and queue that redraw; on_draw() does the scaling.
 */
#include "rtc/video_view.h"

#include <gdkmm/general.h>
#include <gdkmm/pixbuf.h>

#include <algorithm>

namespace brelo::rtc {

VideoView::VideoView(Fit fit) : _fit(fit) { set_size_request(64, 48); }

void VideoView::showFrame(const VideoFrame& frame) {
  // An unusable frame is dropped and the previous one stays, so on_draw() can divide by the
  // frame's size.
  if (!frame.pixels || frame.width <= 0 || frame.height <= 0) return;
  _frame = frame;
  queue_draw();
}

void VideoView::clear() {
  _frame = {};
  queue_draw();
}

void VideoView::setMirrored(bool mirrored) {
  _mirrored = mirrored;
  queue_draw();
}

bool VideoView::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int w = get_allocated_width();
  const int h = get_allocated_height();
  if (!_frame.pixels || w <= 0 || h <= 0) return false;
  // The pixbuf reads the shared pixels in place; the frame stays alive while it is drawn.
  auto pixbuf = Gdk::Pixbuf::create_from_data(_frame.pixels->data(), Gdk::COLORSPACE_RGB, false, 8, _frame.width,
                                              _frame.height, _frame.stride);
  const double sx = double(w) / _frame.width;
  const double sy = double(h) / _frame.height;
  // For 640x480 in a 320x120 widget, sx is 0.5 and sy 0.25: Contain draws 160x120, Cover 320x240
  // cut by the clip.
  const double scale = _fit == Fit::Contain ? std::min(sx, sy) : std::max(sx, sy);
  const double dw = _frame.width * scale;
  const double dh = _frame.height * scale;
  cr->save();
  cr->rectangle(0, 0, w, h);
  cr->clip();
  cr->translate((w - dw) / 2, (h - dh) / 2);
  if (_mirrored) {
    // The flip turns about x = 0, so the origin first moves to the picture's right edge.
    cr->translate(dw, 0);
    cr->scale(-1, 1);
  }
  cr->scale(scale, scale);
  Gdk::Cairo::set_source_pixbuf(cr, pixbuf, 0, 0);
  cr->paint();
  cr->restore();
  return true;
}

}  // namespace brelo::rtc
