#pragma once
// The pictures of the photo preview, one page each: swiped sideways with a drag, zoomed with
// the wheel, a pinch or a double click, and panned with a drag once zoomed.

#include <gtkmm/drawingarea.h>
#include <gtkmm/gesturezoom.h>

#include <functional>
#include <memory>
#include <vector>

#include "kit/animation.h"
#include "views/image_editor/picture.h"

namespace brelo {

class PhotoPager : public Gtk::DrawingArea {
 public:
  // `pictureAt(i)` answers the decoded picture of page i, or none while it decodes (the page
  // then shows the picture shown before it); `failureAt(i)` a message when it cannot be read.
  PhotoPager(std::size_t count, std::size_t index, std::function<editor::Picture(std::size_t)> pictureAt,
             std::function<std::string(std::size_t)> failureAt);
  ~PhotoPager() override;

  std::size_t index() const { return _index; }
  // The picture last shown on the current page, kept on screen while another decodes.
  editor::Picture lastShown() const { return _lastShown; }
  void setLastShown(editor::Picture picture) { _lastShown = std::move(picture); }
  double zoom() const { return _zoom; }
  // Told when a swipe lands on another page.
  std::function<void(std::size_t)> onPageChanged;

  // Shows page `index` (animated when the pager is on screen).
  void showPage(std::size_t index, bool animate = true);
  // Zooms by `factor` about the point (x, y) of the widget, between 1 and 6 times.
  void zoomAt(double factor, double x, double y);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_motion_notify_event(GdkEventMotion* event) override;
  bool on_scroll_event(GdkEventScroll* event) override;

 private:
  struct Fit {
    double scale, x, y, width, height;
  };
  Fit _fitOf(const editor::Picture& picture) const;
  void _clampPan();
  void _settle();
  void _moveTo(double x, double y);

  std::size_t _count;
  std::size_t _index;
  std::function<editor::Picture(std::size_t)> _pictureAt;
  std::function<std::string(std::size_t)> _failureAt;
  editor::Picture _lastShown;
  double _zoom = 1, _panX = 0, _panY = 0;
  bool _dragging = false;
  bool _lastWasTap = false;
  double _pressX = 0, _pressY = 0, _lastX = 0, _lastY = 0, _swipe = 0;
  double _pinchStart = 1;
  // The page offset while settling: from `_settleFrom` (pixels) to 0.
  double _settleFrom = 0;
  kit::AnimationController _settleAnimation;
  kit::ListenerHandle _settleListener;
  Glib::RefPtr<Gtk::GestureZoom> _pinch;
};

}  // namespace brelo
