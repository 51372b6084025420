#pragma once
// The crimson palette of the application and the few colour helpers the drawings need.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelo {

// An opaque colour. Every colour of the palette is opaque; where a drawing needs
// transparency it says so with an opacity of its own.
struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend constexpr bool operator==(Rgb, Rgb) = default;

  // Components as fractions 0 … 1, as Cairo and GDK want them.
  double red() const { return r / 255.0; }
  double green() const { return g / 255.0; }
  double blue() const { return b / 255.0; }
};

namespace palette {
inline constexpr Rgb crimson{0x9A, 0x1A, 0x4C};      // seed, light primary, light bird body
inline constexpr Rgb deepCrimson{0x3D, 0x04, 0x18};  // end of the tile gradient, light backdrop pattern
inline constexpr Rgb wine{0x6E, 0x0F, 0x35};         // light secondary, eyes of tile birds, outlines
inline constexpr Rgb rose{0xB8, 0x47, 0x6F};         // light tertiary
inline constexpr Rgb pink{0xE8, 0xA3, 0xB5};         // dark primary, beaks, dark bird body
inline constexpr Rgb lightPink{0xF2, 0xC6, 0xD2};    // dark secondary
inline constexpr Rgb palePink{0xF6, 0xDD, 0xE5};     // back birds of the flock
inline constexpr Rgb nearWhite{0xFF, 0xF5, 0xF7};    // light onPrimary, tile bird body, eyes
inline constexpr Rgb white{0xFF, 0xFF, 0xFF};
}  // namespace palette

// "#" and six lower-case hexadecimal digits, the form every colour takes in SVG text.
std::string svgColor(Rgb colour);

// Reads "#rgb" or "#rrggbb" (either case); nothing for any other text.
std::optional<Rgb> parseHexColor(std::string_view text);

}  // namespace brelo
