#pragma once
// A picture in memory, and the safe way in and out of it: decoding outside bytes with bounds,
// and the JPEG answer of the editor.
//
// A `Picture` is a Cairo ARGB32 image (premultiplied alpha, native byte order). It is shared,
// never changed once made: every operation makes a new one, so a picture may be handed to a
// worker thread while the screen keeps showing it.

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brelo::editor {

class Picture {
 public:
  Picture() = default;
  // A new, fully transparent picture. Throws `std::bad_alloc` when Cairo cannot make it.
  static Picture create(int width, int height);
  // Takes one reference of `surface` (an ARGB32 image surface).
  static Picture adopt(cairo_surface_t* surface);

  explicit operator bool() const { return _surface != nullptr; }
  int width() const;
  int height() const;
  int stride() const;
  // The pixels, for a picture being made (before it is shared; call `cairo_surface_mark_dirty`
  // after writing them, and `cairo_surface_flush` after drawing into it with Cairo) or for reading.
  std::uint8_t* data() const;
  cairo_surface_t* surface() const { return _surface.get(); }
  // A deep copy.
  Picture copy() const;

  // The straight (not premultiplied) colour of one pixel, for tests and readers: 0xAARRGGBB.
  std::uint32_t argb(int x, int y) const;

 private:
  std::shared_ptr<cairo_surface_t> _surface;
};

// Why a picture could not be read; `what()` is a French text for the user (passed through `tr`
// by the caller when shown).
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class PictureFormat { unknown, jpeg, png, gif, bmp };
// The format from the first bytes; only these common picture formats are read (no TIFF: its
// reader follows offsets and sizes of the file's own directory).
PictureFormat sniffFormat(std::string_view bytes);

struct DecodeLimits {
  std::size_t maxBytes = 64u << 20;         // the largest file read
  int maxSide = 16384;                       // the largest side declared
  std::int64_t maxPixels = 50'000'000;       // width × height declared (200 MB of pixels)
};

// Decodes a picture file, upright (a JPEG's orientation applied), scaled down to fit within
// `fitWithin` × `fitWithin` when it is larger (0: never scaled). The declared size is checked
// before any pixel is allocated; empty, unknown, truncated and corrupt files, and files past
// the limits, throw `PictureError` with a message for the user.
Picture decodePicture(std::string_view bytes, int fitWithin = 0, const DecodeLimits& limits = {});

// The picture scaled down (never up) to fit within maxWidth × maxHeight, keeping its shape.
Picture fitWithin(const Picture& picture, int maxWidth, int maxHeight);

// The picture over white, scaled down to fit within maxSide × maxSide, as a JPEG of quality 100.
std::string encodeJpeg(const Picture& picture, int maxSide = 2000);

// The same picture with straight colours as PNG bytes (review shots, tests).
std::string encodePng(const Picture& picture);

}  // namespace brelo::editor
