/*
 * Keeps the arguments the icon was built with and runs the picture choice again at each theme
 * change, since the result depends on the theme's brightness and primary colour.
 */
#include "views/pelsot_icon.h"

#include "theme/pelsot_icon_choice.h"
#include "theme/pelsot_theme.h"

namespace brelo {

namespace {

PelsotPicture pictureOf(PelsotPose pose, double size, std::optional<Rgb> color, bool birdOnly,
                        std::optional<bool> round) {
  return choosePelsotPicture(pose, size, color, birdOnly, round, ActiveTheme::brightness(),
                             ActiveTheme::scheme().primary);
}

}  // namespace

// The base class is built before the members, so the choice is made from the parameters, once for
// each part of the picture that it needs.
PelsotIcon::PelsotIcon(PelsotPose pose, double size, std::optional<Rgb> color, bool birdOnly,
                       std::optional<bool> round)
    : SmoothSvg(pictureOf(pose, size, color, birdOnly, round).source,
                pictureOf(pose, size, color, birdOnly, round).darkTable, size,
                pictureOf(pose, size, color, birdOnly, round).clipCircle),
      _pose(pose), _color(color), _birdOnly(birdOnly), _round(round) {
  // Widgets are trackable: the connection ends with the view.
  ActiveTheme::changed().connect(sigc::mem_fun(*this, &PelsotIcon::_choose));
}

void PelsotIcon::_choose() {
  // The size is not kept here but read back from the base class.
  PelsotPicture picture = pictureOf(_pose, size(), _color, _birdOnly, _round);
  setPicture(std::move(picture.source), picture.darkTable, picture.clipCircle);
}

}  // namespace brelo
