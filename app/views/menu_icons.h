#pragma once
// The drawn icons of the attach menu rows: the wheel, chifoumi, the shared expenses (24 × 24,
// outlines in the surrounding icon colour) and the chess knight (28 × 28).

#include "views/smooth_svg.h"

namespace brelo {

// Draws its SVG in the CSS colour of the widget; the class "on-surface-variant" gives the
// theme's colour unless the surroundings set their own icon colour.
class DrawnMenuIcon : public SmoothSvg {
 public:
  enum class Kind { wheel, chifoumi, bill };
  explicit DrawnMenuIcon(Kind kind);

 protected:
  void on_style_updated() override;

 private:
  Kind _kind;
};

class WheelMenuIcon : public DrawnMenuIcon {
 public:
  WheelMenuIcon() : DrawnMenuIcon(Kind::wheel) {}
};
class ChifoumiMenuIcon : public DrawnMenuIcon {
 public:
  ChifoumiMenuIcon() : DrawnMenuIcon(Kind::chifoumi) {}
};
class BillMenuIcon : public DrawnMenuIcon {
 public:
  BillMenuIcon() : DrawnMenuIcon(Kind::bill) {}
};

class ChessMenuIcon : public SmoothSvg {
 public:
  ChessMenuIcon() : SmoothSvg(PictureSource::asset("assets/chess/wN.svg"), false, 28) {}
};

// The SVG of a drawn icon in a colour.
std::string drawnMenuIconSvg(DrawnMenuIcon::Kind kind, Rgb colour);

}  // namespace brelo
