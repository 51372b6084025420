/*
 * Paints a bird tilted by a lean kept between 0 and 1, from a picture held in a cache. Until that
 * picture is ready nothing is painted; its ready callback then asks for a redraw.
 */
#include "views/pelsot_pusher.h"

#include <algorithm>
#include <cmath>

#include "theme/pelsot_art.h"
#include "theme/pelsot_painters.h"

namespace brelo {

PelsotPusher::PelsotPusher(double lean, double size)
    : _lean(std::clamp(lean, 0.0, 1.0)), _size(size), _self(std::make_shared<PelsotPusher*>(this)) {
  int side = static_cast<int>(std::ceil(size));
  set_size_request(side, side);
  _bird = SvgCache::instance().get(PictureSource::text(art::pusherSvg()), false, rasterSize(size, get_scale_factor()));
  // The picture may keep the callback after this widget is gone, so it holds only a weak link, and
  // the destructor nulls the pointer behind it.
  std::weak_ptr<PelsotPusher*> self = _self;
  _bird->whenReady([self] {
    if (auto alive = self.lock(); alive && *alive) (*alive)->queue_draw();
  });
}

PelsotPusher::~PelsotPusher() { *_self = nullptr; }

void PelsotPusher::setLean(double lean) {
  _lean = std::clamp(lean, 0.0, 1.0);
  queue_draw();
}

bool PelsotPusher::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (_bird->ready()) paintPusher(cr, _size, _lean, _bird->image());
  return true;
}

}  // namespace brelo
