/*
 * Converts colours to and from hexadecimal text. What svgColor writes, parseHexColor reads back as
 * the same colour.
 */
#include "theme/palette.h"

#include <cstdio>

namespace brelo {

std::string svgColor(Rgb colour) {
  // Exactly "#", six digits and the closing null.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.r, colour.g, colour.b);
  return text;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Rgb> parseHexColor(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  text.remove_prefix(1);
  int digits[6];
  // Checked before the loop, so at most six entries of digits are written.
  if (text.size() != 3 && text.size() != 6) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    digits[i] = hexDigit(text[i]);
    if (digits[i] < 0) return std::nullopt;
  }
  if (text.size() == 3) {
    // Multiplying by 17 doubles a digit: "#abc" reads as "#aabbcc", and f gives 15 * 17 = 255.
    return Rgb{static_cast<std::uint8_t>(digits[0] * 17), static_cast<std::uint8_t>(digits[1] * 17),
               static_cast<std::uint8_t>(digits[2] * 17)};
  }
  return Rgb{static_cast<std::uint8_t>(digits[0] * 16 + digits[1]),
             static_cast<std::uint8_t>(digits[2] * 16 + digits[3]),
             static_cast<std::uint8_t>(digits[4] * 16 + digits[5])};
}

}  // namespace brelo
