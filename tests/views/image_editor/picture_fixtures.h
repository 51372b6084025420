#pragma once
// Small pictures for the editor's tests: each pixel a known colour.

#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "views/image_editor/picture.h"

namespace brelo::editor::testing {

// A picture whose pixel (x, y) is `colour(x, y)` (0xAARRGGBB, straight).
inline Picture pictureOf(int w, int h, const std::function<std::uint32_t(int, int)>& colour) {
  Picture p = Picture::create(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t c = colour(x, y), a = c >> 24;
      auto pre = [a](std::uint32_t v) { return (v * a + 127) / 255; };
      const std::uint32_t px = (a << 24) | (pre((c >> 16) & 0xff) << 16) | (pre((c >> 8) & 0xff) << 8) | pre(c & 0xff);
      std::memcpy(p.data() + std::size_t(y) * std::size_t(p.stride()) + std::size_t(x) * 4, &px, 4);
    }
  cairo_surface_mark_dirty(p.surface());
  return p;
}

// Every pixel its own colour: red grows with x, green with y.
inline Picture gridPicture(int w, int h) {
  return pictureOf(w, h, [](int x, int y) { return 0xff000000u | (std::uint32_t(x * 40) << 16) | (std::uint32_t(y * 40) << 8) | 0x10u; });
}

inline Picture plain(int w, int h, std::uint32_t argb) {
  return pictureOf(w, h, [argb](int, int) { return argb; });
}

// Channel distance of two straight colours.
inline int distance(std::uint32_t a, std::uint32_t b) {
  int worst = 0;
  for (int shift : {24, 16, 8, 0}) {
    const int d = int((a >> shift) & 0xff) - int((b >> shift) & 0xff);
    worst = std::max(worst, d < 0 ? -d : d);
  }
  return worst;
}

}  // namespace brelo::editor::testing
