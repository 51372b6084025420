/*
 * Draws the conversation's icons as strokes and fills whose coordinates are fractions of a
 * square's side, so one set of shapes serves any size. ChatIcon::on_draw() picks the colour and
 * centres the square, then paintChatIcon() draws with whatever source the context holds. Callers
 * of the painter alone must set that source first.
 */
#include "views/chat_icons.h"

#include <gtkmm/stylecontext.h>

#include <cmath>

namespace brelo {

ChatIcon::ChatIcon(ChatIconKind kind, int size) : _kind(kind), _size(size) {
  set_size_request(size, size);
  // Keeps a taller parent from stretching the icon over its full height.
  set_valign(Gtk::ALIGN_CENTER);
}

bool ChatIcon::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Read at each draw, so the icon follows changes of state and theme.
  const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
  cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
  const double size = std::min(get_allocated_width(), get_allocated_height());
  cr->translate((get_allocated_width() - size) / 2, (get_allocated_height() - size) / 2);
  paintChatIcon(cr, _kind, size);
  return true;
}

void paintChatIcon(const Cairo::RefPtr<Cairo::Context>& cr, ChatIconKind kind, double s) {
  cr->save();
  // A side of 24 gives a line of 2, and small icons never go below 1.
  cr->set_line_width(std::max(1.0, s / 12));
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  switch (kind) {
    case ChatIconKind::envelopeClosed:
      cr->rectangle(s * 0.12, s * 0.25, s * 0.76, s * 0.52);
      cr->move_to(s * 0.12, s * 0.25);
      cr->line_to(s * 0.5, s * 0.55);
      cr->line_to(s * 0.88, s * 0.25);
      cr->stroke();
      break;
    case ChatIconKind::envelopeOpen:
      cr->move_to(s * 0.12, s * 0.42);
      cr->line_to(s * 0.5, s * 0.14);
      cr->line_to(s * 0.88, s * 0.42);
      cr->line_to(s * 0.88, s * 0.84);
      cr->line_to(s * 0.12, s * 0.84);
      cr->close_path();
      // The outline is closed, so the fold starts as a subpath of its own.
      cr->move_to(s * 0.12, s * 0.42);
      cr->line_to(s * 0.5, s * 0.66);
      cr->line_to(s * 0.88, s * 0.42);
      cr->stroke();
      break;
    case ChatIconKind::errorOutline:
      cr->arc(s / 2, s / 2, s * 0.4, 0, 2 * M_PI);
      cr->stroke();
      cr->move_to(s / 2, s * 0.28);
      cr->line_to(s / 2, s * 0.56);
      cr->stroke();
      // The dot is a small disc, filled instead of stroked.
      cr->arc(s / 2, s * 0.7, s * 0.05, 0, 2 * M_PI);
      cr->fill();
      break;
    case ChatIconKind::doubleDown:
      // Two chevrons, with tips at 0.45 and 0.7 of the side.
      for (double y : {0.25, 0.5}) {
        cr->move_to(s * 0.28, s * y);
        cr->line_to(s * 0.5, s * (y + 0.2));
        cr->line_to(s * 0.72, s * y);
      }
      cr->stroke();
      break;
    case ChatIconKind::reply:
      cr->move_to(s * 0.42, s * 0.22);
      cr->line_to(s * 0.16, s * 0.46);
      cr->line_to(s * 0.42, s * 0.7);
      // Back to the arrow's tip, where the curved tail begins.
      cr->move_to(s * 0.16, s * 0.46);
      cr->curve_to(s * 0.6, s * 0.46, s * 0.84, s * 0.52, s * 0.84, s * 0.82);
      cr->stroke();
      break;
  }
  cr->restore();
}

}  // namespace brelo
