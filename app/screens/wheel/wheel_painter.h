#pragma once
// The drawing of a PelsotWheel, as Cairo functions of their inputs (tested on image surfaces):
// the coloured segments with their labels, the rim with its pegs, the hub, the pointer at the
// top, and the falling feathers of a result.
//
// Angles are radians, positive clockwise on screen; a rotation of 0 puts option 0's segment
// starting at twelve o'clock, the others following clockwise.

#include <cairomm/context.h>
#include <pangomm/layout.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "theme/palette.h"

namespace brelo::wheel {

// The fill of segment `index` of a wheel of `count` segments: the palette slot index mod 8, but
// the last segment never repeats the colour of segment 0 beside it.
Rgb segmentColour(std::size_t index, std::size_t count);
// Relative luminance (sRGB, linearised), 0..1.
double luminance(Rgb colour);
// The label colour on a fill: dark above a luminance of 0.45, else white.
Rgb labelColour(Rgb fill);
// The fill of a dimmed segment: 45 % of the way to black.
Rgb dimmed(Rgb colour);

// The base font size of the labels and the box a label must fit in, for `count` options on a
// wheel of radius `radius`.
double baseFontSize(std::size_t count, double radius);
double labelMaxWidth(double radius);
double labelMaxHeight(std::size_t count, double radius);

// A laid-out label: the largest bold layout of at most three lines that fits the box, tried from
// the base size down by factors of 0.9 to half of it; else half the base size cut with "…".
struct FittedLabel {
  Glib::RefPtr<Pango::Layout> layout;
  double fontSize = 0;
  bool ellipsized = false;
  double width = 0;   // the single-line width, at most the maximum width
  double height = 0;
  int lines = 0;
};
FittedLabel fitLabel(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& text, bool alignLeft, double baseSize,
                     double maxHeight, double maxWidth);

// The labels fitted for one wheel at one size, kept between frames: the spin show draws the same
// labels at every frame, and fitting them is most of a frame's work. It forgets them when the
// wheel's size changes.
class LabelCache {
 public:
  const FittedLabel& get(const Cairo::RefPtr<Cairo::Context>& cr, std::size_t index, const std::string& text,
                         bool alignLeft, double baseSize, double maxHeight, double maxWidth);
  std::size_t size() const { return _labels.size(); }

 private:
  double _base = -1, _maxHeight = -1, _maxWidth = -1;
  std::map<std::pair<std::size_t, bool>, FittedLabel> _labels;
};

// The whole wheel filling the shorter side of a width × height canvas, turned by `rotation`;
// with a highlight, every other segment is dimmed. `labels` (optional) keeps the fitted labels
// from one frame to the next; it must belong to this list of options.
void paintWheel(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                const std::vector<std::string>& options, double rotation, std::optional<int> highlight = {},
                LabelCache* labels = nullptr);
// The pointer: a triangle 28 px wide and high hanging from the top middle of a canvas `width` wide.
void paintPointer(const Cairo::RefPtr<Cairo::Context>& cr, double width);

// --- Feathers ---------------------------------------------------------------------------------

// A deterministic generator of uniform values (SplitMix64): the same seed gives the same
// sequence on every client.
class SeededRandom {
 public:
  explicit SeededRandom(std::uint64_t seed) : _state(seed) {}
  std::uint64_t next();
  double unit();                     // [0, 1)
  int below(int bound);              // [0, bound)
 private:
  std::uint64_t _state;
};

struct Feather {
  double x = 0, delay = 0, speed = 0, sway = 0, swayFrequency = 0, twirl = 0, startAngle = 0, length = 0;
  int colour = 0;  // index into featherPalette()
};
inline constexpr int kFeatherCount = 46;
const std::vector<Rgb>& featherPalette();
// The 46 feathers of a rain seeded with `seed` (feather i from its own generator, seed × 97 + i).
std::vector<Feather> makeFeathers(std::int64_t seed);

// Where a feather is at progress p (0..1), as fractions of the canvas; none when it is not drawn.
struct FeatherPose {
  double x = 0, y = 0, angle = 0, opacity = 1;
};
std::optional<FeatherPose> featherAt(const Feather& feather, double progress);
void paintFeathers(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                   const std::vector<Feather>& feathers, double progress);
// One feather of length L centred on the origin along the y axis.
void paintFeather(const Cairo::RefPtr<Cairo::Context>& cr, double length, Rgb colour, double opacity);

// A stable 32-bit hash of a text (FNV-1a), the seed of a duel's rain on every client.
std::int64_t stableHash(const std::string& text);

}  // namespace brelo::wheel
