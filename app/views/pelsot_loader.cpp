/*
 * Draws an animated loader from three cached SVG layers tinted for the theme or a fixed colour. A
 * theme change fetches the layers again, and each one asks for a redraw when it becomes ready.
 * While the widget is mapped, a frame clock callback turns elapsed time into a cycle position,
 * which the draw handler passes to the painter with the layers.
 */
#include "views/pelsot_loader.h"

#include "l10n/langue.h"
#include "l10n/tr.h"

#include <atkmm/object.h>

#include <cmath>

#include "theme/pelsot_art.h"
#include "theme/pelsot_motion.h"
#include "theme/pelsot_painters.h"
#include "theme/pelsot_theme.h"

namespace brelo {

PelsotLoader::PelsotLoader(double size, std::optional<Rgb> color)
    : _size(size), _color(color), _self(std::make_shared<PelsotLoader*>(this)) {
  int side = static_cast<int>(std::ceil(size));
  set_size_request(side, side);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  _label();
  _language = Langue::current().addListener([this] { _label(); });
  // Widgets are trackable: the connection ends with the view.
  ActiveTheme::changed().connect(sigc::mem_fun(*this, &PelsotLoader::_layers));
  _layers();
}

PelsotLoader::~PelsotLoader() { *_self = nullptr; }

void PelsotLoader::_label() {
  if (auto accessible = get_accessible()) accessible->set_name(tr("Chargement"));
}

void PelsotLoader::_layers() {
  const bool dark = ActiveTheme::brightness() == Brightness::dark;
  // A colour given by the caller wins over the theme for both grains and bird; the layers are then
  // the same in light and dark.
  const Rgb grain = _color ? *_color : (dark ? palette::nearWhite : palette::pink);
  const BirdColors bird =
      _color ? BirdColors::mono(*_color) : (dark ? BirdColors::plainDark() : BirdColors::plainLight());
  const int px = rasterSize(_size, get_scale_factor());
  auto& cache = SvgCache::instance();
  _grains = cache.get(PictureSource::text(art::loaderGrainsSvg(grain)), false, px);
  _middle = cache.get(PictureSource::text(art::loaderMiddleGrainSvg(grain)), false, px);
  _bird = cache.get(PictureSource::text(art::loaderBirdSvg(bird)), false, px);
  // The callbacks can outlive this view, so they reach it through a weak pointer whose target the
  // destructor sets to null.
  std::weak_ptr<PelsotLoader*> self = _self;
  for (auto* entry : {&_grains, &_middle, &_bird}) {
    (*entry)->whenReady([self] {
      if (auto alive = self.lock(); alive && *alive) (*alive)->queue_draw();
    });
  }
  queue_draw();
}

void PelsotLoader::on_map() {
  Gtk::DrawingArea::on_map();
  // The cycle runs on the frame clock while the view is shown, and stops with it.
  _start = -1;
  _tick = gtk_widget_add_tick_callback(
      GTK_WIDGET(gobj()),
      [](GtkWidget*, GdkFrameClock* clock, gpointer data) -> gboolean {
        auto* self = static_cast<PelsotLoader*>(data);
        gint64 now = gdk_frame_clock_get_frame_time(clock);
        if (self->_start < 0) self->_start = now;
        // Frame times are in microseconds, hence the division. The remainder wraps the position,
        // which stays below 1: a cycle and a quarter gives 0.25.
        gint64 elapsedMs = (now - self->_start) / 1000;
        self->_position = double(elapsedMs % kLoaderCycleMs) / kLoaderCycleMs;
        self->queue_draw();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void PelsotLoader::on_unmap() {
  if (_tick) gtk_widget_remove_tick_callback(GTK_WIDGET(gobj()), _tick);
  // Zero marks that no callback is installed, so a repeated unmap does not remove it twice.
  _tick = 0;
  Gtk::DrawingArea::on_unmap();
}

bool PelsotLoader::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Nothing is drawn until all three layers are ready, so a partial bird never shows.
  if (!_grains->ready() || !_middle->ready() || !_bird->ready()) return true;
  double w = get_allocated_width(), h = get_allocated_height();
  // Centres the drawing when the allocation is larger than asked: 80 px for a size of 56 shifts it
  // by 12.
  cr->translate((w - _size) / 2, (h - _size) / 2);
  paintLoader(cr, _size, _position, _grains->image(), _middle->image(), _bird->image());
  return true;
}

CenteredPelsotLoader::CenteredPelsotLoader(std::optional<Glib::ustring> label)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), _loader(56) {
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  pack_start(_loader, Gtk::PACK_SHRINK);
  // The label widget exists only when a text was given; an empty text still creates one.
  if (label) {
    _label = std::make_unique<Gtk::Label>(*label);
    _label->get_style_context()->add_class("on-surface-variant");
    _label->set_justify(Gtk::JUSTIFY_CENTER);
    _label->set_line_wrap(true);
    pack_start(*_label, Gtk::PACK_SHRINK);
  }
  show_all_children();
}

}  // namespace brelo
