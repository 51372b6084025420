/*
 * Loads the logo asset into a SmoothSvg and gives screen readers its name.
 */
#include "views/brelo_logo.h"

#include <atkmm/object.h>

namespace brelo {

BreloLogo::BreloLogo(double size) : SmoothSvg(PictureSource::asset("assets/images/brelo.svg"), false, size) {
  if (auto accessible = get_accessible()) accessible->set_name("Brelo");
}

}  // namespace brelo
