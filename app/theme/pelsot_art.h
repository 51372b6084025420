#pragma once
// The mascot's drawings as SVG text. Every drawing of the bird lives in a 512 × 512 view;
// the backdrop tile is 260 × 260 and the menu icons 24 × 24. Colours are written with
// `svgColor`, so the dark substitution table can find them again.

#include <optional>
#include <string>
#include <string_view>

#include "theme/palette.h"
#include "theme/pelsot_pose.h"

namespace brelo::art {

// Wraps SVG elements in a document of the given view size.
std::string svgDocument(std::string_view elements, double width = 512, double height = 512);

// The bird, facing right, in the 512 view. Without beak it leaves room for what it holds.
// A silhouette (body == eye) cuts the eye out as a hole and drops the wing line.
std::string birdElements(const BirdColors& colours, bool withBeak = true);

// The same bird as a whole document on a transparent square.
std::string birdSvg(const BirdColors& colours);

// The pose extras, in the 512 view, to lay over a bird.
std::string padlockElements(Rgb body, std::optional<Rgb> keyhole);
std::string checkBadgeElements();
std::string megaphoneElements(Rgb colour);
std::string speedLinesElements(Rgb colour);
std::string envelopeElements(Rgb paper, Rgb lines);

// The drawing of a pose for the crimson tile, without the tile itself.
std::string tileDrawingElements(PelsotPose pose);

// The definitions and the square of the crimson tile (diagonal gradient, `id` names it).
std::string tileBackgroundElements(std::string_view id = "tuile");

// The tile of a pose: the 512 square with its gradient and the pose's drawing over it.
std::string tileSvg(PelsotPose pose);

// The silhouette drawing of a pose in one colour on a transparent square.
std::string silhouetteSvg(PelsotPose pose, Rgb colour);

// The three layers of the pecking loader, each in the 512 view.
std::string loaderGrainsSvg(Rgb grain);
std::string loaderMiddleGrainSvg(Rgb grain);
std::string loaderBirdSvg(const BirdColors& colours);
// The point the loader's bird turns about, as fractions of the square.
inline constexpr double kLoaderPivotX = 0.25390625;
inline constexpr double kLoaderPivotY = 0.78906250;

// The pushing bird of the wheel game, in the plain dark colours, low in its square.
std::string pusherSvg();
inline constexpr double kPusherPivotX = 0.3125;
inline constexpr double kPusherPivotY = 0.859375;

// The 260 × 260 tile of the page backdrop, in one colour.
std::string backdropTileSvg(Rgb colour);
inline constexpr int kBackdropTileSize = 260;

// The drawn menu icons, 24 × 24, outlines in one colour.
std::string wheelIconSvg(Rgb colour);
std::string billIconSvg(Rgb colour);
std::string chifoumiIconSvg(Rgb colour);

}  // namespace brelo::art
