/*
 * Draws already rasterised pictures onto a Cairo context: scaled, turned about a pivot, mirrored
 * or tiled. The picture painters share one helper that fits an image to a square and skips a null
 * one, so a layer still pending leaves the others in place. Transforms, clips and sources are set
 * between save and restore, so the caller gets its own back.
 */
#include "theme/pelsot_painters.h"

#include <cmath>

#include "theme/pelsot_art.h"
#include "theme/pelsot_motion.h"

namespace brelo {

namespace {

constexpr double kPi = 3.14159265358979323846;

void drawScaled(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::ImageSurface>& image,
                double size, double alpha = 1) {
  if (!image || size <= 0) return;
  cr->save();
  // Maps image pixels to the wanted size: a 192 px image at size 24 is scaled by 0.125 on both
  // axes.
  cr->scale(size / image->get_width(), size / image->get_height());
  cr->set_source(image, 0, 0);
  auto pattern = cr->get_source();
  Cairo::RefPtr<Cairo::SurfacePattern>::cast_dynamic(pattern)->set_filter(Cairo::FILTER_GOOD);
  if (alpha >= 1) {
    cr->paint();
  } else if (alpha > 0) {
    cr->paint_with_alpha(alpha);
  }
  cr->restore();
}

}  // namespace

void paintPicture(const Cairo::RefPtr<Cairo::Context>& cr, const Cairo::RefPtr<Cairo::ImageSurface>& image,
                  double size, bool clipCircle) {
  if (!image) return;
  cr->save();
  if (clipCircle) {
    cr->arc(size / 2, size / 2, size / 2, 0, 2 * kPi);
    cr->clip();
  }
  drawScaled(cr, image, size);
  cr->restore();
}

void paintLoader(const Cairo::RefPtr<Cairo::Context>& cr, double size, double x,
                 const Cairo::RefPtr<Cairo::ImageSurface>& grains,
                 const Cairo::RefPtr<Cairo::ImageSurface>& middleGrain,
                 const Cairo::RefPtr<Cairo::ImageSurface>& bird) {
  drawScaled(cr, grains, size);
  drawScaled(cr, middleGrain, size, loaderGrainOpacity(x));
  cr->save();
  double px = size * art::kLoaderPivotX, py = size * art::kLoaderPivotY;
  cr->translate(px, py);
  cr->rotate(loaderTilt(x) * kPi / 180);  // positive is clockwise on screen
  // Cairo applies the last transform first: the pivot moves to the origin, the turn happens there,
  // then it moves back. At size 512 the pivot is (130, 404).
  cr->translate(-px, -py);
  drawScaled(cr, bird, size);
  cr->restore();
}

void paintPusher(const Cairo::RefPtr<Cairo::Context>& cr, double size, double lean,
                 const Cairo::RefPtr<Cairo::ImageSurface>& bird) {
  cr->save();
  // Mirror last: applied to the turned drawing, the bird faces left and leans forward.
  cr->translate(size, 0);
  // With the translation this maps x to size − x, so the mirrored bird stays inside its square.
  cr->scale(-1, 1);
  double px = size * art::kPusherPivotX, py = size * art::kPusherPivotY;
  cr->translate(px, py);
  cr->rotate(lean * 28 * kPi / 180);
  cr->translate(-px, -py);
  drawScaled(cr, bird, size);
  cr->restore();
}

void paintBackdrop(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgb background,
                   const Cairo::RefPtr<Cairo::ImageSurface>& tile, double opacity) {
  cr->save();
  cr->rectangle(0, 0, width, height);
  // paint() fills the whole clip, so without this the colour and the repeated tile would run past
  // width × height.
  cr->clip();
  cr->set_source_rgb(background.red(), background.green(), background.blue());
  cr->paint();
  if (tile) {
    auto pattern = Cairo::SurfacePattern::create(tile);
    pattern->set_extend(Cairo::EXTEND_REPEAT);
    cr->set_source(pattern);
    cr->paint_with_alpha(opacity);
  }
  cr->restore();
}

}  // namespace brelo
