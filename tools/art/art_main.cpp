// brelo_art: draws the mascot's pictures so a person can look at them.
//
//   brelo_art shots <folder>    writes PNGs of every pose in the light and the dark theme
//                               (one picture per pose and theme, and one sheet per theme
//                               with the loader, the pusher, the menu icons and the backdrop)
//   brelo_art assets <root>     rewrites the picture files under <root>/assets from their
//                               compositions (the round poses, the two square poses, the
//                               logo, the chess knight and the tray icon)
//
// The shots go through the same choice of picture, cache and painters as the views.

#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "asset_drawings.h"
#include "theme/color_scheme.h"
#include "theme/pelsot_art.h"
#include "theme/pelsot_icon_choice.h"
#include "theme/pelsot_motion.h"
#include "theme/pelsot_painters.h"
#include "theme/svg_picture.h"

namespace fs = std::filesystem;
using namespace brelo;

namespace {

constexpr double kScale = 2;  // the shots are drawn at twice the logical size

void setColour(const Cairo::RefPtr<Cairo::Context>& cr, Rgb c) { cr->set_source_rgb(c.red(), c.green(), c.blue()); }

void label(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, const std::string& text, Rgb colour) {
  cr->save();
  setColour(cr, colour);
  cr->select_font_face("sans-serif", Cairo::FONT_SLANT_NORMAL, Cairo::FONT_WEIGHT_NORMAL);
  cr->set_font_size(11);
  cr->move_to(x, y);
  cr->show_text(text);
  cr->restore();
}

// Draws what PelsotIcon shows for these fields, at (x, y).
void icon(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, PelsotPose pose, double size,
          std::optional<Rgb> colour, bool birdOnly, std::optional<bool> round, const ColorScheme& scheme) {
  PelsotPicture picture = choosePelsotPicture(pose, size, colour, birdOnly, round, scheme.brightness, scheme.primary);
  auto entry = SvgCache::instance().getNow(picture.source, picture.darkTable, rasterSize(size, kScale));
  cr->save();
  cr->translate(x, y);
  paintPicture(cr, entry->image(), size, picture.clipCircle);
  cr->restore();
}

Cairo::RefPtr<Cairo::ImageSurface> image(const std::string& svg, double size) {
  return SvgCache::instance().getNow(PictureSource::text(svg), false, rasterSize(size, kScale))->image();
}

void save(const Cairo::RefPtr<Cairo::ImageSurface>& surface, const fs::path& path) {
  surface->write_to_png(path.string());
  std::printf("%s\n", path.c_str());
}

Cairo::RefPtr<Cairo::ImageSurface> canvas(double width, double height, Rgb background,
                                          Cairo::RefPtr<Cairo::Context>& cr) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, static_cast<int>(width * kScale),
                                             static_cast<int>(height * kScale));
  cr = Cairo::Context::create(surface);
  cr->scale(kScale, kScale);
  setColour(cr, background);
  cr->paint();
  return surface;
}

void posePicture(PelsotPose pose, const ColorScheme& scheme, const fs::path& folder, const std::string& theme) {
  // The pose as the views show it: square picture, round picture, silhouette, plain bird.
  Cairo::RefPtr<Cairo::Context> cr;
  auto surface = canvas(420, 150, scheme.surface, cr);
  icon(cr, 10, 10, pose, 112, std::nullopt, false, std::nullopt, scheme);
  icon(cr, 134, 38, pose, 56, std::nullopt, false, std::nullopt, scheme);
  icon(cr, 202, 38, pose, 56, scheme.primary, false, std::nullopt, scheme);
  icon(cr, 270, 38, pose, 56, std::nullopt, true, std::nullopt, scheme);
  icon(cr, 338, 50, pose, 20, std::nullopt, false, std::nullopt, scheme);
  label(cr, 10, 140, std::string(poseName(pose)) + " (" + theme + ")", scheme.onSurface);
  save(surface, folder / ("pose-" + std::string(poseName(pose)) + "-" + theme + ".png"));
}

void sheet(const ColorScheme& scheme, const fs::path& folder, const std::string& theme) {
  const bool dark = scheme.brightness == Brightness::dark;
  Cairo::RefPtr<Cairo::Context> cr;
  auto surface = canvas(640, 720, scheme.surface, cr);

  // Backdrop across the top.
  auto tile = SvgCache::instance().getNow(PictureSource::text(art::backdropTileSvg(backdropColour(dark))), false,
                                          static_cast<int>(art::kBackdropTileSize * kScale));
  cr->save();
  cr->translate(0, 0);
  cr->scale(1 / kScale, 1 / kScale);
  paintBackdrop(cr, 640 * kScale, 200 * kScale, scheme.background, tile->image(), backdropOpacity(dark));
  cr->restore();
  label(cr, 10, 192, "PelsotBackdrop", scheme.onSurface);

  // Every pose, square and round.
  double x = 10;
  for (PelsotPose pose : kAllPelsotPoses) {
    icon(cr, x, 212, pose, 72, std::nullopt, false, std::nullopt, scheme);
    icon(cr, x + 12, 292, pose, 48, std::nullopt, false, std::nullopt, scheme);
    label(cr, x, 356, std::string(poseName(pose)), scheme.onSurfaceVariant);
    x += 78;
  }

  // Loader frames across one cycle.
  Rgb grain = dark ? palette::nearWhite : palette::pink;
  auto grains = image(art::loaderGrainsSvg(grain), 56);
  auto middle = image(art::loaderMiddleGrainSvg(grain), 56);
  auto bird = image(art::loaderBirdSvg(dark ? BirdColors::plainDark() : BirdColors::plainLight()), 56);
  for (int i = 0; i < 9; ++i) {
    double position = i / 9.0 + 0.04;
    cr->save();
    cr->translate(10 + i * 68, 378);
    paintLoader(cr, 56, position, grains, middle, bird);
    cr->restore();
  }
  label(cr, 10, 450, "PelsotLoader, one cycle", scheme.onSurface);

  // Pusher at rest, half and full lean.
  auto pusher = image(art::pusherSvg(), 96);
  for (int i = 0; i < 3; ++i) {
    cr->save();
    cr->translate(10 + i * 106, 468);
    paintPusher(cr, 96, i / 2.0, pusher);
    cr->restore();
  }
  label(cr, 10, 578, "PelsotPusher lean 0, 0.5, 1", scheme.onSurface);

  // Menu icons and the logo.
  const std::string menus[] = {art::wheelIconSvg(scheme.onSurfaceVariant), art::chifoumiIconSvg(scheme.onSurfaceVariant),
                               art::billIconSvg(scheme.onSurfaceVariant)};
  for (int i = 0; i < 3; ++i) {
    cr->save();
    cr->translate(350 + i * 56, 480);
    paintPicture(cr, image(menus[i], 48), 48);
    cr->restore();
  }
  cr->save();
  cr->translate(350 + 3 * 56, 480);
  paintPicture(cr, SvgCache::instance().getNow(PictureSource::asset("assets/chess/wN.svg"), false, rasterSize(48, kScale))->image(), 48);
  cr->restore();
  label(cr, 350, 546, "wheel, chifoumi, bill, chess", scheme.onSurface);
  cr->save();
  cr->translate(10, 596);
  paintPicture(cr, SvgCache::instance().getNow(PictureSource::asset("assets/images/brelo.svg"), false, rasterSize(96, kScale))->image(), 96);
  cr->restore();
  label(cr, 116, 650, "BreloLogo", scheme.onSurface);
  save(surface, folder / ("sheet-" + theme + ".png"));
}

int shots(const fs::path& folder) {
  fs::create_directories(folder);
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const ColorScheme scheme = pelsotScheme(b);
    const std::string theme = b == Brightness::dark ? "sombre" : "clair";
    for (PelsotPose pose : kAllPelsotPoses) posePicture(pose, scheme, folder, theme);
    sheet(scheme, folder, theme);
  }
  return 0;
}

int assets(const fs::path& root) {
  for (const auto& file : art::assetDrawings()) {
    fs::path path = root / file.path;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << file.svg << "\n";
    std::printf("%s\n", path.c_str());
  }
  fs::path tray = root / "assets/images/varlette_tray.png";
  fs::create_directories(tray.parent_path());
  rasteriseSvg(art::trayIconSvg(), 64)->write_to_png(tray.string());
  std::printf("%s\n", tray.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "shots") {
    int status = shots(argv[2]);
    // The labels load fonts; give fontconfig's caches back so leak checkers see a clean exit.
    cairo_debug_reset_static_data();
    FcFini();
    return status;
  }
  if (argc == 3 && std::string(argv[1]) == "assets") return assets(argv[2]);
  std::fprintf(stderr, "usage: brelo_art shots <folder> | brelo_art assets <source root>\n");
  return 2;
}
