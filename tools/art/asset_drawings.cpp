/*
 * Builds the SVG picture files as text, by joining fragments on a 512 × 512 canvas. A background
 * comes first, then birds and props placed over it, and svgDocument wraps the result; later
 * fragments cover earlier ones, so the order of joining is the stacking order. Colours come from a
 * single light look, and the dark round pictures are made by substituting colours in the finished
 * light documents. Chess pieces follow a separate path with two fixed colours of their own.
 * Nothing here touches the disk: callers receive paths and text.
 */
#include "asset_drawings.h"

#include "theme/pelsot_art.h"
#include "theme/pelsot_icon_choice.h"
#include "theme/svg_picture.h"

namespace brelo::art {

namespace {

std::string hex(Rgb c) { return svgColor(c); }

// How a round or square picture is coloured.
struct Look {
  // The gradient runs from the top left corner to the bottom right.
  Rgb gradientFrom, gradientTo;
  // The back colours are for birds standing behind another one, as in "volee".
  BirdColors front, back;
  Rgb accent, accentInk;
};

Look lightLook() {
  return {palette::crimson, palette::deepCrimson, BirdColors::onTile(), BirdColors::onTile(true), palette::pink,
          palette::wine};
}

// Places the bird so that its own point (283, 282) lands on (cx, cy). With scale 0.74 and centre
// (290, 250) the shift is 290 - 209.42 = 80.58 and 250 - 208.68 = 41.32. SVG applies the rightmost
// transform first, so extra acts in the bird's own coordinates, before scaling and shifting.
std::string bird(const BirdColors& colours, double scale, double cx, double cy, bool withBeak = true,
                 const std::string& extra = {}) {
  return "<g transform=\"translate(" + std::to_string(cx - 283 * scale) + " " + std::to_string(cy - 282 * scale) +
         ") scale(" + std::to_string(scale) + ")" + extra + "\">" + birdElements(colours, withBeak) + "</g>";
}

std::string background(const Look& look, bool round) {
  // The gradient's id is fixed, so a document should hold only one of these backgrounds.
  std::string defs = "<defs><linearGradient id=\"fond\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"" +
                     hex(look.gradientFrom) + "\"/><stop offset=\"1\" stop-color=\"" + hex(look.gradientTo) +
                     "\"/></linearGradient></defs>";
  // The circle touches all four sides and leaves the corners transparent.
  if (round) return defs + "<circle cx=\"256\" cy=\"256\" r=\"256\" fill=\"url(#fond)\"/>";
  return defs + "<rect width=\"512\" height=\"512\" fill=\"url(#fond)\"/>";
}

std::string flyingBird(const Look& look) {
  // The tilt turns about the same point that bird() places, so it does not move the bird off (290,
  // 250). A negative angle turns it anticlockwise.
  return speedLinesElements(look.front.body) + bird(look.front, 0.74, 290, 250, true, " rotate(-14 283 282)");
}

std::string messageBird(const Look& look) {
  // The envelope covers part of the bird, and the dot comes last. The dot's centre is about 228.5
  // from the middle of the canvas, so with its radius of 26 it reaches 254.5 and just fits the
  // round background's 256.
  return bird(look.front, 0.72, 216, 236) + envelopeElements(look.front.body, look.accentInk) +
         "<circle cx=\"470\" cy=\"336\" r=\"26\" fill=\"" + hex(look.accent) + "\"/>";
}

// The drawing inside a round asset; the circle crops the corners, so birds sit a little smaller.
std::string roundDrawing(const std::string& name, const Look& look) {
  // Names are matched one by one, and a name that matches none gets the "reclamations" drawing.
  if (name == "debout") return bird(look.front, 0.74, 256, 262);
  if (name == "envoi") return flyingBird(look);
  if (name == "nouveau-message") return messageBird(look);
  if (name == "scelle") return bird(look.front, 0.7, 226, 250) + padlockElements(look.accent, look.accentInk);
  // The two smaller birds are drawn first so that the larger one overlaps them.
  if (name == "volee") {
    return bird(look.back, 0.4, 160, 170) + bird(look.back, 0.4, 350, 160) + bird(look.front, 0.58, 252, 322);
  }
  // reclamations
  const double s = 0.7, cx = 226, cy = 258;
  // The megaphone is drawn in the bird's coordinates, so its group repeats the transform that
  // bird() computes, here a shift of (27.9, 60.6) at scale 0.7. Changing one without the other
  // would pull them apart. The beak is left out of this bird.
  return bird(look.front, s, cx, cy, false) + "<g transform=\"translate(" + std::to_string(cx - 283 * s) + " " +
         std::to_string(cy - 282 * s) + ") scale(" + std::to_string(s) + ")\">" + megaphoneElements(look.accent) + "</g>";
}

// The chess pieces: one silhouette per kind on a 512 × 512 canvas, standing on the same base.
// White pieces are light with a dark outline; black pieces are dark with light inner lines, so
// both read on the light and the dark squares of the board.
std::string chessPieceSvg(char kind, bool white) {
  const std::string ink = "#1c1014";
  const std::string paper = "#fffafb";
  const std::string fill = white ? paper : ink;
  // Inner lines take the colour opposite to the fill, while the outline is dark for both sides. A
  // black piece therefore shows its details only through this colour.
  const std::string line = white ? ink : paper;
  auto shape = [&](const std::string& d) {
    return "<path fill=\"" + fill + "\" stroke=\"" + ink + "\" stroke-width=\"20\" stroke-linejoin=\"round\" d=\"" + d +
           "\"/>";
  };
  auto ball = [&](int cx, int cy, int r) {
    return "<circle cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\" r=\"" + std::to_string(r) +
           "\" fill=\"" + fill + "\" stroke=\"" + ink + "\" stroke-width=\"20\"/>";
  };
  auto detail = [&](const std::string& d) {
    return "<path fill=\"none\" stroke=\"" + line + "\" stroke-width=\"14\" stroke-linecap=\"round\" d=\"" + d + "\"/>";
  };
  // The base spans x 118 to 394, centred on 256, and starts at y = 410, where the bodies end. It
  // is added last, so it covers their lower outline.
  const std::string base = "<rect x=\"118\" y=\"410\" width=\"276\" height=\"54\" rx=\"18\" fill=\"" + fill +
                           "\" stroke=\"" + ink + "\" stroke-width=\"20\"/>";
  std::string body;
  switch (kind) {
    case 'P':
      body = shape("M224 262C220 326 194 372 160 410H352C318 372 292 326 288 262Z") +
             shape("M206 226H306L296 262H216Z") + ball(256, 160, 62);
      break;
    case 'R':
      body = shape("M172 410L186 236H326L340 410Z") +
             shape("M146 92H200V134H232V92H280V134H312V92H366V204L326 236H186L146 204Z") +
             detail("M196 292H316M192 356H320");
      break;
    case 'B':
      body = shape("M214 344C212 372 192 394 166 410H346C320 394 300 372 298 344Z") +
             shape("M198 308H314L300 344H212Z") +
             shape("M256 116C194 158 168 214 182 268C188 294 212 308 256 308C300 308 324 294 330 268C344 214 318 158 256 116Z") +
             ball(256, 88, 26) + detail("M284 178L236 240");
      break;
    case 'N':
      // The knight is one closed outline; the eye and the mane line are laid over it in the inner
      // line colour.
      body = shape("M268 72C352 84 420 152 424 262C428 336 412 376 404 410H150C150 364 186 330 238 298C252 290 258 276 250 "
                   "262C226 280 198 286 170 284C150 296 132 300 114 290C94 278 90 254 104 236C138 194 160 160 176 126C188 "
                   "104 202 92 214 88L226 50L252 80Z") +
             detail("M150 204L168 196") +
             "<circle cx=\"214\" cy=\"160\" r=\"14\" fill=\"" + line + "\"/>" + detail("M300 110C360 150 384 220 380 300");
      break;
    case 'Q':
      // The balls sit on the five points of the crown, each centred 10 or 12 units above its tip:
      // the middle tip is at y = 108 and its ball at 96.
      body = shape("M168 374H344L354 410H158Z") +
             shape("M118 166L174 374H338L394 166L322 258L326 130L270 246L256 108L242 246L186 130L190 258Z") +
             ball(118, 156, 24) + ball(186, 120, 24) + ball(256, 96, 24) + ball(326, 120, 24) + ball(394, 156, 24) +
             detail("M186 334H326");
      break;
    // Any letter other than the five above also draws a king.
    default:  // 'K'
      body = shape("M168 374H344L354 410H158Z") +
             shape("M256 150C220 150 206 178 214 210C160 178 108 206 118 256C126 300 168 330 176 374H336C344 330 386 300 394 "
                   "256C404 206 352 178 298 210C306 178 292 150 256 150Z") +
             shape("M242 44H270V76H300V102H270V150H242V102H212V76H242Z") + detail("M256 176V300M186 334H326");
      break;
  }
  return svgDocument(body + base);
}

}  // namespace

std::string trayIconSvg() {
  // There is only a light version, with the bird placed exactly as in the logo.
  return svgDocument(background(lightLook(), true) + bird(BirdColors::onTile(), 0.8, 256, 262));
}

std::vector<AssetFile> assetDrawings() {
  std::vector<AssetFile> files;
  // Each name gives a light and a dark file, so this loop adds 12 of the 27 entries.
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
  // The logo has rounded corners and its own gradient id, so it does not use background().
  files.push_back({"assets/images/brelo.svg",
                   svgDocument("<defs><linearGradient id=\"logo\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"" +
                               hex(palette::crimson) + "\"/><stop offset=\"1\" stop-color=\"" + hex(palette::deepCrimson) +
                               "\"/></linearGradient></defs><rect width=\"512\" height=\"512\" rx=\"112\" fill=\"url(#logo)\"/>" +
                               bird(BirdColors::onTile(), 0.8, 256, 262))});
  // The std::string matters: looping over the bare literal would also visit its closing null
  // character, which would draw a king under a broken file name. Each letter gives two files, such
  // as wK.svg and then bK.svg.
  for (char kind : std::string("KQRBNP"))
    for (bool white : {true, false})
      files.push_back({std::string("assets/chess/") + (white ? "w" : "b") + kind + ".svg", chessPieceSvg(kind, white)});
  return files;
}

}  // namespace brelo::art
