/*
 * Draws a strip of pages side by side and turns pointer, wheel and pinch input into a sideways
 * offset or into a zoom and pan of the current page. At zoom 1 a drag fills `_swipe`, and the
 * release hands that offset to `_settleFrom`, which the animation shrinks to 0. Above zoom 1 the
 * same drag moves the pan instead. Drawing adds both offsets, so each hand-over must leave the sum
 * on screen unchanged. Pictures are fetched through the callback at each draw, with `_lastShown`
 * standing in while the current page has none.
 */
#include "screens/chat/photo_pager.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kit/task.h"

namespace brelo {

using namespace std::chrono_literals;

namespace {
// Zoom counts from the fitted size, not from the picture's own pixels.
constexpr double kMaxZoom = 6;
}

PhotoPager::PhotoPager(std::size_t count, std::size_t index, std::function<editor::Picture(std::size_t)> pictureAt,
                       std::function<std::string(std::size_t)> failureAt)
    : _count(count),
      _index(std::min(index, count ? count - 1 : 0)),
      _pictureAt(std::move(pictureAt)),
      _failureAt(std::move(failureAt)),
      _settleAnimation(*this, 260ms, kit::curves::easeOut) {
  set_name("brelo-photo-pager");
  set_hexpand(true);
  set_vexpand(true);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::BUTTON1_MOTION_MASK | Gdk::SCROLL_MASK |
             Gdk::SMOOTH_SCROLL_MASK | Gdk::TOUCH_MASK);
  _settleListener = _settleAnimation.addListener([this] { queue_draw(); });
  _pinch = Gtk::GestureZoom::create(*this);
  _pinch->signal_begin().connect([this](GdkEventSequence*) { _pinchStart = _zoom; });
  _pinch->signal_scale_changed().connect([this](double scale) {
    double x = get_allocated_width() / 2.0, y = get_allocated_height() / 2.0;
    _pinch->get_bounding_box_center(x, y);
    // The gesture's scale runs from its start while `zoomAt` multiplies the current zoom, hence
    // the division: started at 2, now at 2.5, a scale of 1.5 gives a factor of 1.2 and lands on 3.
    zoomAt(_pinchStart * scale / _zoom, x, y);
  });
}

PhotoPager::~PhotoPager() = default;

// The smaller ratio lets the whole picture fit, centred: 1000x500 in a 500x500 widget gives scale
// 0.5, size 500x250 and y 125.
PhotoPager::Fit PhotoPager::_fitOf(const editor::Picture& picture) const {
  const double W = get_allocated_width(), H = get_allocated_height();
  const double w = picture.width(), h = picture.height();
  const double scale = std::min(W / w, H / h);
  return {scale, (W - w * scale) / 2, (H - h * scale) / 2, w * scale, h * scale};
}

void PhotoPager::showPage(std::size_t index, bool animate) {
  index = std::min(index, _count ? _count - 1 : 0);
  if (index == _index) return;
  const double W = get_allocated_width();
  // The new page starts where it lay beside the old one: from page 2 to 3 at width 400, at +400.
  // The casts keep a step backwards negative, as the unsigned difference would wrap.
  const double from = animate && get_mapped() ? (double(index) - double(_index)) * W : 0;
  _index = index;
  _zoom = 1;
  _panX = _panY = 0;
  _settleFrom = from;
  _settleAnimation.setProgress(0);
  if (from != 0)
    kit::spawn(_settleAnimation.forward(), "pages de photos");
  else
    _settleAnimation.setProgress(1);
  queue_draw();
}

void PhotoPager::zoomAt(double factor, double x, double y) {
  const double zoom = std::clamp(_zoom * factor, 1.0, kMaxZoom);
  if (zoom == _zoom) return;
  // The point under (x, y) stays under it.
  const double cx = get_allocated_width() / 2.0, cy = get_allocated_height() / 2.0;
  // The clamp may cut the factor, so the pan follows the ratio really applied: zoom 4 by 2 stops
  // at 6, a ratio of 1.5.
  const double applied = zoom / _zoom;
  _panX = (x - cx) - (x - cx - _panX) * applied;
  _panY = (y - cy) - (y - cy - _panY) * applied;
  _zoom = zoom;
  _clampPan();
  queue_draw();
}

void PhotoPager::_clampPan() {
  editor::Picture picture = _pictureAt(_index);
  if (!picture) picture = _lastShown;
  if (!picture || _zoom <= 1) {
    _panX = _panY = 0;
    return;
  }
  const Fit f = _fitOf(picture);
  const double W = get_allocated_width(), H = get_allocated_height();
  // Half the overflow on each side: 400 px fitted, at zoom 2 in a width of 400, may pan 200 either
  // way. An axis that does not overflow stays centred.
  const double limitX = std::max(0.0, (f.width * _zoom - W) / 2), limitY = std::max(0.0, (f.height * _zoom - H) / 2);
  _panX = std::clamp(_panX, -limitX, limitX);
  _panY = std::clamp(_panY, -limitY, limitY);
}

bool PhotoPager::on_button_press_event(GdkEventButton* e) {
  if (e->button != 1) return false;
  if (e->type == GDK_2BUTTON_PRESS) {
    // Two taps make a double click; a swipe followed quickly by another is no double click.
    if (!_lastWasTap) return true;
    // The second press has already begun a drag; ending it here makes the coming release do
    // nothing.
    _dragging = false;
    if (_zoom > 1) {
      _zoom = 1;
      _panX = _panY = 0;
      queue_draw();
    } else {
      zoomAt(2.5, e->x, e->y);
    }
    return true;
  }
  if (e->type != GDK_BUTTON_PRESS) return true;
  _dragging = true;
  _pressX = _lastX = e->x;
  _pressY = _lastY = e->y;
  _swipe = 0;
  _settleAnimation.stop();
  // Drawing adds what is left of a slide to `_swipe`, so an interrupted slide must be cleared or
  // it would shift the whole drag.
  _settleFrom = 0;
  return true;
}

bool PhotoPager::on_motion_notify_event(GdkEventMotion* e) {
  if (!_dragging) return false;
  _moveTo(e->x, e->y);
  return true;
}

void PhotoPager::_moveTo(double x, double y) {
  if (_zoom > 1) {
    _panX += x - _lastX;
    _panY += y - _lastY;
    _clampPan();
  } else {
    // Measured from the press, not the last move, so the division below applies once: 90 px past
    // the end shows as 30.
    double dx = x - _pressX;
    // Past the first and the last page the picture follows the pointer reluctantly.
    if ((dx > 0 && _index == 0) || (dx < 0 && _index + 1 >= _count)) dx /= 3;
    _swipe = dx;
  }
  _lastX = x;
  _lastY = y;
  queue_draw();
}

bool PhotoPager::on_button_release_event(GdkEventButton* e) {
  if (e->button != 1 || !_dragging) return false;
  _moveTo(e->x, e->y);
  _dragging = false;
  _lastWasTap = std::hypot(e->x - _pressX, e->y - _pressY) < 8;
  if (_zoom <= 1) _settle();
  return true;
}

void PhotoPager::_settle() {
  const double W = get_allocated_width();
  std::size_t next = _index;
  if (_swipe < -W * 0.2 && _index + 1 < _count) next = _index + 1;
  if (_swipe > W * 0.2 && _index > 0) next = _index - 1;
  // The pages keep where they are on screen, then slide to rest.
  double offset = _swipe;
  // At width 500, a swipe of -120 passes the threshold of 100; the next page's left edge is then
  // at 380, which is -120 + 500.
  if (next > _index) offset += W;
  if (next < _index) offset -= W;
  const bool changed = next != _index;
  _index = next;
  _swipe = 0;
  _settleFrom = offset;
  _settleAnimation.setProgress(0);
  if (offset != 0) kit::spawn(_settleAnimation.forward(), "pages de photos");
  queue_draw();
  // Called last, once the index and offsets are consistent. `showPage` does not call it.
  if (changed && onPageChanged) onPageChanged(_index);
}

bool PhotoPager::on_scroll_event(GdkEventScroll* e) {
  double dy = 0;
  if (e->direction == GDK_SCROLL_UP) dy = -1;
  if (e->direction == GDK_SCROLL_DOWN) dy = 1;
  if (e->direction == GDK_SCROLL_SMOOTH) dy = e->delta_y;
  if (dy == 0) return false;
  // A power makes equal steps up and down cancel out, and takes the fractional deltas of smooth
  // scrolling.
  zoomAt(std::pow(1.15, -dy), e->x, e->y);
  return true;
}

bool PhotoPager::on_draw(const Cairo::RefPtr<Cairo::Context>& context) {
  cairo_t* cr = context->cobj();
  const double W = get_allocated_width(), H = get_allocated_height();
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  const double offset = _swipe + _settleFrom * (1 - _settleAnimation.value());
  for (int delta = -1; delta <= 1; ++delta) {
    // Signed, so that the page before page 0 is -1 and gets skipped.
    const long long page = static_cast<long long>(_index) + delta;
    if (page < 0 || page >= static_cast<long long>(_count)) continue;
    const double left = delta * W + offset;
    if (left >= W || left <= -W) continue;
    editor::Picture picture = _pictureAt(std::size_t(page));
    if (delta == 0) {
      if (picture)
        _lastShown = picture;
      else
        picture = _lastShown;
    }
    cairo_save(cr);
    cairo_rectangle(cr, left, 0, W, H);
    cairo_clip(cr);
    if (picture) {
      const Fit f = _fitOf(picture);
      const double zoom = delta == 0 ? _zoom : 1;
      const double panX = delta == 0 ? _panX : 0, panY = delta == 0 ? _panY : 0;
      // Cairo applies the last transform first: the picture is centred on the origin, scaled, then
      // moved, so the pan stays in screen pixels at any zoom.
      cairo_translate(cr, left + W / 2 + panX, H / 2 + panY);
      cairo_scale(cr, f.scale * zoom, f.scale * zoom);
      cairo_translate(cr, -picture.width() / 2.0, -picture.height() / 2.0);
      cairo_set_source_surface(cr, picture.surface(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
      cairo_paint(cr);
    } else if (std::string failure = _failureAt(std::size_t(page)); !failure.empty()) {
      PangoLayout* layout = pango_cairo_create_layout(cr);
      pango_layout_set_text(layout, failure.c_str(), -1);
      pango_layout_set_width(layout, int((W - 48) * PANGO_SCALE));
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      int tw = 0, th = 0;
      pango_layout_get_pixel_size(layout, &tw, &th);
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_move_to(cr, left + 24, (H - th) / 2);
      pango_cairo_show_layout(cr, layout);
      g_object_unref(layout);
    }
    cairo_restore(cr);
  }
  return true;
}

}  // namespace brelo
