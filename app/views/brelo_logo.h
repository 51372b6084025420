#pragma once
// The application's logo, assets/images/brelo.svg.

#include "views/smooth_svg.h"

namespace brelo {

class BreloLogo : public SmoothSvg {
 public:
  explicit BreloLogo(double size);
};

}  // namespace brelo
