/*
 * Draws the Enigma mark as vector shapes with Cairo. Measures are fractions of the height, so one
 * routine serves every size, and the widget reserves the matching width, then centres the mark in
 * the space it is given. The painter saves and restores the context around its work.
 */
#include "screens/enigma/enigma_logo.h"

#include <cmath>

namespace brelo::enigma {

double logoWidth(double height) { return height * 3.6; }

void paintEnigmaLogo(const Cairo::RefPtr<Cairo::Context>& cr, double h) {
  cr->save();
  const double r = h * 0.44, cx = h * 0.5, cy = h * 0.5;
  // The rotor: a disc with 26 notches on its rim, a ring and a hub.
  cr->set_source_rgb(kAmber[0], kAmber[1], kAmber[2]);
  for (int i = 0; i < 26; ++i) {
    const double a = i * 2 * M_PI / 26;
    cr->save();
    cr->translate(cx, cy);
    cr->rotate(a);
    cr->rectangle(-h * 0.03, -r - h * 0.05, h * 0.06, h * 0.08);
    cr->fill();
    cr->restore();
  }
  cr->arc(cx, cy, r, 0, 2 * M_PI);
  cr->fill();
  cr->set_source_rgb(0.09, 0.08, 0.06);
  cr->arc(cx, cy, r * 0.72, 0, 2 * M_PI);
  cr->fill();
  cr->set_source_rgb(kAmber[0], kAmber[1], kAmber[2]);
  cr->arc(cx, cy, r * 0.22, 0, 2 * M_PI);
  cr->fill();
  // One letter in the rotor's window.
  cr->set_line_width(std::max(1.0, h * 0.05));
  cr->move_to(cx - r * 0.32, cy + r * 0.42);
  cr->line_to(cx, cy - r * 0.5);
  cr->line_to(cx + r * 0.32, cy + r * 0.42);
  cr->stroke();
  // The word.
  cr->select_font_face("serif", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_BOLD);
  cr->set_font_size(h * 0.62);
  Cairo::TextExtents ext;
  cr->get_text_extents("ENIGMA", ext);
  const double room = logoWidth(h) - h * 1.1;
  const double scale = ext.x_advance > room ? room / ext.x_advance : 1.0;
  // The baseline is set so that the middle of the letters' box falls on cy, with bearing and
  // height shrunk as the text will be. move_to comes before scale because the point is in unscaled
  // units. For h = 40 the word starts at 44 and has 144 - 44 = 100 to fill.
  cr->move_to(h * 1.1, cy - (ext.y_bearing + ext.height / 2) * scale);
  cr->scale(scale, scale);
  cr->show_text("ENIGMA");
  cr->restore();
}

EnigmaLogo::EnigmaLogo(double height) : _height(height) {
  set_size_request(static_cast<int>(std::ceil(logoWidth(height))), static_cast<int>(std::ceil(height)));
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  // Read out as the feature's name.
  if (auto acc = get_accessible()) acc->set_name("Enigma");
}

bool EnigmaLogo::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double w = get_allocated_width(), h = get_allocated_height();
  cr->translate((w - logoWidth(_height)) / 2, (h - _height) / 2);
  paintEnigmaLogo(cr, _height);
  return true;
}

}  // namespace brelo::enigma
