#pragma once
// Which picture a mascot icon shows, decided from its fields and the theme.

#include <optional>
#include <string>

#include "theme/color_scheme.h"
#include "theme/pelsot_pose.h"
#include "theme/svg_picture.h"

namespace brelo {

struct PelsotPicture {
  PictureSource source;
  bool darkTable = false;   // colours go through the dark substitution table
  bool clipCircle = false;  // the square picture is clipped to a circle

  // Two icons showing the same picture share one rasterised image.
  friend bool operator==(const PelsotPicture& a, const PelsotPicture& b) {
    return a.source.svg == b.source.svg && a.source.assetPath == b.source.assetPath && a.darkTable == b.darkTable &&
           a.clipCircle == b.clipCircle;
  }
};

// The picture of `PelsotIcon(pose, size, colour, birdOnly, round)` in a theme of
// `brightness` whose primary colour is `primary`:
//  - the colour is the given one, or the primary when none is given and size ≤ 20;
//  - with a colour: the pose's silhouette in it;
//  - without, birdOnly: the plain bird of the brightness;
//  - otherwise round (as given, else size ≤ 56) with a round asset: that asset, as drawn;
//    else the pose's other asset or its tile, through the dark table in dark theme, clipped
//    to a circle when round was asked for.
PelsotPicture choosePelsotPicture(PelsotPose pose, double size, std::optional<Rgb> colour, bool birdOnly,
                                  std::optional<bool> round, Brightness brightness, Rgb primary);

// "assets/images/brelo/rond/<name>-<clair|sombre>.svg".
std::string roundAssetPath(std::string_view name, Brightness brightness);

}  // namespace brelo
