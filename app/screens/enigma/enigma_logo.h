#pragma once
// The mark of the Enigma feature, drawn by the program: a rotor wheel with its notched rim and
// the word ENIGMA beside it, in amber, at a given height (40 in the page's title bar, 24 in the
// composer's sheet, 20 on the card).

#include <gtkmm/drawingarea.h>

namespace brelo::enigma {

// The accent of everything Enigma.
inline constexpr double kAmber[3] = {0xFF / 255.0, 0xB3 / 255.0, 0x00 / 255.0};

// Draws the mark filling a box of `height` high, its natural width (`logoWidth`).
void paintEnigmaLogo(const Cairo::RefPtr<Cairo::Context>& cr, double height);
double logoWidth(double height);

class EnigmaLogo : public Gtk::DrawingArea {
 public:
  explicit EnigmaLogo(double height);
  double height() const { return _height; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  double _height;
};

}  // namespace brelo::enigma
