/*
 * Builds the application's drawings as SVG text by joining strings. Functions ending in Elements
 * return bare shapes that can be combined; those ending in Svg wrap them in a complete document.
 * Almost every picture starts from the one bird, drawn at fixed coordinates and then moved and
 * scaled by a group, with props such as the padlock laid over it. Later elements paint over
 * earlier ones, so the order of the joins is part of each drawing. The tile background is 512
 * units square and the small icons 24.
 */
#include "theme/pelsot_art.h"

#include <cstdio>

namespace brelo::art {

namespace {

// The outline of the bird's body: round head at the top right, full breast, tail at the
// lower left. The eye sits in the head and the beak points right from its side.
constexpr std::string_view kBody =
    "M300 78C362 78 408 124 410 186C411 214 404 240 392 262C432 306 446 372 418 420"
    "C392 466 330 486 268 482C230 480 196 470 170 454L96 486L124 420"
    "C100 382 96 330 118 288C138 250 180 232 194 204C196 132 238 78 300 78Z";
// The eye as a path (so a silhouette can cut it out with the even-odd rule).
constexpr std::string_view kEyePath = "M362 168A40 40 0 1 0 282 168A40 40 0 1 0 362 168Z";
// An open curve, meant to be stroked and not filled.
constexpr std::string_view kWing = "M178 330C226 296 300 300 344 344C306 392 236 414 176 404";
// Its base starts near x 400, inside the breast, whose edge reaches x 410, so no gap shows between
// beak and body.
constexpr std::string_view kBeak = "M400 178L470 206L398 236Z";

std::string c(Rgb colour) { return svgColor(colour); }

// Writes up to six significant digits without trailing zeros: 256.0 becomes "256" and 0.74 stays
// "0.74".
std::string num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A group that moves and scales what it holds.
std::string group(double dx, double dy, double scale, std::string_view inner, std::string_view extra = {}) {
  // SVG applies the list from right to left, so a point is scaled first and moved afterwards, and
  // the offsets are in the units of the surrounding drawing. The extra text lands inside the same
  // transform attribute and acts before the scaling, in the inner drawing's own coordinates.
  return "<g transform=\"translate(" + num(dx) + " " + num(dy) + ") scale(" + num(scale) + ")" + std::string(extra) +
         "\">" + std::string(inner) + "</g>";
}

// The bird's drawing spans about x 96…470, y 78…486; its centre is near (283, 282).
std::string centredBird(const BirdColors& colours, double scale, double cx, double cy, bool withBeak = true) {
  // Scaling moves the bird's centre to (283, 282) times the scale; the offset takes it from there
  // to (cx, cy). At 0.92 around 256 the shift is -4.36 across and -3.44 down.
  return group(cx - 283 * scale, cy - 282 * scale, scale, birdElements(colours, withBeak));
}

}  // namespace

std::string svgDocument(std::string_view elements, double width, double height) {
  // The view box starts at 0 and has the same size as the document, so one unit is one pixel at
  // natural size. The elements go in as they are and must already be well-formed SVG.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\">" + std::string(elements) + "</svg>";
}

std::string birdElements(const BirdColors& colours, bool withBeak) {
  std::string out;
  // A silhouette has no separate eye colour to paint with, so the eye becomes a hole through which
  // the background shows.
  if (colours.silhouette()) {
    // The eye lies wholly inside the body, so under the even-odd rule it is crossed twice and left
    // empty. Both outlines must be in one path for this to work.
    out += "<path fill=\"" + c(colours.body) + "\" fill-rule=\"evenodd\" d=\"" + std::string(kBody) +
           std::string(kEyePath) + "\"/>";
    out += "<circle cx=\"334\" cy=\"170\" r=\"19\" fill=\"" + c(colours.pupil) + "\"/>";
  } else {
    out += "<path fill=\"" + c(colours.body) + "\" d=\"" + std::string(kBody) + "\"/>";
    out += "<path fill=\"none\" stroke=\"" + c(colours.beak) +
           "\" stroke-opacity=\"0.7\" stroke-width=\"16\" stroke-linecap=\"round\" d=\"" + std::string(kWing) + "\"/>";
    // The same circle as the eye path, which runs from x 282 to 362 around 322. Change the two
    // together, or the silhouette will differ from the coloured bird.
    out += "<circle cx=\"322\" cy=\"168\" r=\"40\" fill=\"" + c(colours.eye) + "\"/>";
    out += "<circle cx=\"334\" cy=\"170\" r=\"19\" fill=\"" + c(colours.pupil) + "\"/>";
  }
  // Drawn last, over the edge of the breast. The megaphone pose leaves it out.
  if (withBeak) out += "<path fill=\"" + c(colours.beak) + "\" d=\"" + std::string(kBeak) + "\"/>";
  return out;
}

std::string birdSvg(const BirdColors& colours) { return svgDocument(centredBird(colours, 0.92, 256, 256)); }

std::string padlockElements(Rgb body, std::optional<Rgb> keyhole) {
  // The keyhole is cut out of the lock's body, and filled when a colour is given.
  constexpr std::string_view hole = "M428 408A14 14 0 0 0 400 408C400 413 402 417 407 419V440A7 7 0 0 0 421 440V419C426 417 428 413 428 408Z";
  // The shackle comes first, so the lock's body covers the ends of its stroke at y 372. The
  // even-odd rule then leaves the keyhole open, as it is a second outline within the body's path.
  std::string out = "<path fill=\"none\" stroke=\"" + c(body) +
                    "\" stroke-width=\"22\" d=\"M372 372V340A42 42 0 0 1 456 340V372\"/>"
                    "<path fill-rule=\"evenodd\" fill=\"" + c(body) +
                    "\" d=\"M364 364H464A20 20 0 0 1 484 384V452A20 20 0 0 1 464 472H364A20 20 0 0 1 344 452V384A20 20 0 0 1 364 364Z" +
                    std::string(hole) + "\"/>";
  // The same outline again fills the hole exactly. Without a colour, whatever lies behind the lock
  // shows through.
  if (keyhole) out += "<path fill=\"" + c(*keyhole) + "\" d=\"" + std::string(hole) + "\"/>";
  return out;
}

std::string checkBadgeElements() {
  // The tick comes after the disc, which would otherwise hide it.
  return "<circle cx=\"404\" cy=\"404\" r=\"74\" fill=\"" + c(palette::nearWhite) +
         "\"/><path fill=\"none\" stroke=\"" + c(palette::wine) +
         "\" stroke-width=\"22\" stroke-linecap=\"round\" stroke-linejoin=\"round\" d=\"M366 406L394 434L444 380\"/>";
}

std::string megaphoneElements(Rgb colour) {
  // Coordinates are those of the unscaled bird, so the caller must put this in a group with the
  // bird's own offset and scale. The last path is the arc of sound to the right of the horn.
  return "<path fill=\"" + c(colour) + "\" d=\"M378 188L464 142V292L378 246Z\"/>" + "<rect x=\"360\" y=\"184\" width=\"30\" height=\"66\" rx=\"10\" fill=\"" +
         c(colour) + "\"/>" + "<path fill=\"none\" stroke=\"" + c(colour) +
         "\" stroke-width=\"18\" stroke-linecap=\"round\" d=\"M486 170A70 70 0 0 1 486 264\"/>";
}

std::string speedLinesElements(Rgb colour) {
  // Two level strokes at the left. With their round caps they reach x 138 at most, 12 beyond the
  // end of the longer one.
  return "<path fill=\"none\" stroke=\"" + c(colour) +
         "\" stroke-width=\"24\" stroke-linecap=\"round\" d=\"M24 236H110M44 318H126\"/>";
}

std::string envelopeElements(Rgb paper, Rgb lines) {
  // The flap is a stroke over the paper, from one upper corner down to the middle and up to the
  // other.
  return "<rect x=\"300\" y=\"330\" width=\"180\" height=\"124\" rx=\"16\" fill=\"" + c(paper) +
         "\"/><path fill=\"none\" stroke=\"" + c(lines) +
         "\" stroke-width=\"14\" stroke-linejoin=\"round\" stroke-linecap=\"round\" d=\"M316 348L390 404L464 348\"/>";
}

std::string tileDrawingElements(PelsotPose pose) {
  // Every pose is drawn on the same dark tile, so the main bird has the same colours in all of
  // them.
  const BirdColors front = BirdColors::onTile();
  switch (pose) {
    case PelsotPose::sealed:
      return centredBird(front, 0.74, 230, 250) + padlockElements(palette::pink, palette::wine);
    case PelsotPose::perched:
      return centredBird(front, 0.74, 230, 250) + checkBadgeElements();
    case PelsotPose::flock:
      // The two birds at the back come first so that the larger one in front overlaps them.
      return centredBird(BirdColors::onTile(true), 0.42, 150, 160) +
             centredBird(BirdColors::onTile(true), 0.42, 350, 150) + centredBird(front, 0.6, 250, 320);
    case PelsotPose::megaphone:
      // The group repeats the offset and scale that centredBird works out for this bird, 22.58 and
      // 47.32 at 0.74. If one call changes and the other does not, the megaphone drifts away from
      // the head.
      return centredBird(front, 0.74, 232, 256, false) +
             group(232 - 283 * 0.74, 256 - 282 * 0.74, 0.74, megaphoneElements(palette::pink));
    // These poses have no tile drawing of their own and fall through to the plain bird. Naming
    // them instead of using a default lets the compiler warn about a pose added later.
    case PelsotPose::send:
    case PelsotPose::flying:
    case PelsotPose::newMessage:
    case PelsotPose::standing:
      break;
  }
  return centredBird(front, 0.8, 256, 256);
}

std::string tileBackgroundElements(std::string_view id) {
  // The name is written twice, as the gradient's id and in the fill that refers to it. Two tiles
  // placed in one document need different ids, or both would use the same gradient.
  const std::string name(id);
  return "<defs><linearGradient id=\"" + name +
         "\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\"><stop offset=\"0\" stop-color=\"" + c(palette::crimson) +
         "\"/><stop offset=\"1\" stop-color=\"" + c(palette::deepCrimson) +
         "\"/></linearGradient></defs><rect width=\"512\" height=\"512\" fill=\"url(#" + name + ")\"/>";
}

std::string tileSvg(PelsotPose pose) { return svgDocument(tileBackgroundElements() + tileDrawingElements(pose)); }

std::string silhouetteSvg(PelsotPose pose, Rgb colour) {
  const BirdColors mono = BirdColors::mono(colour);
  switch (pose) {
    case PelsotPose::send:
    case PelsotPose::flying:
      // The rotation is written in the bird's own coordinates, about its centre, so it tilts
      // without leaving its place. Minus 14 degrees lifts the beak, since y grows downward.
      return svgDocument(speedLinesElements(colour) +
                         group(300 - 283 * 0.8, 256 - 282 * 0.8, 0.8, birdElements(mono), " rotate(-14 283 282)"));
    case PelsotPose::sealed: {
      // The padlock sits over the bird's breast; a mask cuts a ring around it out of the
      // bird so the two shapes stay apart in a single colour.
      std::string mask =
          "<defs><mask id=\"cadenas\"><rect width=\"512\" height=\"512\" fill=\"#ffffff\"/>"
          "<rect x=\"326\" y=\"346\" width=\"176\" height=\"144\" rx=\"30\" fill=\"#000000\"/>"
          "<path fill=\"none\" stroke=\"#000000\" stroke-width=\"58\" d=\"M372 372V340A42 42 0 0 1 456 340V372\"/>"
          "</mask></defs>";
      // The cut-out is 18 units wider than the lock on every side: the rectangle starts at 326
      // against 344, and the stroke of 58 exceeds the shackle's 22 by twice 18. The mask sits on
      // an outer group without a transform, so it shares the lock's coordinates, and the lock is
      // drawn outside it to stay whole.
      return svgDocument(mask + "<g mask=\"url(#cadenas)\">" + centredBird(mono, 0.84, 236, 250) + "</g>" +
                         padlockElements(colour, std::nullopt));
    }
    // Any other pose shows the plain bird, even those that have props on the tile.
    default:
      return svgDocument(centredBird(mono, 0.92, 256, 256));
  }
}

std::string loaderGrainsSvg(Rgb grain) {
  return svgDocument("<ellipse cx=\"344\" cy=\"446\" rx=\"18\" ry=\"12\" fill=\"" + c(grain) +
                     "\"/><ellipse cx=\"464\" cy=\"446\" rx=\"18\" ry=\"12\" fill=\"" + c(grain) + "\"/>");
}

// The grain between the two of loaderGrainsSvg: 404 is midway between 344 and 464, and it lies 4
// units lower. As a document of its own it can be shown or hidden apart from them.
std::string loaderMiddleGrainSvg(Rgb grain) {
  return svgDocument("<ellipse cx=\"404\" cy=\"450\" rx=\"18\" ry=\"12\" fill=\"" + c(grain) + "\"/>");
}

// At 0.8 the lowest point, 486, becomes 388.8, and the shift of 87.2 puts it on 476. The tail at x
// 96 lands at 76.8 - 56 = 20.8.
std::string loaderBirdSvg(const BirdColors& colours) {
  // Scaled to 0.8, feet on the ground line (y 476), tail at the left edge.
  return svgDocument(group(-56, 476 - 486 * 0.8, 0.8, birdElements(colours)));
}

std::string pusherSvg() {
  // Centred across, but placed by its lowest point: 486 * 0.85 is 413.1, and the shift of 86.9
  // brings it to y 500.
  return svgDocument(group(256 - 283 * 0.85, 500 - 486 * 0.85, 0.85, birdElements(BirdColors::plainDark())));
}

std::string backdropTileSvg(Rgb colour) {
  const std::string k = c(colour);
  const BirdColors mono = BirdColors::mono(colour);
  // Shared by all the line drawings below, so they keep one weight and colour. The birds and dots
  // are filled instead.
  const std::string stroke = "fill=\"none\" stroke=\"" + k + "\" stroke-width=\"2.4\" stroke-linecap=\"round\" stroke-linejoin=\"round\"";
  auto feather = [&](double x, double y, double angle) {
    return "<g transform=\"translate(" + num(x) + " " + num(y) + ") rotate(" + num(angle) + ")\"><path " + stroke +
           " d=\"M0 14C8 2 26 -4 40 -4C34 8 18 16 0 14ZM-4 17L30 2\"/></g>";
  };
  auto envelope = [&](double x, double y, double angle) {
    return "<g transform=\"translate(" + num(x) + " " + num(y) + ") rotate(" + num(angle) + ")\"><rect " + stroke +
           " x=\"0\" y=\"0\" width=\"34\" height=\"23\" rx=\"3\"/><path " + stroke + " d=\"M1 2L17 13L33 2\"/></g>";
  };
  auto footprint = [&](double x, double y, double angle) {
    return "<g transform=\"translate(" + num(x) + " " + num(y) + ") rotate(" + num(angle) + ")\"><path " + stroke +
           " d=\"M0 0V-10M0 0L-7 -7M0 0L7 -7M0 0V5\"/></g>";
  };
  auto dot = [&](double x, double y) {
    return "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"3\" fill=\"" + k + "\"/>";
  };
  // Here x and y place the corner of the bird's drawing, not its centre as in centredBird, and the
  // rotation turns about that corner.
  auto bird = [&](double x, double y, double scale, double angle, bool mirrored) {
    // Mirrors within the 512-unit square: the shift acts first, then the flip, so x becomes 512 -
    // x and the tail at 96 moves to 416. Without the shift the bird would land to the left of its
    // place.
    std::string flip = mirrored ? " scale(-1 1) translate(-512 0)" : "";
    return "<g transform=\"translate(" + num(x) + " " + num(y) + ") rotate(" + num(angle) + ") scale(" + num(scale) +
           ")" + flip + "\">" + birdElements(mono) + "</g>";
  };
  std::string out;
  out += bird(12, 10, 0.13, -8, false);
  out += bird(176, 96, 0.11, 10, true);
  out += bird(60, 168, 0.09, 4, false);
  out += feather(150, 30, -20) + feather(24, 120, 35) + feather(190, 210, -60);
  out += envelope(100, 92, -12) + envelope(140, 160, 14);
  out += footprint(230, 40, 20) + footprint(238, 60, 30) + footprint(20, 240, -15);
  out += dot(120, 20) + dot(226, 150) + dot(40, 90);
  return svgDocument(out, kBackdropTileSize, kBackdropTileSize);
}

namespace {

std::string iconDocument(std::string_view inner) { return svgDocument(inner, 24, 24); }

std::string outline(Rgb colour, double width) {
  return "fill=\"none\" stroke=\"" + c(colour) + "\" stroke-width=\"" + num(width) +
         "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"";
}

}  // namespace

// The wheel has three lines through its centre, 60 degrees apart. Their ends lie on the rim: 8.5 *
// cos 60 is 4.25 and 8.5 * sin 60 is 7.36, hence 7.75 and 16.25 across, 6.14 and 20.86 down. A new
// radius or centre means working these out again. The filled triangle above is the pointer, tip
// down.
std::string wheelIconSvg(Rgb colour) {
  const std::string o = outline(colour, 1.8);
  return iconDocument("<circle " + o + " cx=\"12\" cy=\"13.5\" r=\"8.5\"/><path " + o +
                      " d=\"M3.5 13.5H20.5M7.75 6.14L16.25 20.86M16.25 6.14L7.75 20.86\"/>"
                      "<circle cx=\"12\" cy=\"13.5\" r=\"1.9\" fill=\"" +
                      c(colour) + "\"/><path d=\"M9.6 1.6H14.4L12 4.8Z\" fill=\"" + c(colour) + "\"/>");
}

std::string billIconSvg(Rgb colour) {
  const std::string o = outline(colour, 1.8);
  // The two dots mirror each other through the centre (12, 12), each 6.5 across and 3 down or up
  // from it.
  return iconDocument("<rect " + o + " x=\"2\" y=\"6\" width=\"20\" height=\"12\" rx=\"2.5\"/><circle " + o +
                      " cx=\"12\" cy=\"12\" r=\"3\"/><circle cx=\"5.5\" cy=\"9\" r=\"1\" fill=\"" + c(colour) +
                      "\"/><circle cx=\"18.5\" cy=\"15\" r=\"1\" fill=\"" + c(colour) + "\"/>");
}

std::string chifoumiIconSvg(Rgb colour) {
  // Three figures share the width, so there is little room to spare: the right ring ends at 21.4 +
  // 1.7, plus half the stroke, 0.8, which is 23.9 of 24. A thicker line would be cut at the edge.
  const std::string o = outline(colour, 1.6);
  return iconDocument(
      // pierre: a pebble
      "<path " + o + " d=\"M1.8 16.2L2.8 12.6L6 11.2L8.4 13.4L8 17.4L4.4 18.6Z\"/>"
      // plume: a feather with its shaft
      "<path " + o + " d=\"M12 19C9.6 15.6 9.8 9.2 13.2 4.5C15 9 14.8 15.4 12 19Z\"/><path " + o +
      " d=\"M11.6 21L13 8\"/>"
      // ciseaux: two rings and crossed blades
      "<circle " + o + " cx=\"17.6\" cy=\"18.6\" r=\"1.7\"/><circle " + o + " cx=\"21.4\" cy=\"18.6\" r=\"1.7\"/><path " + o +
      " d=\"M18.3 17L21.8 7.5M20.7 17L17.2 7.5\"/>");
}

}  // namespace brelo::art
