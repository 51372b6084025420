#pragma once
// The colour scheme of a brightness: tonal palettes grown from the crimson seed, then
// the four brand roles fixed by hand.

#include "theme/palette.h"

namespace brelo {

enum class Brightness { light, dark };

// A palette of one hue and chroma whose colours are picked by tone (0 = black, 100 = white).
// Tone is CIE L*; hue and chroma are taken in CIE LCh(ab). Where the asked chroma does not
// fit in sRGB at a tone, the most saturated colour that fits is taken.
class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : _hue(hue), _chroma(chroma) {}
  static TonalPalette fromColour(Rgb colour);

  Rgb tone(double tone) const;
  double hue() const { return _hue; }
  double chroma() const { return _chroma; }

 private:
  double _hue;
  double _chroma;
};

// Lightness, chroma and hue (degrees) of a colour in CIE LCh(ab), D65 white.
struct Lch {
  double l = 0;
  double c = 0;
  double h = 0;
};
Lch toLch(Rgb colour);

struct ColorScheme {
  Brightness brightness = Brightness::light;
  Rgb primary, onPrimary, primaryContainer, onPrimaryContainer;
  Rgb secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  Rgb tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  Rgb error, onError, errorContainer, onErrorContainer;
  Rgb background, onBackground;
  Rgb surface, onSurface, surfaceVariant, onSurfaceVariant;
  Rgb outline, outlineVariant;
  Rgb inverseSurface, onInverseSurface, inversePrimary;

  friend bool operator==(const ColorScheme&, const ColorScheme&) = default;
};

// The scheme grown from `seed` with the tonal method (primary, secondary, tertiary, neutral,
// neutral-variant and error palettes at the standard tones of each brightness).
ColorScheme schemeFromSeed(Rgb seed, Brightness brightness);

// The colour a fraction `t` (clamped to 0 … 1) of the way from `a` to `b`, each sRGB component
// interpolated on its own and rounded.
Rgb lerpRgb(Rgb a, Rgb b, double t);
// The scheme a fraction `t` of the way from `a` to `b`: every role interpolated with `lerpRgb`,
// the brightness of `a` before half-way and of `b` from there on. What a theme change shows
// while it runs.
ColorScheme lerpScheme(const ColorScheme& a, const ColorScheme& b, double t);

// The application's scheme: grown from the crimson seed, with primary, onPrimary, secondary
// and tertiary set to the brand colours of the brightness.
ColorScheme pelsotScheme(Brightness brightness);

}  // namespace brelo
