/*
 * Draws the wheel, its pointer and the falling feathers on a Cairo context, without any widget.
 * For the wheel, sizes follow from the radius and the option count, each label is shrunk until it
 * fits, and the sectors are painted before the rim, pegs and hub that cover their edges. For the
 * feathers, a seed fixes every property once and the pose is then a pure function of the progress,
 * so a frame can be drawn again identically.
 */
#include "screens/wheel/wheel_painter.h"

#include <pangomm/fontdescription.h>
#include <pangomm/init.h>

#include <glib.h>

#include <algorithm>
#include <cmath>

namespace brelo::wheel {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The order matters: segmentColour picks by position and relies on slots 0, 3 and 7 being
// different.
constexpr Rgb kSlots[8] = {{0x7F, 0xA7, 0xC9}, {0xE8, 0x76, 0x2B}, {0x3E, 0x9A, 0x84}, {0x8A, 0x5F, 0xA8},
                           {0xBE, 0xC3, 0xCB}, {0xE9, 0xDF, 0xC9}, {0xC9, 0x6A, 0x62}, {0x5F, 0x67, 0x72}};
constexpr Rgb kOutline{0x2B, 0x2F, 0x36};
constexpr Rgb kRim{0x4D, 0x54, 0x5E};
constexpr Rgb kPeg{0xEE, 0xE8, 0xDC};
constexpr Rgb kHub{0xE9, 0xDF, 0xC9};
constexpr Rgb kPointer{0xE8, 0x76, 0x2B};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};

void setColour(const Cairo::RefPtr<Cairo::Context>& cr, Rgb c, double alpha = 1.0) {
  cr->set_source_rgba(c.red(), c.green(), c.blue(), alpha);
}

// Undoes the sRGB curve for one channel in 0..1, as luminance needs linear light.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

Rgb lerpToBlack(Rgb c, double t) {
  auto f = [t](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * (1.0 - t))); };
  return {f(c.r), f(c.g), f(c.b)};
}

Glib::RefPtr<Pango::Layout> labelLayout(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& text,
                                        bool alignLeft, double size, double maxWidth, bool ellipsize) {
  // The painter also runs without the toolkit (tests, benches): the C++ wrappers need this once.
  static const bool wrapped = [] {
    Pango::init();
    return true;
  }();
  (void)wrapped;
  auto layout = Pango::Layout::create(cr);
  Pango::FontDescription font("Sans");
  font.set_weight(Pango::WEIGHT_BOLD);
  // An absolute size ignores the font resolution, so the text keeps its proportion to the wheel.
  font.set_absolute_size(size * PANGO_SCALE);
  layout->set_font_description(font);
  pango_layout_set_line_spacing(layout->gobj(), 1.05f);
  layout->set_text(text);
  layout->set_wrap(Pango::WRAP_WORD_CHAR);
  layout->set_width(static_cast<int>(maxWidth * PANGO_SCALE));
  if (ellipsize) {
    layout->set_height(-3);  // at most three lines, the last one cut with "…"
    layout->set_ellipsize(Pango::ELLIPSIZE_END);
  }
  layout->set_alignment(alignLeft ? Pango::ALIGN_LEFT : Pango::ALIGN_RIGHT);
  return layout;
}

// Narrows a fitted layout to the width its text really needs, which the painter uses to place it
// against the rim. An 80 pixel text under a maximum of 120 gets 80, a 300 pixel text gets 120.
FittedLabel finish(Glib::RefPtr<Pango::Layout> layout, const std::string& text, double size, double maxWidth,
                   bool ellipsized, const Cairo::RefPtr<Cairo::Context>& cr) {
  FittedLabel out;
  // The label is as wide as its text on one line, at most the maximum width; the alignment
  // places each line within that width.
  auto single = Pango::Layout::create(cr);
  single->set_font_description(layout->get_font_description());
  single->set_text(text);
  int sw = 0, sh = 0;
  single->get_pixel_size(sw, sh);
  out.width = std::min<double>(sw, maxWidth);
  // Rounded up, so that narrowing does not wrap a line that fitted before. The height is measured
  // only after this.
  layout->set_width(static_cast<int>(std::ceil(out.width) * PANGO_SCALE));
  int w = 0, h = 0;
  layout->get_pixel_size(w, h);
  out.layout = std::move(layout);
  out.fontSize = size;
  out.ellipsized = ellipsized;
  out.height = h;
  out.lines = out.layout->get_line_count();
  return out;
}

// What a label can show at most: valid UTF-8, and no more characters than three lines could ever
// hold, so that a huge option costs no more to lay out than a long one.
std::string shown(const std::string& text) {
  constexpr glong kMaxChars = 160;
  std::string valid = text;
  if (!g_utf8_validate(valid.data(), static_cast<gssize>(valid.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(valid.data(), static_cast<gssize>(valid.size()));
    valid = fixed;
    g_free(fixed);
  }
  if (g_utf8_strlen(valid.data(), static_cast<gssize>(valid.size())) <= kMaxChars) return valid;
  // Counts characters, not bytes, so no UTF-8 sequence is split: 200 characters become the first
  // 160 and "…".
  gchar* cut = g_utf8_substring(valid.c_str(), 0, kMaxChars);
  std::string out = std::string(cut) + "…";
  g_free(cut);
  return out;
}

}  // namespace

Rgb segmentColour(std::size_t index, std::size_t count) {
  std::size_t slot = index % 8;
  // The last segment touches segment 0. With 9 options index 8 would repeat slot 0, so it takes
  // slot 3; a lone segment keeps slot 0.
  if (index + 1 == count && index > 0 && slot == 0) slot = 3;
  return kSlots[slot];
}

double luminance(Rgb c) {
  return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

// Dark text on light fills, white on the others: the cream slot has a luminance of about 0.74 and
// gets dark text, the orange one about 0.30 and gets white.
Rgb labelColour(Rgb fill) { return luminance(fill) > 0.45 ? kOutline : kWhite; }

Rgb dimmed(Rgb colour) { return lerpToBlack(colour, 0.45); }

double baseFontSize(std::size_t count, double radius) {
  if (count <= 6) return 0.13 * radius;
  if (count <= 12) return 0.1 * radius;
  return 0.075 * radius;
}

// A label ends at 0.92 r - 4 and may reach this far inwards. At radius 170 it spans 36.8 to 152.4,
// clear of the hub's 22.1.
double labelMaxWidth(double radius) { return 0.68 * radius; }

double labelMaxHeight(std::size_t count, double radius) {
  const double sweep = 2 * kPi / static_cast<double>(std::max<std::size_t>(count, 1));
  // The sine term is the sector's chord at half the radius. For 12 options at radius 170 it is 44,
  // which gives 39.6.
  return 0.9 * std::min(0.5 * radius, radius * std::sin(sweep / 2));
}

// Tries sizes from the base downwards in steps of 10 % and takes the first with at most three
// lines that is low enough. From 20 it tries 20, 18, 16.2 and so on to 10.6; the next, 9.6, is
// under half, so the text is set at 10 and ellipsized. The test s > 0 ends the loop for a base
// size of zero.
FittedLabel fitLabel(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& whole, bool alignLeft, double baseSize,
                     double maxHeight, double maxWidth) {
  const std::string text = shown(whole);
  for (double s = baseSize; s >= baseSize / 2 && s > 0; s *= 0.9) {
    auto layout = labelLayout(cr, text, alignLeft, s, maxWidth, false);
    if (layout->get_line_count() > 3) continue;
    int w = 0, h = 0;
    layout->get_pixel_size(w, h);
    if (h <= maxHeight) return finish(std::move(layout), text, s, maxWidth, false, cr);
  }
  auto layout = labelLayout(cr, text, alignLeft, baseSize / 2, maxWidth, true);
  return finish(std::move(layout), text, baseSize / 2, maxWidth, true, cr);
}

// Fitting lays a text out several times, so results are kept while the three sizes stay the same.
// The text is not part of the key: a cache serves one list of options. The side is part of it,
// because a label changes alignment as the wheel turns.
const FittedLabel& LabelCache::get(const Cairo::RefPtr<Cairo::Context>& cr, std::size_t index, const std::string& text,
                                   bool alignLeft, double baseSize, double maxHeight, double maxWidth) {
  if (baseSize != _base || maxHeight != _maxHeight || maxWidth != _maxWidth) {
    _labels.clear();
    _base = baseSize;
    _maxHeight = maxHeight;
    _maxWidth = maxWidth;
  }
  auto key = std::make_pair(index, alignLeft);
  auto it = _labels.find(key);
  if (it == _labels.end()) it = _labels.emplace(key, fitLabel(cr, text, alignLeft, baseSize, maxHeight, maxWidth)).first;
  return it->second;
}

// Rotation is in radians, clockwise on screen. A highlight dims all the other segments, and one
// that matches no index dims them all.
void paintWheel(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                const std::vector<std::string>& options, double rotation, std::optional<int> highlight,
                LabelCache* labels) {
  const std::size_t n = options.size();
  if (n == 0) return;
  const double r = std::min(width, height) / 2;
  const double cx = width / 2, cy = height / 2;
  const double sweep = 2 * kPi / static_cast<double>(n);
  const double base = baseFontSize(n, r);
  const double maxW = labelMaxWidth(r);
  const double maxH = labelMaxHeight(n, r);
  // A segment too thin for a readable line shows no label (a wheel of thousands of options).
  const bool withLabels = maxH >= 3;

  cr->save();
  cr->translate(cx, cy);
  cr->rotate(rotation);
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb colour = segmentColour(i, n);
    const bool dim = highlight && static_cast<std::size_t>(*highlight) != i;
    // Segment 0 starts at twelve o'clock, where the pointer stands; WheelMotion::segmentAt counts
    // from the same edge.
    const double start = static_cast<double>(i) * sweep - kPi / 2;
    cr->move_to(0, 0);
    // The rim drawn later covers r - 6 to r, which hides this outer edge.
    cr->arc(0, 0, r - 4, start, start + sweep);
    cr->close_path();
    setColour(cr, dim ? dimmed(colour) : colour);
    cr->fill_preserve();
    setColour(cr, kOutline);
    cr->set_line_width(1.2);
    cr->stroke();

    if (!withLabels) continue;
    // Taken from the undimmed colour, so a label does not change colour when its segment is
    // dimmed.
    const Rgb text = labelColour(colour);
    const double t = start + sweep / 2;
    // The angle on screen decides, rotation included: in the left half the text would stand upside
    // down and gets an extra half turn.
    const bool flipped = std::cos(t + rotation) < 0;
    const FittedLabel label =
        labels ? labels->get(cr, i, options[i], flipped, base, maxH, maxW) : fitLabel(cr, options[i], flipped, base, maxH, maxW);
    cr->save();
    setColour(cr, text);
    if (flipped) {
      cr->rotate(t + kPi);
      // After the half turn the rim lies at negative x, so the label starts there and runs towards
      // the hub. In the other case its right end is at the rim, hence the subtracted width.
      cr->move_to(-(0.92 * r - 4), -label.height / 2);
    } else {
      cr->rotate(t);
      cr->move_to(0.92 * r - 4 - label.width, -label.height / 2);
    }
    label.layout->show_in_cairo_context(cr);
    cr->begin_new_path();  // the label's point must not join the next shape
    cr->restore();
  }
  cr->restore();

  // The rim, its pegs on the segment boundaries (turning with the wheel) and the hub.
  cr->save();
  cr->translate(cx, cy);
  cr->begin_new_path();
  cr->arc(0, 0, r - 3, 0, 2 * kPi);
  setColour(cr, kRim);
  cr->set_line_width(6);
  cr->stroke();
  setColour(cr, kPeg);
  for (std::size_t j = 0; j < n; ++j) {
    // The rotated frame was restored above, so the pegs have to add the rotation themselves.
    const double a = rotation - kPi / 2 + static_cast<double>(j) * sweep;
    cr->arc((r - 3) * std::cos(a), (r - 3) * std::sin(a), 2.2, 0, 2 * kPi);
    cr->fill();
  }
  cr->arc(0, 0, 0.13 * r, 0, 2 * kPi);
  setColour(cr, kHub);
  cr->fill_preserve();
  setColour(cr, kRim);
  cr->set_line_width(3);
  cr->stroke();
  cr->restore();
}

void paintPointer(const Cairo::RefPtr<Cairo::Context>& cr, double width) {
  auto triangle = [&](double dx, double dy) {
    cr->move_to(width / 2 - 14 + dx, dy);
    cr->line_to(width / 2 + 14 + dx, dy);
    cr->line_to(width / 2 + dx, 28 + dy);
    cr->close_path();
  };
  cr->save();
  // A soft shadow under the pointer (elevation 3): a few offset layers of fading black.
  for (int k = 3; k >= 1; --k) {
    // The layers overlap: the farthest, 2.4 down, has alpha 0.07 and the nearest, 0.8 down, 0.21,
    // so the shadow fades outwards.
    triangle(0, k * 0.8);
    cr->set_source_rgba(0, 0, 0, 0.07 * (4 - k));
    cr->fill();
  }
  triangle(0, 0);
  setColour(cr, kPointer);
  cr->fill_preserve();
  setColour(cr, kOutline);
  cr->set_line_width(2);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  cr->stroke();
  cr->restore();
}

// --- Feathers ---------------------------------------------------------------------------------

std::uint64_t SeededRandom::next() {
  // The state only advances by a constant; the shifts and products then scatter its bits. Unsigned
  // overflow wraps by definition, so a seed gives the same sequence everywhere.
  std::uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The top 53 bits fill a double's precision exactly, giving a value from 0 up to but not including
// 1.
double SeededRandom::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

int SeededRandom::below(int bound) {
  if (bound <= 0) return 0;
  return static_cast<int>(unit() * bound);
}

const std::vector<Rgb>& featherPalette() {
  static const std::vector<Rgb> palette = {{0xBE, 0xC3, 0xCB}, {0xA4, 0xAB, 0xB5}, {0x5F, 0x67, 0x72}, {0x3E, 0x9A, 0x84},
                                           {0x8A, 0x5F, 0xA8}, {0xEE, 0xE8, 0xDC}, {0x7F, 0xA7, 0xC9}};
  return palette;
}

std::vector<Feather> makeFeathers(std::int64_t seed) {
  std::vector<Feather> out;
  out.reserve(kFeatherCount);
  for (int i = 0; i < kFeatherCount; ++i) {
    // Each feather has its own generator, so its values do not depend on how many feathers are
    // made.
    SeededRandom g(static_cast<std::uint64_t>(seed) * 97u + static_cast<std::uint64_t>(i));
    Feather f;
    // The order of the draws is part of the result: moving or adding one changes the feathers of
    // every seed.
    f.x = g.unit();
    // At most 0.35, so the division by 1 - delay in featherAt never meets zero.
    f.delay = g.unit() * 0.35;
    f.speed = g.unit() * 0.6 + 0.55;
    f.sway = g.unit() * 0.05 + 0.02;
    f.swayFrequency = g.unit() * 3 + 2;
    f.twirl = (g.unit() - 0.5) * 8;
    f.startAngle = g.unit() * kPi;
    f.length = g.unit() * 18 + 16;
    // The bound is the size of featherPalette().
    f.colour = g.below(7);
    out.push_back(f);
  }
  return out;
}

// Position is a fraction of the area, and q is the feather's own clock after its delay. With delay
// 0.2, speed 1 and p 0.6, q is 0.5 and y is 0.62. Nothing is returned before the start or once the
// feather is below the bottom edge.
std::optional<FeatherPose> featherAt(const Feather& f, double p) {
  const double q = (p - f.delay) / (1 - f.delay);
  if (q <= 0) return std::nullopt;
  const double y = f.speed * q * 1.4 - 0.08;
  if (y > 1.1) return std::nullopt;
  FeatherPose pose;
  pose.x = f.x + std::sin(f.swayFrequency * q * kPi) * f.sway;
  pose.y = y;
  pose.angle = f.startAngle + q * f.twirl;
  // The last 15 % of the fall fades out: q 0.94 gives 0.4.
  pose.opacity = std::clamp(q > 0.85 ? (1 - q) / 0.15 : 1.0, 0.0, 1.0);
  return pose;
}

// Draws around the origin along the y axis, so the caller must move and turn the context first.
// The vane stops at 0.38 l while the shaft goes on to 0.5 l, leaving a bare quill.
void paintFeather(const Cairo::RefPtr<Cairo::Context>& cr, double l, Rgb colour, double opacity) {
  cr->move_to(0, -l / 2);
  cr->curve_to(0.28 * l, -0.3 * l, 0.252 * l, 0.25 * l, 0, 0.38 * l);
  cr->curve_to(-0.252 * l, 0.25 * l, -0.28 * l, -0.3 * l, 0, -l / 2);
  cr->close_path();
  setColour(cr, colour, opacity);
  cr->fill();
  cr->set_line_width(1);
  cr->set_source_rgba(0, 0, 0, 0.18 * opacity);
  cr->move_to(0, -0.05 * l);
  cr->line_to(0.224 * l, -0.18 * l);
  cr->move_to(0, 0.12 * l);
  cr->line_to(-0.21 * l, -0.02 * l);
  cr->stroke();
  // The shaft: the feather's colour 35 % of the way to opaque black, opacity included.
  const double a = opacity + (1 - opacity) * 0.35;
  const Rgb shaft = lerpToBlack(colour, 0.35);
  cr->set_line_width(1.3);
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  setColour(cr, shaft, a);
  cr->move_to(0, -l / 2);
  cr->line_to(0, l / 2);
  cr->stroke();
  cr->set_line_cap(Cairo::LINE_CAP_BUTT);
}

void paintFeathers(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                   const std::vector<Feather>& feathers, double progress) {
  const auto& palette = featherPalette();
  for (const Feather& f : feathers) {
    auto pose = featherAt(f, progress);
    if (!pose) continue;
    cr->save();
    // The pose is scaled to the area here, whereas a feather's length is in the context's units
    // and does not grow with it.
    cr->translate(pose->x * width, pose->y * height);
    cr->rotate(pose->angle);
    paintFeather(cr, f.length, palette[static_cast<std::size_t>(f.colour) % palette.size()], pose->opacity);
    cr->restore();
  }
}

// A 32-bit FNV-1a hash, the same in every run, which std::hash does not promise. Reading bytes as
// unsigned keeps accented text independent of the platform's char sign, and the widened result is
// never negative.
std::int64_t stableHash(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<std::int64_t>(h);
}

}  // namespace brelo::wheel
