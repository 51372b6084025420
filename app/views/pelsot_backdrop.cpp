/*
 * Paints the themed background and its pattern beneath the child widgets, picking a new tile from
 * the shared cache at each theme change and redrawing once that tile is ready.
 */
#include "views/pelsot_backdrop.h"

#include "theme/pelsot_art.h"
#include "theme/pelsot_painters.h"
#include "theme/pelsot_theme.h"

namespace brelo {

PelsotBackdrop::PelsotBackdrop(Gtk::Widget& scaffold)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), _self(std::make_shared<PelsotBackdrop*>(this)) {
  set_app_paintable(true);
  pack_start(scaffold, Gtk::PACK_EXPAND_WIDGET);
  // Widgets are trackable: the connection ends with the view.
  ActiveTheme::changed().connect(sigc::mem_fun(*this, &PelsotBackdrop::_tile));
  _tile();
}

PelsotBackdrop::~PelsotBackdrop() { *_self = nullptr; }

void PelsotBackdrop::_tile() {
  const bool dark = ActiveTheme::brightness() == Brightness::dark;
  // One 260 × 260 image per colour for the whole process.
  _pattern = SvgCache::instance().get(PictureSource::text(art::backdropTileSvg(backdropColour(dark))), false,
                                      art::kBackdropTileSize);
  // The picture's callback may fire after this view is gone: it holds only a weak pointer, and the
  // destructor also nulls the pointee.
  std::weak_ptr<PelsotBackdrop*> self = _self;
  _pattern->whenReady([self] {
    if (auto alive = self.lock(); alive && *alive) (*alive)->queue_draw();
  });
  queue_draw();
}

bool PelsotBackdrop::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const bool dark = ActiveTheme::brightness() == Brightness::dark;
  // Until the tile is ready a null image is passed. The background must come before the base
  // class's drawing, which paints the scaffold on top.
  paintBackdrop(cr, get_allocated_width(), get_allocated_height(), ActiveTheme::scheme().background,
                _pattern->ready() ? _pattern->image() : Cairo::RefPtr<Cairo::ImageSurface>{}, backdropOpacity(dark));
  return Gtk::Box::on_draw(cr);
}

}  // namespace brelo
