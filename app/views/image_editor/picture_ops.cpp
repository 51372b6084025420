/*
 * Turns, flips, crops, recolours, blurs and pixelates pictures held as 32-bit pixels with alpha in
 * the top byte and premultiplied colours. Operations that write pixels fill a separate picture
 * through rowOf and mutableRowOf, then call finish before returning it. Colour changes go through
 * mapColours when channels mix (a matrix) and through mapChannels when one table serves all three;
 * both undo the premultiplication, change the colour and premultiply again. The blur bounces
 * between two buffers, boxPass along the rows and boxColumns down the columns. The filter list is
 * built on first use and then shared.
 */
#include "views/image_editor/picture_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace brelo::editor {

namespace {

using Pixel = std::uint32_t;

// The stride is in bytes and may exceed 4 × width, so rows must be reached through it. y is not
// checked.
const Pixel* rowOf(const Picture& p, int y) {
  return reinterpret_cast<const Pixel*>(p.data() + std::size_t(y) * std::size_t(p.stride()));
}
// A const Picture still gives writable pixels: constness here does not protect the image data.
Pixel* mutableRowOf(const Picture& p, int y) {
  return reinterpret_cast<Pixel*>(p.data() + std::size_t(y) * std::size_t(p.stride()));
}
// Cairo must be told when pixels were written behind its back, or it may go on using stale cached
// contents. Call it after the last write.
void finish(const Picture& p) { cairo_surface_mark_dirty(p.surface()); }

// Applies `fn(r, g, b) -> (r, g, b)` to the straight colours (0 … 255) of each pixel. Opaque
// pixels, most of a photo, need no division.
template <class Fn>
Picture mapColours(const Picture& picture, Fn fn) {
  Picture out = Picture::create(picture.width(), picture.height());
  for (int y = 0; y < picture.height(); ++y) {
    const Pixel* from = rowOf(picture, y);
    Pixel* to = mutableRowOf(out, y);
    for (int x = 0; x < picture.width(); ++x) {
      const Pixel px = from[x];
      const std::uint32_t a = px >> 24;
      // Nothing can be recovered from a fully transparent pixel, and the division by alpha below
      // would be by zero.
      if (a == 0) {
        to[x] = 0;
        continue;
      }
      std::array<float, 3> c{float((px >> 16) & 0xff), float((px >> 8) & 0xff), float(px & 0xff)};
      // Undoes the premultiplication: a stored 64 at alpha 128 becomes 64 × 255 / 128 = 127.5.
      if (a != 255)
        for (float& v : c) v = v * 255.0f / float(a);
      c = fn(c);
      auto pre = [a](float v) {
        // `fn` may leave the range (Sepia turns white's red into about 344). Clamping before the
        // cast keeps a channel from spilling into its neighbour and a premultiplied channel from
        // exceeding its alpha.
        const float clamped = std::clamp(v, 0.0f, 255.0f);
        return std::uint32_t(a == 255 ? clamped + 0.5f : clamped * float(a) / 255.0f + 0.5f);
      };
      to[x] = (a << 24) | (pre(c[0]) << 16) | (pre(c[1]) << 8) | pre(c[2]);
    }
  }
  finish(out);
  return out;
}

// The same channel table applied to each straight channel.
Picture mapChannels(const Picture& picture, const std::array<std::uint8_t, 256>& table) {
  Picture out = Picture::create(picture.width(), picture.height());
  for (int y = 0; y < picture.height(); ++y) {
    const Pixel* from = rowOf(picture, y);
    Pixel* to = mutableRowOf(out, y);
    for (int x = 0; x < picture.width(); ++x) {
      const Pixel px = from[x];
      const std::uint32_t a = px >> 24;
      if (a == 255) {
        to[x] = 0xff000000u | std::uint32_t(table[(px >> 16) & 0xff]) << 16 | std::uint32_t(table[(px >> 8) & 0xff]) << 8 |
                table[px & 0xff];
      } else if (a == 0) {
        to[x] = 0;
      } else {
        // Integer round trip with rounding at both ends: 64 at alpha 128 gives straight 128, and
        // an unchanged table entry leads back to 64. The min keeps the table index valid if a
        // channel exceeds its alpha.
        auto map = [&](std::uint32_t c) {
          const std::uint32_t straight = std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
          return (std::uint32_t(table[straight]) * a + 127) / 255;
        };
        to[x] = (a << 24) | map((px >> 16) & 0xff) << 16 | map((px >> 8) & 0xff) << 8 | map(px & 0xff);
      }
    }
  }
  finish(out);
  return out;
}

// One colour matrix: rows r, g, b of [r g b offset].
using Matrix = std::array<std::array<double, 4>, 3>;

Picture applyMatrix(const Picture& picture, const Matrix& matrix) {
  // Converted to float once, so the loop over the pixels does no double arithmetic.
  std::array<std::array<float, 4>, 3> m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) m[std::size_t(i)][std::size_t(j)] = float(matrix[std::size_t(i)][std::size_t(j)]);
  return mapColours(picture, [&m](std::array<float, 3> c) {
    std::array<float, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = m[i][0] * c[0] + m[i][1] * c[1] + m[i][2] * c[2] + m[i][3];
    return out;
  });
}

// Saturation matrix (1: unchanged, 0: grey), with the Rec. 709 luma weights.
Matrix saturation(double s) {
  const double r = 0.2126 * (1 - s), g = 0.7152 * (1 - s), b = 0.0722 * (1 - s);
  return Matrix{{{r + s, g, b, 0}, {r, g + s, b, 0}, {r, g, b + s, 0}}};
}

// Treats both as affine maps with an implied last row [0 0 0 1]. Nothing is clamped between the
// two steps; only the final result is, in mapColours.
Matrix multiply(const Matrix& a, const Matrix& b) {  // a after b
  Matrix out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    // b's offset passes through a, then a's own is added: contrastUp after itself gives 1.25 × −32
    // − 32 = −72.
    out[i][3] = a[i][0] * b[0][3] + a[i][1] * b[1][3] + a[i][2] * b[2][3] + a[i][3];
  }
  return out;
}

// The name is only a view, so it must point at text that outlives the list, such as a string
// literal.
struct NamedFilter {
  std::string_view name;
  Matrix matrix;
};

const std::vector<NamedFilter>& namedFilters() {
  static const std::vector<NamedFilter> list = [] {
    const Matrix identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    // Leaves 128 where it is (1.25 × 128 − 32) and spreads the other values away from it.
    const Matrix contrastUp{{{1.25, 0, 0, -32}, {0, 1.25, 0, -32}, {0, 0, 1.25, -32}}};
    std::vector<NamedFilter> l;
    l.push_back({"None", identity});
    l.push_back({"Mono", saturation(0)});
    // Contrast applied twice to the grey: 1.5625 × v − 72, so greys up to 46 end black and those
    // from 210 white.
    l.push_back({"Noir", multiply(contrastUp, multiply(contrastUp, saturation(0)))});
    l.push_back({"Sepia", Matrix{{{0.393, 0.769, 0.189, 0}, {0.349, 0.686, 0.168, 0}, {0.272, 0.534, 0.131, 0}}}});
    l.push_back({"Vintage", multiply(Matrix{{{0.9, 0, 0, 30}, {0, 0.85, 0, 22}, {0, 0, 0.7, 18}}}, saturation(0.6))});
    l.push_back({"Warm", Matrix{{{1.08, 0, 0, 12}, {0, 1.0, 0, 4}, {0, 0, 0.88, -6}}}});
    l.push_back({"Cool", Matrix{{{0.88, 0, 0, -6}, {0, 1.0, 0, 2}, {0, 0, 1.1, 14}}}});
    l.push_back({"Vivid", multiply(contrastUp, saturation(1.5))});
    l.push_back({"Fade", multiply(Matrix{{{0.8, 0, 0, 40}, {0, 0.8, 0, 40}, {0, 0, 0.8, 40}}}, saturation(0.7))});
    l.push_back({"Invert", Matrix{{{-1, 0, 0, 255}, {0, -1, 0, 255}, {0, 0, -1, 255}}}});
    return l;
  }();
  return list;
}

// Box sizes whose three passes approach a Gaussian of standard deviation sigma.
std::array<int, 3> boxesFor(double sigma) {
  const int n = 3;
  // For sigma 2, ideal is √17 ≈ 4.12, so lower goes 4 → 3 and upper is 5; m = −24 / −16 = 1.5
  // rounds to 2, giving the sizes 3, 3, 5. Sizes stay odd so that each box has a centre pixel.
  const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1);
  int lower = int(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  lower = std::max(lower, 1);
  const int upper = lower + 2;
  const double m = (12 * sigma * sigma - n * lower * lower - 4 * n * lower - 3 * n) / (-4.0 * lower - 4);
  const int below = int(std::lround(m));
  std::array<int, 3> sizes{};
  for (int i = 0; i < n; ++i) sizes[std::size_t(i)] = i < below ? lower : upper;
  return sizes;
}

// One box pass along rows (or columns) with edge pixels repeated; premultiplied channels.
void boxPass(const Pixel* in, Pixel* out, int length, int step, int radius) {
  // A box of size 1 has radius 0 and changes nothing; sigma 1, for instance, gives the sizes 1, 1,
  // 3.
  if (radius <= 0) {
    for (int i = 0; i < length; ++i) out[std::size_t(i) * step] = in[std::size_t(i) * step];
    return;
  }
  const std::uint32_t span = std::uint32_t(2 * radius + 1);
  std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  auto at = [&](int i) { return in[std::size_t(std::clamp(i, 0, length - 1)) * step]; };
  auto add = [&](Pixel p) {
    s0 += p & 0xff;
    s1 += (p >> 8) & 0xff;
    s2 += (p >> 16) & 0xff;
    s3 += p >> 24;
  };
  auto sub = [&](Pixel p) {
    s0 -= p & 0xff;
    s1 -= (p >> 8) & 0xff;
    s2 -= (p >> 16) & 0xff;
    s3 -= p >> 24;
  };
  // Fills the window centred on pixel 0; positions before the start count the first pixel again.
  for (int i = -radius; i <= radius; ++i) add(at(i));
  const std::uint32_t half = span / 2;
  // Division by the span as a product with its reciprocal: exact while 255 × span² < 2³².
  const std::uint64_t inverse = ((std::uint64_t(1) << 32) + span - 1) / span;
  auto mean = [&](std::uint32_t sum) { return std::uint32_t((std::uint64_t(sum + half) * inverse) >> 32); };
  for (int i = 0; i < length; ++i) {
    out[std::size_t(i) * step] = mean(s0) | mean(s1) << 8 | mean(s2) << 16 | mean(s3) << 24;
    // Once pixel i is written the window slides by one: i + radius + 1 comes in, i − radius goes
    // out.
    const int enter = i + radius + 1, leave = i - radius;
    // Inside the line no clamp is needed.
    add(enter < length ? in[std::size_t(enter) * step] : at(enter));
    sub(leave >= 0 ? in[std::size_t(leave) * step] : at(leave));
  }
}

}  // namespace

Picture rotateQuarters(const Picture& picture, int turns) {
  // % keeps the sign of a negative operand, hence the second step: −1 becomes 3, and 5 becomes 1.
  turns = ((turns % 4) + 4) % 4;
  if (turns == 0) return picture.copy();
  const int w = picture.width(), h = picture.height();
  // Odd turns swap width and height.
  Picture out = turns == 2 ? Picture::create(w, h) : Picture::create(h, w);
  for (int y = 0; y < h; ++y) {
    const Pixel* from = rowOf(picture, y);
    for (int x = 0; x < w; ++x) {
      int tx, ty;
      if (turns == 1) {  // clockwise: (x, y) → (h − 1 − y, x)
        tx = h - 1 - y;
        ty = x;
      } else if (turns == 2) {
        tx = w - 1 - x;
        ty = h - 1 - y;
      } else {  // anticlockwise: (x, y) → (y, w − 1 − x)
        tx = y;
        ty = w - 1 - x;
      }
      // The target row is looked up per pixel since it changes with x on odd turns. In a 3 × 2
      // picture one clockwise turn sends (0, 0) to (1, 0), the top right corner.
      mutableRowOf(out, ty)[tx] = from[x];
    }
  }
  finish(out);
  return out;
}

Picture flip(const Picture& picture, bool horizontal) {
  const int w = picture.width(), h = picture.height();
  Picture out = Picture::create(w, h);
  for (int y = 0; y < h; ++y) {
    // A vertical flip reads whole rows from the bottom up; a horizontal one keeps the row and
    // reverses its pixels.
    const Pixel* from = rowOf(picture, horizontal ? y : h - 1 - y);
    Pixel* to = mutableRowOf(out, y);
    if (horizontal)
      for (int x = 0; x < w; ++x) to[x] = from[w - 1 - x];
    else
      std::memcpy(to, from, std::size_t(w) * 4);
  }
  finish(out);
  return out;
}

Picture crop(const Picture& picture, IntRect r) {
  const int w = picture.width(), h = picture.height();
  // The start is held inside the picture, so at least one column and one row remain for the end.
  // This needs a picture that is not empty.
  const int x0 = std::clamp(r.x, 0, w - 1), y0 = std::clamp(r.y, 0, h - 1);
  // The end comes from the unclamped r.x, so an overhang is cut off, not shifted: x −10 with width
  // 30 keeps columns 0 to 19.
  const int x1 = std::clamp(r.x + r.width, x0 + 1, w), y1 = std::clamp(r.y + r.height, y0 + 1, h);
  Picture out = Picture::create(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y) std::memcpy(mutableRowOf(out, y - y0), rowOf(picture, y) + x0, std::size_t(x1 - x0) * 4);
  finish(out);
  return out;
}

Picture tune(const Picture& picture, double brightness, double contrast) {
  brightness = std::clamp(brightness, -1.0, 1.0);
  // Stops short of 1, where the factor below would divide by zero; 0.99 already gives 199.
  contrast = std::clamp(contrast, -1.0, 0.99);
  // Brightness is added before the contrast stretch and so is stretched too: with 0.2 and 0.5, 100
  // becomes (151 − 127.5) × 3 + 127.5 = 198.
  const double offset = brightness * 255.0, factor = (1 + contrast) / (1 - contrast);
  std::array<std::uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v)
    table[std::size_t(v)] = std::uint8_t(std::clamp(std::lround((v + offset - 127.5) * factor + 127.5), 0L, 255L));
  return mapChannels(picture, table);
}

const std::vector<FilterInfo>& filters() {
  static const std::vector<FilterInfo> list = [] {
    std::vector<FilterInfo> l;
    // Takes the names in namedFilters' order, so what is listed is exactly what applyFilter can
    // find.
    for (const auto& f : namedFilters()) l.push_back({f.name});
    return l;
  }();
  return list;
}

Picture applyFilter(const Picture& picture, std::string_view name) {
  // Copies the pixels untouched, sparing them the round trip through straight colours.
  if (name == "None") return picture.copy();
  for (const auto& f : namedFilters())
    if (f.name == name) return applyMatrix(picture, f.matrix);
  return picture.copy();
}

namespace {

// One box pass down the columns, all columns at once, row after row, so memory is read in order.
void boxColumns(const Picture& from, const Picture& to, int radius) {
  const int w = from.width(), h = from.height();
  if (radius <= 0) {
    for (int y = 0; y < h; ++y) std::memcpy(mutableRowOf(to, y), rowOf(from, y), std::size_t(w) * 4);
    return;
  }
  const std::uint32_t span = std::uint32_t(2 * radius + 1), half = span / 2;
  const std::uint64_t inverse = ((std::uint64_t(1) << 32) + span - 1) / span;
  auto mean = [&](std::uint32_t sum) { return std::uint32_t((std::uint64_t(sum + half) * inverse) >> 32); };
  std::vector<std::uint32_t> sums(std::size_t(w) * 4, 0);
  auto row = [&](int y) { return rowOf(from, std::clamp(y, 0, h - 1)); };
  auto addRow = [&](const Pixel* r, bool add) {
    for (int x = 0; x < w; ++x) {
      const Pixel p = r[x];
      std::uint32_t* s = &sums[std::size_t(x) * 4];
      if (add) {
        s[0] += p & 0xff, s[1] += (p >> 8) & 0xff, s[2] += (p >> 16) & 0xff, s[3] += p >> 24;
      } else {
        s[0] -= p & 0xff, s[1] -= (p >> 8) & 0xff, s[2] -= (p >> 16) & 0xff, s[3] -= p >> 24;
      }
    }
  };
  for (int y = -radius; y <= radius; ++y) addRow(row(y), true);
  for (int y = 0; y < h; ++y) {
    Pixel* out = mutableRowOf(to, y);
    for (int x = 0; x < w; ++x) {
      const std::uint32_t* s = &sums[std::size_t(x) * 4];
      out[x] = mean(s[0]) | mean(s[1]) << 8 | mean(s[2]) << 16 | mean(s[3]) << 24;
    }
    // Rows past the bottom or top repeat the edge row through the clamp in `row`, so the window
    // always holds `span` rows.
    addRow(row(y + radius + 1), true);
    addRow(row(y - radius), false);
  }
}

}  // namespace

Picture blur(const Picture& picture, double radius) {
  const int w = picture.width(), h = picture.height();
  // Past this the reciprocal division of the box passes would not be exact (and nothing is left
  // to see anyway).
  radius = std::min(radius, 1000.0);
  if (radius <= 0.3) return picture.copy();
  const auto boxes = boxesFor(radius);
  // Each round goes from a to b along the rows and back to a down the columns, so the result ends
  // in a and b is only scratch space.
  Picture a = picture.copy(), b = Picture::create(w, h);
  for (int size : boxes) {
    const int r = (size - 1) / 2;
    for (int y = 0; y < h; ++y) boxPass(rowOf(a, y), mutableRowOf(b, y), w, 1, r);
    boxColumns(b, a, r);
  }
  finish(a);
  return a;
}

Picture pixelate(const Picture& picture, int cell) {
  const int w = picture.width(), h = picture.height();
  // A cell of 0 or less would keep the loops below from advancing.
  cell = std::max(cell, 1);
  Picture out = Picture::create(w, h);
  for (int cy = 0; cy < h; cy += cell)
    for (int cx = 0; cx < w; cx += cell) {
      // Cells at the right and bottom edges may be smaller: width 10 with cell 4 gives columns of
      // 4, 4 and 2.
      const int ex = std::min(cx + cell, w), ey = std::min(cy + cell, h);
      // 64 bits, because a 32-bit sum could overflow in a cell of more than about 16.8 million
      // pixels.
      std::array<std::uint64_t, 4> sum{};
      for (int y = cy; y < ey; ++y)
        for (int x = cx; x < ex; ++x)
          for (int c = 0; c < 4; ++c) sum[std::size_t(c)] += (rowOf(picture, y)[x] >> (8 * c)) & 0xff;
      const std::uint64_t count = std::uint64_t(ex - cx) * std::uint64_t(ey - cy);
      Pixel v = 0;
      // Rounded mean of the premultiplied channels, so transparent pixels add no colour of their
      // own.
      for (int c = 0; c < 4; ++c) v |= Pixel((sum[std::size_t(c)] + count / 2) / count) << (8 * c);
      for (int y = cy; y < ey; ++y)
        for (int x = cx; x < ex; ++x) mutableRowOf(out, y)[x] = v;
    }
  finish(out);
  return out;
}

}  // namespace brelo::editor
