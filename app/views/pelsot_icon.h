#pragma once
// The mascot icon in one of its eight poses; follows the theme's brightness.

#include <optional>

#include "theme/palette.h"
#include "theme/pelsot_pose.h"
#include "views/smooth_svg.h"

namespace brelo {

class PelsotIcon : public SmoothSvg {
 public:
  // `round` absent: round for a size of at most 56.
  PelsotIcon(PelsotPose pose, double size, std::optional<Rgb> color = {}, bool birdOnly = false,
             std::optional<bool> round = {});

 private:
  void _choose();

  PelsotPose _pose;
  std::optional<Rgb> _color;
  bool _birdOnly;
  std::optional<bool> _round;
};

}  // namespace brelo
