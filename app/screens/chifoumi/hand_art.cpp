/*
 * Paints a stone, a feather or a pair of scissors as Cairo vector shapes and shows one of them in
 * a square widget. paintHand scales the context so that 100 grid units fill the wanted size, then
 * hands over to one painter, which works in grid units alone. The painters lay their shapes from
 * back to front, so the order of the strokes decides what covers what. HandImage calls paintHand
 * at each draw with the side its allocation allows, and renews its accessible name when the
 * language changes.
 */
#include "screens/chifoumi/hand_art.h"

#include <atkmm/object.h>

#include <cmath>

#include "l10n/langue.h"

namespace brelo::chifoumi {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Splits 0xRRGGBB into three channels from 0 to 1: 0xE8762B gives 232, 118 and 43 over 255. The
// colour stays the source of later fills and strokes until another one is set.
void rgb(const Cairo::RefPtr<Cairo::Context>& cr, int hex, double alpha = 1.0) {
  cr->set_source_rgba(((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0, alpha);
}

void ellipse(const Cairo::RefPtr<Cairo::Context>& cr, double cx, double cy, double rx, double ry) {
  cr->save();
  cr->translate(cx, cy);
  cr->scale(rx, ry);
  cr->arc(0, 0, 1, 0, 2 * kPi);
  cr->restore();
}

void stone(const Cairo::RefPtr<Cairo::Context>& cr) {
  // The soft shadow it rests on.
  auto shadow = Cairo::RadialGradient::create(50, 84, 2, 50, 84, 38);
  shadow->add_color_stop_rgba(0, 0, 0, 0, 0.35);
  shadow->add_color_stop_rgba(1, 0, 0, 0, 0);
  cr->save();
  cr->translate(50, 84);
  cr->scale(1, 0.22);
  cr->arc(0, 0, 38, 0, 2 * kPi);
  // A Cairo path is not part of the saved state and keeps the scale it was built under. After the
  // restore it is still an ellipse of 38 by 8.36, while the gradient set next is read in plain
  // grid units.
  cr->restore();
  cr->set_source(shadow);
  cr->fill();
  // The stone: a smooth rounded lump, darker along its lower part.
  auto body = [&] {
    cr->move_to(20, 62);
    cr->curve_to(16, 44, 28, 26, 50, 24);
    cr->curve_to(72, 22, 86, 38, 84, 58);
    cr->curve_to(83, 74, 68, 84, 50, 84);
    cr->curve_to(32, 84, 22, 76, 20, 62);
    cr->close_path();
  };
  body();
  auto fill = Cairo::LinearGradient::create(40, 26, 60, 86);
  fill->add_color_stop_rgb(0, 0xB4 / 255.0, 0xB9 / 255.0, 0xC0 / 255.0);
  fill->add_color_stop_rgb(0.55, 0x8F / 255.0, 0x96 / 255.0, 0x9F / 255.0);
  fill->add_color_stop_rgb(1, 0x5F / 255.0, 0x67 / 255.0, 0x72 / 255.0);
  cr->set_source(fill);
  // Keeps the path, so the stroke below outlines the same lump; a plain fill would clear it.
  cr->fill_preserve();
  rgb(cr, 0x4D545E);
  cr->set_line_width(2);
  cr->stroke();
  // Two pale highlights at the upper left.
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  rgb(cr, 0xEEE8DC, 0.85);
  cr->set_line_width(3.2);
  // Angles start at the right and grow clockwise, since y points down: 1.12π to 1.32π is about
  // 202° to 238°, the upper left.
  cr->arc(48, 56, 24, 1.12 * kPi, 1.32 * kPi);
  cr->stroke();
  cr->set_line_width(2.2);
  cr->arc(48, 56, 18, 1.16 * kPi, 1.26 * kPi);
  cr->stroke();
  // A small dark crack and a few speckles.
  rgb(cr, 0x3B4048);
  cr->set_line_width(1.4);
  cr->move_to(66, 44);
  cr->line_to(70, 50);
  cr->line_to(68, 55);
  cr->line_to(72, 60);
  cr->stroke();
  const double speckles[][2] = {{38, 66}, {56, 72}, {62, 64}, {44, 46}, {74, 70}, {32, 56}};
  for (const auto& p : speckles) {
    rgb(cr, 0x5F6772, 0.8);
    cr->arc(p[0], p[1], 1.1, 0, 2 * kPi);
    cr->fill();
  }
}

void feather(const Cairo::RefPtr<Cairo::Context>& cr) {
  cr->save();
  // From here the origin is the middle of the grid, turned 35° clockwise: the tip (0, -44) lands
  // near (75, 14) and the foot of the shaft (0, 42) near (26, 84).
  cr->translate(50, 50);
  cr->rotate(35 * kPi / 180);
  // The vane: a long leaf from the tip (top) to the base, shaded teal → violet → light grey.
  auto vane = [&] {
    cr->move_to(0, -44);
    cr->curve_to(16, -30, 18, 6, 6, 28);
    cr->line_to(-6, 28);
    cr->curve_to(-18, 6, -16, -30, 0, -44);
    cr->close_path();
  };
  vane();
  auto shade = Cairo::LinearGradient::create(0, -44, 0, 28);
  shade->add_color_stop_rgb(0, 0x3E / 255.0, 0x9A / 255.0, 0x84 / 255.0);
  shade->add_color_stop_rgb(0.5, 0x8A / 255.0, 0x5F / 255.0, 0xA8 / 255.0);
  shade->add_color_stop_rgb(1, 0xBE / 255.0, 0xC3 / 255.0, 0xCB / 255.0);
  cr->set_source(shade);
  cr->fill_preserve();
  rgb(cr, 0x2B2F36, 0.6);
  cr->set_line_width(1);
  cr->stroke();
  // Pale notches along the edges.
  rgb(cr, 0xEEE8DC, 0.9);
  cr->set_line_width(1.6);
  const double notches[][4] = {{11.5, -22, 6, -19}, {13.5, -6, 7, -4}, {-12, -16, -6, -13}, {-13, 2, -7, 4}};
  for (const auto& n : notches) {
    cr->move_to(n[0], n[1]);
    cr->line_to(n[2], n[3]);
  }
  cr->stroke();
  // Faint barbs.
  rgb(cr, 0xFFFFFF, 0.25);
  cr->set_line_width(0.8);
  // Nine steps, from -36 to 20. The left barbs start 3 units below the right ones, and the shaft
  // drawn afterwards covers the roots of both.
  for (int k = -36; k <= 20; k += 7) {
    cr->move_to(0, k);
    cr->line_to(10, k - 6);
    cr->move_to(0, k + 3);
    cr->line_to(-10, k - 3);
  }
  cr->stroke();
  // The dark shaft, running out below the vane.
  rgb(cr, 0x2B2F36);
  cr->set_line_width(2);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->move_to(0, -42);
  cr->line_to(0, 42);
  cr->stroke();
  // Downy curls at the base.
  rgb(cr, 0xE9DFC9);
  cr->set_line_width(1.5);
  cr->arc(-5, 31, 3, 0.2 * kPi, 1.6 * kPi);
  cr->stroke();
  // The mirror of the first curl, 2 units lower: an angle a becomes π − a, so 0.2π to 1.6π turns
  // into 1.4π to 2.8π. The stroke in between clears the path, or a line would join the two arcs.
  cr->arc(5, 33, 3, 1.4 * kPi, 2.8 * kPi);
  cr->stroke();
  cr->restore();
}

void scissors(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Draws one upright blade turned by `angle` radians around the pivot at (50, 56). At -0.3 and
  // 0.3 the tips land near (36, 10) and (64, 10), and the second blade covers the first where they
  // meet.
  auto blade = [&](double angle) {
    cr->save();
    cr->translate(50, 56);
    cr->rotate(angle);
    cr->move_to(-4, 0);
    cr->curve_to(-5, -20, -3, -38, 0, -48);
    cr->curve_to(4, -36, 5, -18, 4, 0);
    cr->close_path();
    rgb(cr, 0xD7DBE0);
    cr->fill_preserve();
    rgb(cr, 0x2B2F36);
    cr->set_line_width(1.6);
    cr->stroke();
    rgb(cr, 0xFFFFFF, 0.8);
    cr->set_line_width(1);
    cr->move_to(1.5, -6);
    cr->line_to(0.5, -38);
    cr->stroke();
    cr->restore();
  };
  blade(-0.3);
  blade(0.3);
  // Two orange ring handles at the bottom.
  for (double side : {-1.0, 1.0}) {
    const double cx = 50 + side * 16, cy = 80;
    rgb(cr, 0xE8762B);
    cr->set_line_width(6);
    // A 6 wide stroke on radius 9 covers radii 6 to 12, which is where the two thin dark outlines
    // below run.
    cr->arc(cx, cy, 9, 0, 2 * kPi);
    cr->stroke();
    rgb(cr, 0x2B2F36, 0.7);
    cr->set_line_width(1);
    cr->arc(cx, cy, 12, 0, 2 * kPi);
    cr->stroke();
    cr->arc(cx, cy, 6, 0, 2 * kPi);
    cr->stroke();
    // Lighter glints.
    rgb(cr, 0xF6B48A);
    cr->set_line_width(2);
    cr->arc(cx, cy, 9, 1.15 * kPi, 1.45 * kPi);
    cr->stroke();
    // The arm from the ring to the pivot.
    rgb(cr, 0xE8762B);
    cr->set_line_width(5);
    // Each arm ends 3 units beyond the centre line, so the two cross at (50, 63) as on real
    // scissors: the right one runs from (60, 73) to (47, 60).
    cr->move_to(cx - side * 6, cy - 7);
    cr->line_to(50 - side * 3, 60);
    cr->stroke();
  }
  // The pivot screw with its light dot.
  rgb(cr, 0x2B2F36);
  cr->arc(50, 56, 4.5, 0, 2 * kPi);
  cr->fill();
  rgb(cr, 0xEEE8DC);
  cr->arc(49, 55, 1.3, 0, 2 * kPi);
  cr->fill();
}

}  // namespace

// The save and restore keep the scale, colours and line caps of a painter away from the caller.
// Line widths scale too: at size 50 a width of 2 gives 1. `size` has to be above zero, as Cairo
// rejects a scale of zero.
void paintHand(const Cairo::RefPtr<Cairo::Context>& cr, games::Hand hand, double size) {
  cr->save();
  cr->scale(size / 100.0, size / 100.0);
  switch (hand) {
    case games::Hand::pierre: stone(cr); break;
    case games::Hand::plume: feather(cr); break;
    case games::Hand::ciseaux: scissors(cr); break;
  }
  cr->restore();
}

HandImage::HandImage(games::Hand hand, double size) : _hand(hand), _size(size) {
  // Rounded up, so a size of 47.5 asks for 48 and the art is not squeezed below it.
  const int side = static_cast<int>(std::ceil(size));
  set_size_request(side, side);
  label();
  _language = Langue::current().addListener([this] { label(); });
}

void HandImage::label() {
  if (auto accessible = get_accessible()) accessible->set_name(games::handLabel(_hand));
}

bool HandImage::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Follows the allocation, not the requested size: in 60 × 40 the hand is 40 wide and starts 10
  // from the left.
  const double w = get_allocated_width(), h = get_allocated_height();
  const double side = std::min(w, h);
  cr->translate((w - side) / 2, (h - side) / 2);
  paintHand(cr, _hand, side);
  return true;
}

}  // namespace brelo::chifoumi
