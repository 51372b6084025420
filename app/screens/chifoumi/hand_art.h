#pragma once
// The three hands of chifoumi, drawn by us on a 100 × 100 grid: a grey stone (pierre), a tilted
// feather (plume) and open scissors (ciseaux). `paintHand` is a Cairo function (tested on image
// surfaces); `HandImage` is the square view of one hand.

#include <cairomm/context.h>
#include <gtkmm/drawingarea.h>

#include "kit/notifier.h"
#include "services/games/chifoumi_service.h"

namespace brelo::chifoumi {

// Draws `hand` filling a size × size square at the origin.
void paintHand(const Cairo::RefPtr<Cairo::Context>& cr, games::Hand hand, double size);

class HandImage : public Gtk::DrawingArea {
 public:
  HandImage(games::Hand hand, double size);
  games::Hand hand() const { return _hand; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  void label();
  games::Hand _hand;
  double _size;
  kit::ListenerHandle _language;  // the accessible label follows the language
};

}  // namespace brelo::chifoumi
