/*
 * Produces the menu icons' SVG text in a given colour and redraws it when the widget's style
 * changes. The constructor starts from the theme's colour, then on_style_updated replaces it with
 * the CSS one.
 */
#include "views/menu_icons.h"

#include <cmath>

#include "theme/pelsot_art.h"
#include "theme/pelsot_theme.h"

namespace brelo {

std::string drawnMenuIconSvg(DrawnMenuIcon::Kind kind, Rgb colour) {
  switch (kind) {
    case DrawnMenuIcon::Kind::wheel: return art::wheelIconSvg(colour);
    case DrawnMenuIcon::Kind::chifoumi: return art::chifoumiIconSvg(colour);
    case DrawnMenuIcon::Kind::bill: return art::billIconSvg(colour);
  }
  // Reached only by a value outside the enumerators.
  return art::wheelIconSvg(colour);
}

DrawnMenuIcon::DrawnMenuIcon(Kind kind)
    : SmoothSvg(PictureSource::text(drawnMenuIconSvg(kind, ActiveTheme::scheme().onSurfaceVariant)), false, 24),
      _kind(kind) {
  get_style_context()->add_class("on-surface-variant");
}

void DrawnMenuIcon::on_style_updated() {
  SmoothSvg::on_style_updated();
  Gdk::RGBA c = get_style_context()->get_color(get_state_flags());
  // CSS channels run from 0 to 1; they are clamped, then rounded, so 0.5 becomes 128.
  auto channel = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  setPicture(PictureSource::text(drawnMenuIconSvg(_kind, Rgb{channel(c.get_red()), channel(c.get_green()),
                                                                 channel(c.get_blue())})),
             false);
}

}  // namespace brelo
