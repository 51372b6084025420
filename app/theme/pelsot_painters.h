#pragma once
// Painters of the mascot views: plain Cairo functions of their inputs, so they can be
// checked on an image surface without a display.

#include <cairomm/context.h>
#include <cairomm/surface.h>

#include "theme/palette.h"

namespace brelo {

// Draws `image` scaled to size × size at the origin, clipped to the inscribed circle when
// asked. Nothing is drawn for a null image (a picture still pending).
void paintPicture(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::ImageSurface>& image,
                  double size, bool clipCircle = false);

// The three layers of the loader at cycle position `x`: the two grains, the middle grain
// at its opacity, the bird turned clockwise about the loader's pivot.
void paintLoader(const Cairo::RefPtr<Cairo::Context>& cr, double size, double x,
                 const Cairo::RefPtr<Cairo::ImageSurface>& grains,
                 const Cairo::RefPtr<Cairo::ImageSurface>& middleGrain,
                 const Cairo::RefPtr<Cairo::ImageSurface>& bird);

// The pushing bird: turned clockwise by lean × 28° about its pivot, then mirrored left to right.
void paintPusher(const Cairo::RefPtr<Cairo::Context>& cr, double size, double lean,
                 const Cairo::RefPtr<Cairo::ImageSurface>& bird);

// The page backdrop: the background colour, then the tile repeated from the top left as one
// layer at `opacity`. A null tile (still pending) paints the background only.
void paintBackdrop(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgb background,
                   const Cairo::RefPtr<Cairo::ImageSurface>& tile, double opacity);

// The backdrop's opacity and pattern colour for a theme.
inline double backdropOpacity(bool dark) { return dark ? 0.045 : 0.055; }
inline Rgb backdropColour(bool dark) { return dark ? palette::white : palette::deepCrimson; }

}  // namespace brelo
