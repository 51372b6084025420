/*
 * Turns a surface's premultiplied 32-bit pixels into plain channel values and compares them within
 * a tolerance.
 */
#pragma once
// Reading pixels back from image surfaces in tests.

#include <cairomm/surface.h>

#include <cstdint>

namespace brelo::test {

struct Pixel {
  int r, g, b, a;  // un-premultiplied, 0 … 255
};

inline Pixel pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& s, int x, int y) {
  // Cairo may hold back drawing; flushing completes it before the memory is read.
  s->flush();
  const auto* row = reinterpret_cast<const std::uint32_t*>(s->get_data() + y * s->get_stride());
  std::uint32_t v = row[x];
  int a = (v >> 24) & 0xff;
  // Adding a / 2 rounds to nearest: c = 64 with a = 128 gives 128. Alpha 0 would divide by zero.
  auto un = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
  return {un((v >> 16) & 0xff), un((v >> 8) & 0xff), un(v & 0xff), a};
}

inline bool near(Pixel p, int r, int g, int b, int tolerance = 3) {
  auto close = [tolerance](int x, int y) { return x - y <= tolerance && y - x <= tolerance; };
  return close(p.r, r) && close(p.g, g) && close(p.b, b);
}

}  // namespace brelo::test
