#include "asset_drawings.h"

#include "theme/pelsot_art.h"
#include "theme/pelsot_icon_choice.h"
#include "theme/svg_picture.h"

namespace brelo::art {

namespace {

std::string hex(Rgb c) { return svgColor(c); }

// How a round or square picture is coloured.
struct Look {
  Rgb gradientFrom, gradientTo;
  BirdColors front, back;
  Rgb accent, accentInk;
};

Look lightLook() {
  return {palette::crimson, palette::deepCrimson, BirdColors::onTile(), BirdColors::onTile(true), palette::pink,
          palette::wine};
}

std::string bird(const BirdColors& colours, double scale, double cx, double cy, bool withBeak = true,
                 const std::string& extra = {}) {
  return "<g transform=\"translate(" + std::to_string(cx - 283 * scale) + " " + std::to_string(cy - 282 * scale) +
         ") scale(" + std::to_string(scale) + ")" + extra + "\">" + birdElements(colours, withBeak) + "</g>";
}

std::string background(const Look& look, bool round) {
  std::string defs = "<defs><linearGradient id=\"fond\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"" +
                     hex(look.gradientFrom) + "\"/><stop offset=\"1\" stop-color=\"" + hex(look.gradientTo) +
                     "\"/></linearGradient></defs>";
  if (round) return defs + "<circle cx=\"256\" cy=\"256\" r=\"256\" fill=\"url(#fond)\"/>";
  return defs + "<rect width=\"512\" height=\"512\" fill=\"url(#fond)\"/>";
}

std::string flyingBird(const Look& look) {
  return speedLinesElements(look.front.body) + bird(look.front, 0.74, 290, 250, true, " rotate(-14 283 282)");
}

std::string messageBird(const Look& look) {
  return bird(look.front, 0.72, 216, 236) + envelopeElements(look.front.body, look.accentInk) +
         "<circle cx=\"470\" cy=\"336\" r=\"26\" fill=\"" + hex(look.accent) + "\"/>";
}

// The drawing inside a round asset; the circle crops the corners, so birds sit a little smaller.
std::string roundDrawing(const std::string& name, const Look& look) {
  if (name == "debout") return bird(look.front, 0.74, 256, 262);
  if (name == "envoi") return flyingBird(look);
  if (name == "nouveau-message") return messageBird(look);
  if (name == "scelle") return bird(look.front, 0.7, 226, 250) + padlockElements(look.accent, look.accentInk);
  if (name == "volee") {
    return bird(look.back, 0.4, 160, 170) + bird(look.back, 0.4, 350, 160) + bird(look.front, 0.58, 252, 322);
  }
  // reclamations
  const double s = 0.7, cx = 226, cy = 258;
  return bird(look.front, s, cx, cy, false) + "<g transform=\"translate(" + std::to_string(cx - 283 * s) + " " +
         std::to_string(cy - 282 * s) + ") scale(" + std::to_string(s) + ")\">" + megaphoneElements(look.accent) + "</g>";
}

std::string knightSvg() {
  // A white knight: light body with a dark outline, facing left, on a round base.
  const std::string ink = "#1c1014";
  return svgDocument(
      "<path fill=\"#fffafb\" stroke=\"" + ink +
      "\" stroke-width=\"22\" stroke-linejoin=\"round\" d=\"M268 72C352 84 420 152 424 262C428 336 412 388 404 428"
      "H150C150 372 186 332 238 298C252 290 258 276 250 262C226 280 198 286 170 284C150 296 132 300 114 290"
      "C94 278 90 254 104 236C138 194 160 160 176 126C188 104 202 92 214 88L226 50L252 80Z\"/>"
      "<path fill=\"none\" stroke=\"" + ink + "\" stroke-width=\"18\" stroke-linecap=\"round\" d=\"M150 204L168 196\"/>"
      "<circle cx=\"214\" cy=\"160\" r=\"14\" fill=\"" + ink + "\"/>"
      "<rect x=\"120\" y=\"428\" width=\"316\" height=\"46\" rx=\"16\" fill=\"#fffafb\" stroke=\"" + ink +
      "\" stroke-width=\"22\"/>");
}

}  // namespace

std::string trayIconSvg() {
  return svgDocument(background(lightLook(), true) + bird(BirdColors::onTile(), 0.8, 256, 262));
}

std::vector<AssetFile> assetDrawings() {
  std::vector<AssetFile> files;
  for (const char* name : {"debout", "envoi", "nouveau-message", "scelle", "volee", "reclamations"}) {
    files.push_back({roundAssetPath(name, Brightness::light),
                     svgDocument(background(lightLook(), true) + roundDrawing(name, lightLook()))});
    // The dark round poses are the light ones read through the dark table, so they match the
    // dark tiles drawn by the program.
    files.push_back({roundAssetPath(name, Brightness::dark),
                     substituteColors(svgDocument(background(lightLook(), true) + roundDrawing(name, lightLook())),
                                      darkTileTable())});
  }
  // The two square pose pictures use the palette's own colours, so the dark table applies.
  files.push_back({"assets/images/brelo/envoyer.svg", svgDocument(background(lightLook(), false) + flyingBird(lightLook()))});
  files.push_back({"assets/images/brelo/nouveau-message.svg",
                   svgDocument(background(lightLook(), false) + messageBird(lightLook()))});
  files.push_back({"assets/images/brelo.svg",
                   svgDocument("<defs><linearGradient id=\"logo\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"" +
                               hex(palette::crimson) + "\"/><stop offset=\"1\" stop-color=\"" + hex(palette::deepCrimson) +
                               "\"/></linearGradient></defs><rect width=\"512\" height=\"512\" rx=\"112\" fill=\"url(#logo)\"/>" +
                               bird(BirdColors::onTile(), 0.8, 256, 262))});
  files.push_back({"assets/chess/wN.svg", knightSvg()});
  return files;
}

}  // namespace brelo::art
