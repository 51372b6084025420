/*
 * Turns SVG text or an asset into square Cairo images and shares them through a cache. A request
 * becomes a key of source, dark table and pixel size; on a miss the text is loaded and recoloured
 * on the calling thread, then rasterised by a worker for get or in place for getNow. A
 * CachedPicture starts pending, is finished with an image, or with null after a failure, and then
 * runs its waiters. The map and the pictures have no lock, so requests belong on one thread; the
 * worker handles just the job's text, size and image.
 */
#include "theme/svg_picture.h"

#include "kit/services.h"
#include <gio/gio.h>
#include <librsvg/rsvg.h>
#include <cairomm/context.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "theme/assets.h"

namespace brelo {

// The substitution makes one pass and doesn't read its own output: nearWhite becomes crimson and
// stays so, although crimson has a row of its own.
const ColorTable& darkTileTable() {
  static const ColorTable table{
      {palette::nearWhite, palette::crimson}, {palette::wine, palette::nearWhite},
      {palette::pink, palette::wine},         {palette::crimson, palette::palePink},
      {palette::deepCrimson, palette::pink},  {palette::palePink, palette::rose},
  };
  return table;
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// Whether the "#" at `at` starts a colour value: it opens an attribute value (="#…") other
// than a link, or follows a ":" inside a style declaration.
bool startsColourValue(std::string_view svg, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && svg[i - 1] == ' ') --i;
  if (i == 0) return false;
  char before = svg[i - 1];
  // style="fill:#abc" passes here, fill="#abc" passes below through its equals sign, and url(#abc)
  // is refused because its # follows a bracket.
  if (before == ':') return true;
  if (before != '"' && before != '\'') return false;
  std::size_t j = i - 1;
  while (j > 0 && svg[j - 1] == ' ') --j;
  if (j == 0 || svg[j - 1] != '=') return false;
  std::size_t nameEnd = j - 1;
  while (nameEnd > 0 && svg[nameEnd - 1] == ' ') --nameEnd;
  std::size_t nameStart = nameEnd;
  while (nameStart > 0 && (isNameChar(svg[nameStart - 1]) || svg[nameStart - 1] == ':')) --nameStart;
  // The colon counts as part of the name, so xlink:href is seen whole. A link such as href="#abc"
  // points to an id that merely looks like a colour.
  std::string_view name = svg.substr(nameStart, nameEnd - nameStart);
  return name != "href" && name != "xlink:href";
}

}  // namespace

std::string substituteColors(std::string_view svg, const ColorTable& table) {
  std::string out;
  out.reserve(svg.size());
  std::size_t i = 0;
  while (i < svg.size()) {
    if (svg[i] != '#' || !startsColourValue(svg, i)) {
      out += svg[i++];
      continue;
    }
    std::size_t digits = 0;
    while (i + 1 + digits < svg.size() && isHex(svg[i + 1 + digits])) ++digits;
    // Neither #abc-wing, where a name goes on, nor the eight digits of #aabbccdd count as a colour
    // here.
    bool ends = i + 1 + digits >= svg.size() || !isNameChar(svg[i + 1 + digits]);
    if ((digits == 3 || digits == 6) && ends) {
      auto colour = parseHexColor(svg.substr(i, digits + 1));
      auto hit = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == *colour; });
      if (hit != table.end()) {
        out += svgColor(hit->second);
        i += digits + 1;
        continue;
      }
    }
    out += svg[i++];
  }
  return out;
}

int rasterSize(double size, double deviceScale) {
  // Four image pixels a side for each device pixel: 24 at scale 2 gives 192. Clamping before the
  // cast keeps infinity or a huge size out of the conversion to int.
  double px = std::ceil(size * deviceScale * 4);
  if (!(px >= 16)) return 16;  // also catches NaN
  return px > 2048 ? 2048 : static_cast<int>(px);
}

Cairo::RefPtr<Cairo::ImageSurface> rasteriseSvg(std::string_view svg, int px) {
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    std::string message = error ? error->message : "unreadable SVG";
    if (error) g_error_free(error);
    throw std::runtime_error("SVG illisible : " + message);
  }
  double width = 0, height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height) || width <= 0 || height <= 0) {
    RsvgRectangle ink{}, logical{};
    if (rsvg_handle_get_geometry_for_element(handle, nullptr, &ink, &logical, nullptr)) {
      width = logical.width;
      height = logical.height;
    }
  }
  if (width <= 0 || height <= 0) {
    g_object_unref(handle);
    throw std::runtime_error("SVG illisible : taille inconnue");
  }
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, px, px);
  auto cr = Cairo::Context::create(surface);
  // Each axis has its own scale, so a drawing that isn't square is stretched: 120 × 60 at 240 px
  // gets 2 and 4.
  cr->scale(px / width, px / height);
  RsvgRectangle viewport{0, 0, width, height};
  bool drawn = rsvg_handle_render_document(handle, cr->cobj(), &viewport, &error);
  g_object_unref(handle);
  if (!drawn) {
    std::string message = error ? error->message : "rendering failed";
    if (error) g_error_free(error);
    throw std::runtime_error("SVG illisible : " + message);
  }
  surface->flush();
  return surface;
}

std::string pictureCacheKey(const PictureSource& source, bool withTable, int px) {
  // Text wins over the path, as in loadPictureText. Whatever changes the pixels must be in the
  // key, or two different pictures would share an entry.
  return (source.svg.empty() ? source.assetPath : source.svg) + "|" + (withTable ? "true" : "false") + "|" +
         std::to_string(px);
}

std::string loadPictureText(const PictureSource& source, bool darkTable) {
  std::string text = source.svg;
  if (text.empty()) {
    auto bytes = readAsset(source.assetPath);
    if (!bytes) throw std::runtime_error("Image introuvable : " + source.assetPath);
    text = std::move(*bytes);
  }
  return darkTable ? substituteColors(text, darkTileTable()) : text;
}

// The callback may run before this returns, and it also runs after a failure, so it has to cope
// with a null image.
void CachedPicture::whenReady(std::function<void()> callback) {
  if (_done) {
    callback();
    return;
  }
  _waiters.push_back(std::move(callback));
}

Cairo::RefPtr<Cairo::ImageSurface> CachedPicture::deviceCopy(double size, int scale) {
  if (!_image || !(size >= 1) || scale < 1) return {};
  for (const auto& copy : _copies) {
    if (copy.size == size && copy.scale == scale) return copy.image;
  }
  // The same transform and filter a paint of the large image at this size would use, done once.
  const double device = size * scale;
  // Rounded up so a fractional size fits: 20.5 at scale 1 gets 21 pixels, the last one partly
  // covered.
  const int side = static_cast<int>(std::ceil(device));
  auto image = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, side, side);
  {
    auto cr = Cairo::Context::create(image);
    cr->scale(device / _image->get_width(), device / _image->get_height());
    auto pattern = Cairo::SurfacePattern::create(_image);
    pattern->set_filter(Cairo::FILTER_GOOD);
    cr->set_source(pattern);
    cr->paint();
  }
  image->flush();
  // Set after the drawing, which works in pixels; a 48 px copy at scale 2 then paints as 24 units.
  cairo_surface_set_device_scale(image->cobj(), scale, scale);
  _copies.push_back({size, scale, image});
  return image;
}

void CachedPicture::_finish(Cairo::RefPtr<Cairo::ImageSurface> image) {
  _image = std::move(image);
  _done = true;
  // _done is set and the list moved out first, so a waiter that calls whenReady again is served at
  // once and cannot disturb this loop.
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (auto& waiter : waiters) waiter();
}

SvgCache& SvgCache::instance() {
  return kit::serviceOr<SvgCache>([]() -> SvgCache& {
    static SvgCache cache;
    return cache;
  });
}

namespace {

// The work handed to the worker thread and back.
struct RasterJob {
  std::string text;
  int px = 0;
  std::shared_ptr<CachedPicture> entry;
  Cairo::RefPtr<Cairo::ImageSurface> image;
};

// Stops exceptions here, as one leaving the worker function would pass through GLib's C code.
Cairo::RefPtr<Cairo::ImageSurface> rasteriseOrNull(const std::string& text, int px) {
  try {
    return rasteriseSvg(text, px);
  } catch (const std::exception& error) {
    g_warning("%s", error.what());
    return {};
  }
}

}  // namespace

std::shared_ptr<CachedPicture> SvgCache::get(const PictureSource& source, bool darkTable, int px) {
  std::string key = pictureCacheKey(source, darkTable, px);
  if (auto found = _entries.find(key); found != _entries.end()) return found->second;
  auto entry = std::make_shared<CachedPicture>();
  // Entered before the work starts, so a second request while it is pending shares this entry. A
  // failed one stays too, and get doesn't try it again.
  _entries.emplace(std::move(key), entry);

  auto* job = new RasterJob{};
  job->px = px;
  job->entry = entry;
  try {
    job->text = loadPictureText(source, darkTable);
  } catch (const std::exception& error) {
    g_warning("%s", error.what());
    delete job;
    entry->_finish({});
    return entry;
  }
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        // Runs in the main context that was the default for the thread calling get, so that
        // context has to be iterated for the picture to finish.
        auto* done = static_cast<RasterJob*>(g_task_get_task_data(G_TASK(result)));
        if (!done->entry->ready()) done->entry->_finish(std::move(done->image));
      },
      nullptr);
  // The task owns the job from here and deletes it when the task itself is freed.
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<RasterJob*>(data); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* work = static_cast<RasterJob*>(data);
    work->image = rasteriseOrNull(work->text, work->px);
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
  return entry;
}

std::shared_ptr<CachedPicture> SvgCache::getNow(const PictureSource& source, bool darkTable, int px) {
  std::string key = pictureCacheKey(source, darkTable, px);
  if (auto found = _entries.find(key); found != _entries.end() && found->second->ready()) return found->second;
  Cairo::RefPtr<Cairo::ImageSurface> image;
  try {
    image = rasteriseOrNull(loadPictureText(source, darkTable), px);
  } catch (const std::exception& error) {
    g_warning("%s", error.what());
  }
  // An entry still pending is kept, not replaced, so those who got it from get are woken as well.
  auto& slot = _entries[key];
  if (!slot) slot = std::make_shared<CachedPicture>();
  // A pending entry is finished here; its worker's late result is then dropped.
  if (!slot->ready()) slot->_finish(image);
  return slot;
}

}  // namespace brelo
