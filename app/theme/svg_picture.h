#pragma once
// Reading SVG pictures: colour substitution while reading, rasterisation to an image of an
// exact pixel size, and the process-wide cache of rasterised pictures.

#include <cairomm/surface.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "theme/palette.h"

namespace brelo {

// Pairs of (source colour, replacement).
using ColorTable = std::vector<std::pair<Rgb, Rgb>>;

// The dark-theme table applied to the drawn tiles and to the two non-round pose assets.
const ColorTable& darkTileTable();

// Replaces every colour value the SVG declares ("#rgb" or "#rrggbb" in an attribute or a
// style property: fills, strokes, gradient stops) that the table names. Opacities are
// separate attributes in SVG and stay as they were. References such as "url(#id)" and
// "href=\"#id\"" are never touched.
std::string substituteColors(std::string_view svg, const ColorTable& table);

// The raster size of a picture shown at `size` logical pixels: ceil(size × scale × 4),
// clamped to 16 … 2048.
int rasterSize(double size, double deviceScale);

// Draws the SVG scaled to exactly px × px (width and height scaled separately) on a new
// transparent ARGB image. Throws std::runtime_error when the text is not a readable SVG.
Cairo::RefPtr<Cairo::ImageSurface> rasteriseSvg(std::string_view svg, int px);

// What a picture is made from: SVG text built by the program, or an asset path such as
// "assets/images/brelo.svg".
struct PictureSource {
  std::string svg;
  std::string assetPath;

  static PictureSource text(std::string svg) { return {std::move(svg), {}}; }
  static PictureSource asset(std::string path) { return {{}, std::move(path)}; }
};

// "<svg text or asset path>|<true|false>|<px>".
std::string pictureCacheKey(const PictureSource& source, bool withTable, int px);

// One cached picture: pending until its rasterisation finishes on a worker thread.
class CachedPicture {
 public:
  bool ready() const { return _done; }
  // The image, or null when pending or when the picture could not be read.
  Cairo::RefPtr<Cairo::ImageSurface> image() const { return _image; }
  // Runs `callback` on the main context once ready (at once when ready already).
  // Callbacks given through a sigc::trackable slot die with their object.
  void whenReady(std::function<void()> callback);

  // The image smoothly scaled down to the device pixels of a picture shown at `size` × `size`
  // logical pixels on a display of `scale` device pixels to the pixel: made on first use, then
  // kept with the entry and shared by every view showing the picture at that size and scale,
  // so a paint copies it 1:1 instead of filtering the large image again. Its device scale is
  // `scale`, so in user space it covers size × size. Null while pending, when the picture could
  // not be read, or for a size or scale below one. Main thread only.
  Cairo::RefPtr<Cairo::ImageSurface> deviceCopy(double size, int scale);

 private:
  friend class SvgCache;
  void _finish(Cairo::RefPtr<Cairo::ImageSurface> image);

  struct DeviceCopy {
    double size;
    int scale;
    Cairo::RefPtr<Cairo::ImageSurface> image;
  };

  bool _done = false;
  Cairo::RefPtr<Cairo::ImageSurface> _image;
  std::vector<std::function<void()>> _waiters;
  // One per (size, scale) asked for; a handful at most.
  std::vector<DeviceCopy> _copies;
};

// The process-wide picture cache. Entries (and the device copies they hold) are never evicted:
// the application draws a small, fixed set of pictures at a handful of sizes.
class SvgCache {
 public:
  static SvgCache& instance();

  // The entry for this picture, starting its rasterisation on a miss. The dark tile table is
  // applied when `darkTable` is set. Must be called on the main thread.
  std::shared_ptr<CachedPicture> get(const PictureSource& source, bool darkTable, int px);

  // The same, rasterised at once on the calling thread (for painters that need the image now).
  std::shared_ptr<CachedPicture> getNow(const PictureSource& source, bool darkTable, int px);

  std::size_t size() const { return _entries.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<CachedPicture>> _entries;
};

// Reads the SVG text of a picture source, with the dark table applied when asked.
// Throws std::runtime_error for an unknown asset.
std::string loadPictureText(const PictureSource& source, bool darkTable);

}  // namespace brelo
