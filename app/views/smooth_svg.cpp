/*
 * Asks the cache for a picture at the pixel size that fits the view and its scale factor, and
 * paints it centred once it is ready. A new picture, screen or scale factor leads back to the same
 * request, which keeps the current entry when the pixel size is unchanged. Drawing only reads that
 * entry.
 */
#include "views/smooth_svg.h"

#include <cmath>

namespace brelo {

SmoothSvg::SmoothSvg(PictureSource source, bool darkTable, double size, bool clipCircle)
    : _source(std::move(source)), _darkTable(darkTable), _clipCircle(clipCircle), _size(size),
      _self(std::make_shared<SmoothSvg*>(this)) {
  int side = static_cast<int>(std::ceil(size));
  set_size_request(side, side);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  property_scale_factor().signal_changed().connect([this] { _request(); });
  _request();
}

SmoothSvg::~SmoothSvg() { *_self = nullptr; }

void SmoothSvg::setPicture(PictureSource source, bool darkTable, bool clipCircle) {
  _source = std::move(source);
  _darkTable = darkTable;
  _clipCircle = clipCircle;
  // Resets the remembered pixel size: at an unchanged size the request would otherwise return
  // early and keep the old picture.
  _px = 0;
  _request();
}

void SmoothSvg::on_screen_changed(const Glib::RefPtr<Gdk::Screen>& previous) {
  Gtk::DrawingArea::on_screen_changed(previous);
  _request();
}

void SmoothSvg::_request() {
  int px = rasterSize(_size, get_scale_factor());
  if (px == _px && _entry) return;
  _px = px;
  _entry = SvgCache::instance().get(_source, _darkTable, px);
  // The callback holds only a weak pointer, so it neither keeps the view's token alive nor draws
  // after the destructor.
  std::weak_ptr<SmoothSvg*> self = _self;
  _entry->whenReady([self] {
    if (auto alive = self.lock(); alive && *alive) (*alive)->queue_draw();
  });
  queue_draw();
}

bool SmoothSvg::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!_entry || !_entry->ready()) return true;
  auto copy = _entry->deviceCopy(_size, get_scale_factor());
  if (!copy) return true;
  // A width of 41 and a size of 24 give x = 8.5, between two pixels.
  double x = (get_allocated_width() - _size) / 2, y = (get_allocated_height() - _size) / 2;
  // On a whole pixel, so the copy lands 1:1 rather than being filtered again.
  cr->user_to_device(x, y);
  x = std::round(x);
  y = std::round(y);
  cr->device_to_user(x, y);
  cr->save();
  cr->translate(x, y);
  if (_clipCircle) {
    cr->arc(_size / 2, _size / 2, _size / 2, 0, 2 * G_PI);
    cr->clip();
  }
  cr->set_source(copy, 0, 0);
  cr->paint();
  cr->restore();
  return true;
}

}  // namespace brelo
