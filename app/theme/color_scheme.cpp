/*
 * Turns a seed colour into a full set of interface colours and blends two such sets. A colour goes
 * from sRGB through linear light and XYZ to lightness, chroma and hue; a tonal palette keeps the
 * hue and chroma and travels the same road back for each tone asked. The scheme builder picks
 * fixed tones from six palettes, and the application's scheme then replaces four of the results.
 * Nothing here keeps state between calls, so the same input gives the same colours.
 */
#include "theme/color_scheme.h"

#include <algorithm>
#include <cmath>

namespace brelo {

namespace {

constexpr double kPi = 3.14159265358979323846;
// D65 reference white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The sRGB transfer curve and its inverse: a straight line near black, a power curve above. The
// matrices below hold only for linear values, so each conversion passes through one of these.
double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

// The CIE curve is a cube root, with a straight line for very dark values. At t = 0 it gives
// 16/116, which the lightness formula 116 * f - 16 turns into exactly 0.
double labF(double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16) / 116; }
double labFInverse(double f) {
  double cube = f * f * f;
  // The cube is compared with the same limit as in labF, so both directions change branch at the
  // same point.
  return cube > 216.0 / 24389.0 ? cube : (116 * f - 16) / (24389.0 / 27.0);
}

// Linear sRGB of an LCh colour; components may fall outside 0 … 1 when out of gamut.
void lchToLinear(double l, double c, double h, double out[3]) {
  // Chroma and hue are polar coordinates; this gives the a and b axes. The divisions by 500 and
  // 200 below undo the factors used in toLch.
  double a = c * std::cos(h * kPi / 180), b = c * std::sin(h * kPi / 180);
  double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  double x = kXn * labFInverse(fx), y = kYn * labFInverse(fy), z = kZn * labFInverse(fz);
  // The matrix from XYZ to linear sRGB, the inverse of the one in toLch. The results are left
  // unclamped because inGamut has to see how far they fall outside.
  out[0] = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  out[1] = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  out[2] = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
}

bool inGamut(const double linear[3]) {
  // A small tolerance, so that rounding in the matrices does not reject colours on the very edge,
  // such as white.
  constexpr double eps = 1e-7;
  return std::all_of(linear, linear + 3, [](double v) { return v >= -eps && v <= 1 + eps; });
}

Rgb linearToRgb(const double linear[3]) {
  auto channel = [](double v) {
    // The inner clamp removes what the gamut tolerance let through, the outer one any rounding of
    // the curve, so the cast always gets 0 to 255. A linear 0.5 becomes about 0.735, hence 188.
    return static_cast<std::uint8_t>(std::lround(std::clamp(fromLinear(std::clamp(v, 0.0, 1.0)), 0.0, 1.0) * 255));
  };
  return Rgb{channel(linear[0]), channel(linear[1]), channel(linear[2])};
}

}  // namespace

Lch toLch(Rgb colour) {
  double r = toLinear(colour.red()), g = toLinear(colour.green()), b = toLinear(colour.blue());
  double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
  double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  double h = std::atan2(bb, a) * 180 / kPi;
  // atan2 gives -180 to 180 degrees; negative angles move up by a full turn, so -30 becomes 330.
  // For a grey both axes are near zero and the hue means nothing, but the chroma is then near zero
  // too.
  if (h < 0) h += 360;
  return Lch{l, std::hypot(a, bb), h};
}

TonalPalette TonalPalette::fromColour(Rgb colour) {
  Lch lch = toLch(colour);
  return TonalPalette(lch.h, lch.c);
}

Rgb TonalPalette::tone(double tone) const {
  tone = std::clamp(tone, 0.0, 100.0);
  double linear[3];
  lchToLinear(tone, _chroma, _hue, linear);
  // The full chroma is tried first, so the search below runs only for tones that cannot hold it.
  if (inGamut(linear)) return linearToRgb(linear);
  // Keep tone and hue; find the largest chroma that stays inside sRGB.
  double low = 0, high = _chroma;
  // Bisection: low moves up to a chroma that fits, high down to one that does not. Forty halvings
  // bring even a chroma of 84 to a gap below 1e-10.
  for (int i = 0; i < 40; ++i) {
    double mid = (low + high) / 2;
    lchToLinear(tone, mid, _hue, linear);
    (inGamut(linear) ? low : high) = mid;
  }
  // Computed again from low, because the last middle value tried may have been out of gamut.
  lchToLinear(tone, low, _hue, linear);
  return linearToRgb(linear);
}

ColorScheme schemeFromSeed(Rgb seed, Brightness brightness) {
  Lch lch = toLch(seed);
  // Only the hue and chroma of the seed are used, never its lightness, so primary is generally not
  // the seed itself. Crimson has a chroma near 54 and keeps it; a dull seed is raised to 48.
  const TonalPalette a1(lch.h, std::max(48.0, lch.c));
  const TonalPalette a2(lch.h, 16);
  // The third accent is turned 60 degrees from the seed, wrapping past the full circle: 330 gives
  // 30.
  const TonalPalette a3(std::fmod(lch.h + 60, 360), 24);
  const TonalPalette n1(lch.h, 4);
  const TonalPalette n2(lch.h, 8);
  // The error palette has a fixed hue and chroma, so it is the same for every seed.
  const TonalPalette err(25, 84);

  ColorScheme s;
  s.brightness = brightness;
  // A colour and its "on" partner take tones far apart so that text stays readable: 40 with 100
  // here, 80 with 20 in the dark branch.
  if (brightness == Brightness::light) {
    s.primary = a1.tone(40), s.onPrimary = a1.tone(100);
    s.primaryContainer = a1.tone(90), s.onPrimaryContainer = a1.tone(10);
    s.secondary = a2.tone(40), s.onSecondary = a2.tone(100);
    s.secondaryContainer = a2.tone(90), s.onSecondaryContainer = a2.tone(10);
    s.tertiary = a3.tone(40), s.onTertiary = a3.tone(100);
    s.tertiaryContainer = a3.tone(90), s.onTertiaryContainer = a3.tone(10);
    s.error = err.tone(40), s.onError = err.tone(100);
    s.errorContainer = err.tone(90), s.onErrorContainer = err.tone(10);
    s.background = n1.tone(99), s.onBackground = n1.tone(10);
    s.surface = n1.tone(99), s.onSurface = n1.tone(10);
    s.surfaceVariant = n2.tone(90), s.onSurfaceVariant = n2.tone(30);
    s.outline = n2.tone(50), s.outlineVariant = n2.tone(80);
    s.inverseSurface = n1.tone(20), s.onInverseSurface = n1.tone(95), s.inversePrimary = a1.tone(80);
  } else {
    s.primary = a1.tone(80), s.onPrimary = a1.tone(20);
    s.primaryContainer = a1.tone(30), s.onPrimaryContainer = a1.tone(90);
    s.secondary = a2.tone(80), s.onSecondary = a2.tone(20);
    s.secondaryContainer = a2.tone(30), s.onSecondaryContainer = a2.tone(90);
    s.tertiary = a3.tone(80), s.onTertiary = a3.tone(20);
    s.tertiaryContainer = a3.tone(30), s.onTertiaryContainer = a3.tone(90);
    s.error = err.tone(80), s.onError = err.tone(20);
    s.errorContainer = err.tone(30), s.onErrorContainer = err.tone(90);
    s.background = n1.tone(10), s.onBackground = n1.tone(90);
    s.surface = n1.tone(10), s.onSurface = n1.tone(90);
    s.surfaceVariant = n2.tone(30), s.onSurfaceVariant = n2.tone(80);
    s.outline = n2.tone(60), s.outlineVariant = n2.tone(30);
    s.inverseSurface = n1.tone(90), s.onInverseSurface = n1.tone(20), s.inversePrimary = a1.tone(40);
  }
  return s;
}

ColorScheme pelsotScheme(Brightness brightness) {
  // The containers, the inverse roles and the remaining "on" colours stay as grown from the seed;
  // only the roles assigned below change.
  ColorScheme s = schemeFromSeed(palette::crimson, brightness);
  if (brightness == Brightness::light) {
    s.primary = palette::crimson;
    s.onPrimary = palette::nearWhite;
    s.secondary = palette::wine;
    s.tertiary = palette::rose;
  } else {
    s.primary = palette::pink;
    s.onPrimary = palette::deepCrimson;
    s.secondary = palette::lightPink;
    s.tertiary = palette::pink;
  }
  return s;
}

Rgb lerpRgb(Rgb a, Rgb b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](std::uint8_t x, std::uint8_t y) {
    // Rounded to the nearest value, halves upward: from 10 to 20 at 0.25 gives 12.5, so 13. At 0
    // and 1 the end colours come back exactly.
    return static_cast<std::uint8_t>(std::lround(x + (static_cast<double>(y) - x) * t));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

ColorScheme lerpScheme(const ColorScheme& a, const ColorScheme& b, double t) {
  ColorScheme s;
  s.brightness = t < 0.5 ? a.brightness : b.brightness;
  // Every colour member of ColorScheme has to be in this list. One left out would keep its
  // default, black, throughout the blend.
  for (Rgb ColorScheme::*role :
       {&ColorScheme::primary, &ColorScheme::onPrimary, &ColorScheme::primaryContainer,
        &ColorScheme::onPrimaryContainer, &ColorScheme::secondary, &ColorScheme::onSecondary,
        &ColorScheme::secondaryContainer, &ColorScheme::onSecondaryContainer, &ColorScheme::tertiary,
        &ColorScheme::onTertiary, &ColorScheme::tertiaryContainer, &ColorScheme::onTertiaryContainer,
        &ColorScheme::error, &ColorScheme::onError, &ColorScheme::errorContainer, &ColorScheme::onErrorContainer,
        &ColorScheme::background, &ColorScheme::onBackground, &ColorScheme::surface, &ColorScheme::onSurface,
        &ColorScheme::surfaceVariant, &ColorScheme::onSurfaceVariant, &ColorScheme::outline,
        &ColorScheme::outlineVariant, &ColorScheme::inverseSurface, &ColorScheme::onInverseSurface,
        &ColorScheme::inversePrimary}) {
    s.*role = lerpRgb(a.*role, b.*role, t);
  }
  return s;
}

}  // namespace brelo
