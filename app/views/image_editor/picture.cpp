/*
 * Decodes picture files into premultiplied Cairo surfaces, scales them, and encodes them as JPEG
 * or PNG. Decoding goes from cheap checks to costly ones: byte count, format signature, sides
 * declared in the header, and only then the gdk-pixbuf loader, whose signals report the size and
 * the rows it reached. The loaded pixbuf is shrunk, turned upright and converted to a surface, in
 * that order. Encoding runs the other way, through a pixbuf with straight colours. Code that
 * writes pixels directly marks the surface dirty, and code that draws with Cairo flushes it before
 * handing it on.
 */
#include "views/image_editor/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "l10n/tr.h"
#include "matrix/picture_header.h"

namespace brelo::editor {

namespace {

// Drops one Cairo reference; the shared_ptr calls it when the last Picture sharing the surface
// goes.
struct SurfaceRelease {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// Loaders and pixbufs are both GObjects, so one deleter serves both.
struct ObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, ObjectRelease>;

}  // namespace

// --- Picture ---------------------------------------------------------------------------------------

Picture Picture::create(int width, int height) {
  if (width <= 0 || height <= 0) throw std::bad_alloc();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports failure through a surface in an error state, not a null pointer, so the status
  // has to be read.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    throw std::bad_alloc();
  }
  Picture p;
  p._surface.reset(s, SurfaceRelease{});
  return p;
}

Picture Picture::adopt(cairo_surface_t* surface) {
  Picture p;
  // Adds a reference of its own, so the caller still has to release the one it holds. A null
  // surface gives an empty picture.
  if (surface) p._surface.reset(cairo_surface_reference(surface), SurfaceRelease{});
  return p;
}

// An empty picture measures 0 × 0 with a stride of 0.
int Picture::width() const { return _surface ? cairo_image_surface_get_width(_surface.get()) : 0; }
int Picture::height() const { return _surface ? cairo_image_surface_get_height(_surface.get()) : 0; }
int Picture::stride() const { return _surface ? cairo_image_surface_get_stride(_surface.get()) : 0; }

std::uint8_t* Picture::data() const {
  // No flush here: every picture is flushed where Cairo drew into it, before it is shared, so
  // reading it from a worker while the screen paints it touches no state of Cairo's.
  return _surface ? cairo_image_surface_get_data(_surface.get()) : nullptr;
}

Picture Picture::copy() const {
  if (!_surface) return {};
  Picture out = create(width(), height());
  const std::uint8_t* from = data();
  std::uint8_t* to = out.data();
  // One block covers the rows and their padding, which relies on both surfaces having the same
  // stride.
  std::memcpy(to, from, std::size_t(stride()) * std::size_t(height()));
  cairo_surface_mark_dirty(out.surface());
  return out;
}

std::uint32_t Picture::argb(int x, int y) const {
  // A point outside the picture reads as 0, the same as a fully transparent pixel.
  if (!_surface || x < 0 || y < 0 || x >= width() || y >= height()) return 0;
  std::uint32_t px;
  std::memcpy(&px, data() + std::size_t(y) * std::size_t(stride()) + std::size_t(x) * 4, 4);
  const std::uint32_t a = px >> 24;
  if (a == 0) return 0;
  // Undoes the premultiplying, rounding to nearest: a stored 64 with alpha 128 gives (64 × 255 +
  // 64) / 128 = 128. The cap covers a channel larger than its alpha.
  auto straight = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (straight((px >> 16) & 0xff) << 16) | (straight((px >> 8) & 0xff) << 8) | straight(px & 0xff);
}

// --- Reading -------------------------------------------------------------------------------------

PictureFormat sniffFormat(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.size() >= magic.size() && b.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return PictureFormat::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return PictureFormat::png;
  if (starts("GIF87a") || starts("GIF89a")) return PictureFormat::gif;
  // Two letters are a weak signature, so a minimum length is asked too; plausibleBmp() then looks
  // at the fields.
  if (starts("BM") && b.size() >= 26) return PictureFormat::bmp;
  return PictureFormat::unknown;
}

namespace {

// Naming the type keeps the loader from guessing another reader. Null means unknown, which
// decodePicture() refuses.
const char* loaderType(PictureFormat format) {
  switch (format) {
    case PictureFormat::jpeg: return "jpeg";
    case PictureFormat::png: return "png";
    case PictureFormat::gif: return "gif";
    case PictureFormat::bmp: return "bmp";
    case PictureFormat::unknown: break;
  }
  return nullptr;
}

// Reads four bytes, lowest first, without a bounds check: the caller makes sure that at + 4 is
// within the data. The cast to uint8_t keeps a signed char from spreading its sign into the upper
// bits.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}

// The BMP reader allocates by its header's fields (where the pixels start, the palette) before
// it reports the picture's size, so a small file could make it take gigabytes: the header is
// checked first.
bool plausibleBmp(std::string_view b, const DecodeLimits& l) {
  // Thirty bytes cover the fixed reads below, up to the two bytes at 28.
  if (b.size() < 30) return false;
  const std::uint32_t dataOffset = le32(b, 10), headerSize = le32(b, 14);
  switch (headerSize) {
    case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return false;
  }
  // The pixels can't start inside the headers: with a header of 40 bytes the offset is at least
  // 54. The switch above has already bounded headerSize, so the sum can't wrap.
  if (14 + std::size_t(headerSize) > b.size() || dataOffset > b.size() || dataOffset < 14 + headerSize) return false;
  std::int64_t width, height;
  std::uint32_t bits;
  // The shortest header holds unsigned 16-bit sides; the longer ones hold signed 32-bit sides.
  if (headerSize == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    bits = le16(b, 24);
  } else {
    width = std::int32_t(le32(b, 18));
    height = std::int32_t(le32(b, 22));
    bits = le16(b, 28);
    if (headerSize >= 40 && b.size() >= 50) {
      if (le32(b, 30) > 3) return false;         // compression: none, RLE8, RLE4, bit fields
      if (le32(b, 46) > 256) return false;       // palette colours
    }
  }
  // A negative height only means that rows are stored from the top down. In 64 bits even the
  // lowest 32-bit value can be negated.
  height = height < 0 ? -height : height;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  // The sides are tested before their product. With the default limits 8000 × 6000 passes at 48
  // million pixels, and 8000 × 7000 fails at 56 million.
  return width > 0 && height > 0 && width <= l.maxSide && height <= l.maxSide && width * height <= l.maxPixels;
}

// A side of zero is damage; sides past the limits are a picture too large.
void checkSides(matrix::PictureSides s, const DecodeLimits& l) {
  if (s.width <= 0 || s.height <= 0) throw PictureError(tr("Cette image est abîmée ou incomplète."));
  if (s.width > l.maxSide || s.height > l.maxSide || s.width * s.height > l.maxPixels)
    throw PictureError(tr("Cette image est trop grande."));
}

// Carries what the loader's C callbacks learn back to decodePicture(), which reads it once the
// loader is closed.
struct LoadWatch {
  const DecodeLimits* limits;
  bool refused = false;
  int rows = 0;
};

// Applies the limits again to the size the reader itself reports. It sets a flag instead of
// throwing, since an exception would have to cross the library's C frames.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  const auto& l = *watch->limits;
  if (width <= 0 || height <= 0 || width > l.maxSide || height > l.maxSide ||
      std::int64_t(width) * std::int64_t(height) > l.maxPixels) {
    // A zero size makes the format's reader stop before it allocates the picture.
    watch->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
}

void onAreaUpdated(GdkPixbufLoader*, int, int y, int, int height, gpointer data) {
  auto* watch = static_cast<LoadWatch*>(data);
  // Keeps the lowest edge reached: an update at row 90 with height 10 gives 100. The maximum is
  // kept because an interlaced picture may update the same rows several times.
  watch->rows = std::max(watch->rows, y + height);
}

// Straight RGB(A) of a pixbuf into a premultiplied Cairo picture.
Picture fromPixbuf(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int n = gdk_pixbuf_get_n_channels(pixbuf), rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  Picture out = Picture::create(w, h);
  std::uint8_t* to = out.data();
  const int stride = out.stride();
  for (int y = 0; y < h; ++y) {
    // Rows are found by rowstride because a pixbuf may pad them; within a row the step is 3 or 4
    // bytes.
    const guint8* p = pixels + std::size_t(y) * std::size_t(rowstride);
    auto* row = reinterpret_cast<std::uint32_t*>(to + std::size_t(y) * std::size_t(stride));
    for (int x = 0; x < w; ++x, p += n) {
      const std::uint32_t a = alpha ? p[3] : 255;
      // Rounds to nearest: 200 at alpha 128 gives (25600 + 127) / 255 = 100, and at alpha 255 a
      // colour is unchanged.
      auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  // Tells Cairo that the pixels were written behind its back.
  cairo_surface_mark_dirty(out.surface());
  return out;
}

}  // namespace

Picture decodePicture(std::string_view bytes, int fit, const DecodeLimits& limits) {
  if (bytes.empty()) throw PictureError(tr("Ce fichier est vide."));
  if (bytes.size() > limits.maxBytes) throw PictureError(tr("Cette image est trop lourde."));
  const PictureFormat format = sniffFormat(bytes);
  const char* type = loaderType(format);
  if (!type) throw PictureError(tr("Ce fichier n’est pas une image lisible."));
  if (format == PictureFormat::bmp && !plausibleBmp(bytes, limits))
    throw PictureError(tr("Cette image est abîmée ou incomplète."));
  // The sides are read from the file's header first: a reader refusing them once it reports them
  // still inflates every row. A GIF is cut after its first frame, the only one kept.
  std::optional<matrix::GifFirstFrame> firstFrame;
  if (format == PictureFormat::png || format == PictureFormat::jpeg) {
    const auto sides = format == PictureFormat::png ? matrix::pngSides(bytes) : matrix::jpegSides(bytes);
    if (!sides) throw PictureError(tr("Cette image est abîmée ou incomplète."));
    checkSides(*sides, limits);
  } else if (format == PictureFormat::gif) {
    firstFrame = matrix::gifFirstFrame(bytes);
    if (!firstFrame) throw PictureError(tr("Cette image est abîmée ou incomplète."));
    checkSides(firstFrame->screen, limits);
    checkSides(firstFrame->frame, limits);
    // From here the loader sees only the cut data. firstFrame is declared outside this branch so
    // that it outlives the loading.
    bytes = firstFrame->bytes;
  }
  if (format == PictureFormat::jpeg) {
    // The reader fills a cut JPEG with grey without a word: its last scan must be closed by the
    // end marker. (Coded data never holds these two markers; a thumbnail inside comes before.)
    const auto lastScan = bytes.rfind("\xFF\xDA"), end = bytes.rfind("\xFF\xD9");
    if (lastScan == std::string_view::npos || end == std::string_view::npos || end < lastScan)
      throw PictureError(tr("Cette image est abîmée ou incomplète."));
  }
  GError* error = nullptr;
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &error));
  if (!loader) {
    g_clear_error(&error);
    throw PictureError(tr("Ce fichier n’est pas une image lisible."));
  }
  LoadWatch watch{&limits};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSizePrepared), &watch);
  g_signal_connect(loader.get(), "area-updated", G_CALLBACK(onAreaUpdated), &watch);
  const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                               gsize(bytes.size()), &error);
  // Only success or failure is kept, and a GError must be null again before the next call. The
  // loader is closed even after a failed write, as it must be before its last reference goes.
  g_clear_error(&error);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  g_clear_error(&error);
  // Tested first, because a refused size also makes the load fail and would otherwise be reported
  // as damage.
  if (watch.refused) throw PictureError(tr("Cette image est trop grande."));
  // Borrowed from the loader, which must therefore stay alive until the upright picture is made.
  GdkPixbuf* raw = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // A truncated file may still give a picture, partly blank: only one decoded to its last row
  // is taken.
  if (!raw || !written || !closed || watch.rows < gdk_pixbuf_get_height(raw))
    throw PictureError(tr("Cette image est abîmée ou incomplète."));
  // Scaled down first, so the large picture is held once, in the reader's own form.
  GPtr<GdkPixbuf> scaled;
  const int w = gdk_pixbuf_get_width(raw), h = gdk_pixbuf_get_height(raw);
  if (fit > 0 && (w > fit || h > fit)) {
    // 4000 × 3000 with a fit of 1000 gives 1000 × 750. The clamp keeps a thin side alive: 5000 × 2
    // would round to a height of 0 and gets 1. The box is square, so scaling before turning still
    // fits.
    const double scale = std::min(double(fit) / w, double(fit) / h);
    scaled.reset(gdk_pixbuf_scale_simple(raw, std::clamp(int(std::lround(w * scale)), 1, fit),
                                         std::clamp(int(std::lround(h * scale)), 1, fit), GDK_INTERP_BILINEAR));
    if (!scaled) throw std::bad_alloc();
    // The orientation is stored as an option of the pixbuf; without this copy the scaled picture
    // would not be turned.
    gdk_pixbuf_copy_options(raw, scaled.get());
    raw = scaled.get();
  }
  GPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(raw));
  if (!upright) throw PictureError(tr("Cette image est abîmée ou incomplète."));
  // upright holds its own reference, so the larger pixbufs can go before fromPixbuf() allocates
  // the surface.
  scaled.reset();
  loader.reset();
  return fromPixbuf(upright.get());
}

// --- Scaling and writing -------------------------------------------------------------------------

Picture fitWithin(const Picture& picture, int maxWidth, int maxHeight) {
  const int w = picture.width(), h = picture.height();
  // Returns the same shared surface, not a copy, when there is nothing to shrink.
  if (!picture || (w <= maxWidth && h <= maxHeight)) return picture;
  const double scale = std::min(double(maxWidth) / w, double(maxHeight) / h);
  const int sw = std::clamp(int(std::lround(w * scale)), 1, maxWidth);
  const int sh = std::clamp(int(std::lround(h * scale)), 1, maxHeight);
  Picture out = Picture::create(sw, sh);
  cairo_t* cr = cairo_create(out.surface());
  // Each axis has its own factor, taken from the rounded sides, so the picture fills the surface
  // exactly: 1000 × 333 into 100 × 100 becomes 100 × 33, with a vertical factor of 33/333.
  cairo_scale(cr, double(sw) / w, double(sh) / h);
  cairo_set_source_surface(cr, picture.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Without padding, the filter would mix transparent pixels from outside into the edges.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  // data() doesn't flush, so the drawing has to be finished here, before the picture is shared.
  cairo_surface_flush(out.surface());
  return out;
}

namespace {

// The picture as straight RGB (over white) or RGBA, in a new pixbuf.
GPtr<GdkPixbuf> toPixbuf(const Picture& picture, bool onWhite) {
  const int w = picture.width(), h = picture.height();
  // The alpha channel is left out when the picture goes over white.
  GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, !onWhite, 8, w, h));
  if (!pixbuf) throw std::bad_alloc();
  const int n = gdk_pixbuf_get_n_channels(pixbuf.get()), rowstride = gdk_pixbuf_get_rowstride(pixbuf.get());
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf.get());
  const std::uint8_t* from = picture.data();
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(from + std::size_t(y) * std::size_t(picture.stride()));
    guint8* p = pixels + std::size_t(y) * std::size_t(rowstride);
    for (int x = 0; x < w; ++x, p += n) {
      const std::uint32_t px = row[x], a = px >> 24;
      const std::uint32_t r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
      // The stored colour already carries its alpha, so no multiplication is needed: 64 at alpha
      // 128 gives 64 + 127 = 191.
      if (onWhite) {
        // Premultiplied colour over white: c + 255 × (1 − alpha).
        p[0] = guint8(std::min<std::uint32_t>(255, r + 255 - a));
        p[1] = guint8(std::min<std::uint32_t>(255, g + 255 - a));
        p[2] = guint8(std::min<std::uint32_t>(255, b + 255 - a));
      } else {
        // Alpha 0 gives 0, which avoids a division by zero.
        auto straight = [a](std::uint32_t c) { return a ? guint8(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a)) : 0; };
        p[0] = straight(r);
        p[1] = straight(g);
        p[2] = straight(b);
        p[3] = guint8(a);
      }
    }
  }
  return pixbuf;
}

std::string saveTo(GdkPixbuf* pixbuf, const char* type, const char* key, const char* value) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // The option list ends at the null pointer; a null key means no option at all.
  const bool ok = key ? gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, key, value, nullptr)
                      : gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, &error, nullptr);
  if (!ok) {
    std::string message = error ? error->message : "encoding failed";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
  // The library allocates the buffer, so it is copied by its length, as it holds binary data, and
  // then released with g_free().
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

}  // namespace

std::string encodeJpeg(const Picture& picture, int maxSide) {
  if (!picture) throw std::invalid_argument("no picture");
  // JPEG has no alpha, hence the white ground. Shrinking comes first, so the pixbuf is made at the
  // final size.
  auto pixbuf = toPixbuf(fitWithin(picture, maxSide, maxSide), true);
  return saveTo(pixbuf.get(), "jpeg", "quality", "100");
}

std::string encodePng(const Picture& picture) {
  if (!picture) throw std::invalid_argument("no picture");
  // Keeps the alpha channel and the full size.
  auto pixbuf = toPixbuf(picture, false);
  return saveTo(pixbuf.get(), "png", nullptr, nullptr);
}

}  // namespace brelo::editor
