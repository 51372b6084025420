#include "views/mxc_avatar.h"

#include <gdk/gdk.h>
#include <gdkmm/general.h>
#include <pango/pango.h>
#include <pangomm/layout.h>

#include <cmath>
#include <map>

#include "kit/worker.h"
#include "matrix/client.h"
#include "theme/pelsot_theme.h"
#include "views/image_editor/picture.h"
#include "views/pelsot_icon.h"

namespace brelo {
namespace {

constexpr std::size_t kMaxThumbnailBytes = std::size_t(8) << 20;
// Thumbnails are asked at a few hundred pixels; a larger picture is decoded whole before it is
// scaled, so the side is bounded (16 MiB of pixels at most).
constexpr int kMaxThumbnailSide = 2048;

// The memo of the whole run; never destroyed, so no fetch outlives it at exit.
std::map<std::string, std::shared_ptr<ThumbnailFetch>>& memo() {
  static auto* map = new std::map<std::string, std::shared_ptr<ThumbnailFetch>>();
  return *map;
}

kit::Task<void> fetchThumbnail(matrix::Client& client, std::string mxc, int size, std::string key,
                               std::shared_ptr<ThumbnailFetch> fetch) {
  std::optional<std::string> bytes;
  try {
    // The client asks the authenticated media path with its access token (the legacy path
    // only for a server without it); any status but success is an error.
    matrix::MediaBytes media = co_await client.thumbnail(mxc, size, size);
    bytes = std::move(media.bytes);
  } catch (...) {
    // Any failure of the request shows the fallback; the next build asks again.
  }
  if (!bytes) {
    auto it = memo().find(key);
    if (it != memo().end() && it->second == fetch) memo().erase(it);
    fetch->finish(std::nullopt, {});
    co_return;
  }
  // Decoding is the long part (a hostile picture may take its whole budget): off the GUI thread.
  auto decode = kit::onWorker([shared = std::make_shared<const std::string>(*bytes), size] {
    return decodeThumbnailPixels(*shared, size);
  });
  GdkPixbuf* raw = co_await std::move(decode);
  fetch->finish(std::move(bytes), raw ? Glib::wrap(raw, false) : Glib::RefPtr<Gdk::Pixbuf>());
}

void setRgb(const Cairo::RefPtr<Cairo::Context>& cr, Rgb colour) {
  cr->set_source_rgb(colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

}  // namespace

kit::Task<void> ThumbnailFetch::wait() {
  if (_finished) co_return;
  kit::Completer<void> done;
  _waiters.push_back(done);
  co_await done.wait();
}

void ThumbnailFetch::finish(std::optional<std::string> bytes, Glib::RefPtr<Gdk::Pixbuf> picture) {
  _finished = true;
  _bytes = std::move(bytes);
  _picture = std::move(picture);
  auto waiters = std::move(_waiters);
  for (auto& waiter : waiters) waiter.complete();
}

std::shared_ptr<ThumbnailFetch> mxcThumbnail(matrix::Client& client, const std::string& mxc, int size) {
  std::string key = mxc + "@" + std::to_string(size);
  if (auto it = memo().find(key); it != memo().end()) return it->second;
  auto fetch = std::make_shared<ThumbnailFetch>();
  memo().emplace(key, fetch);
  kit::spawn(fetchThumbnail(client, mxc, size, key, fetch), "vignette d’avatar");
  return fetch;
}

std::size_t thumbnailMemoSize() { return memo().size(); }

int thumbnailSizeFor(double radius) { return int(std::lround(4 * radius)); }

std::string avatarInitial(std::string_view name) {
  if (name.empty()) return "?";
  std::string valid(name);
  if (!g_utf8_validate(valid.data(), gssize(valid.size()), nullptr)) {
    gchar* fixed = g_utf8_make_valid(valid.data(), gssize(valid.size()));
    valid = fixed;
    g_free(fixed);
  }
  const glong chars = g_utf8_strlen(valid.data(), gssize(valid.size()));
  if (chars == 0) return "?";
  // The first cursor position after the start ends the first user-perceived character.
  std::vector<PangoLogAttr> attrs(std::size_t(chars) + 1);
  pango_get_log_attrs(valid.data(), int(valid.size()), -1, pango_language_from_string("fr"), attrs.data(),
                      int(attrs.size()));
  glong end = 1;
  while (end < chars && !attrs[std::size_t(end)].is_cursor_position) ++end;
  const char* stop = g_utf8_offset_to_pointer(valid.data(), end);
  gchar* upper = g_utf8_strup(valid.data(), stop - valid.data());
  std::string out(upper);
  g_free(upper);
  return out;
}

Glib::RefPtr<Gdk::Pixbuf> decodeThumbnail(const std::string& bytes, int size) {
  GdkPixbuf* raw = decodeThumbnailPixels(bytes, size);
  return raw ? Glib::wrap(raw, false) : Glib::RefPtr<Gdk::Pixbuf>();
}

GdkPixbuf* decodeThumbnailPixels(const std::string& bytes, int size) {
  if (size <= 0) return nullptr;
  try {
    // The bounded reader: only common picture formats, the declared size (and a BMP's header)
    // checked before any pixel is allocated, truncated files refused.
    editor::DecodeLimits limits;
    limits.maxBytes = kMaxThumbnailBytes;
    limits.maxSide = kMaxThumbnailSide;
    limits.maxPixels = std::int64_t(kMaxThumbnailSide) * kMaxThumbnailSide;
    const editor::Picture decoded = editor::decodePicture(bytes, 0, limits);
    const int w = decoded.width(), h = decoded.height();
    // Plain GDK calls (no C++ wrappers): this runs on a worker thread.
    GdkPixbuf* picture = gdk_pixbuf_get_from_surface(decoded.surface(), 0, 0, w, h);
    if (!picture) return nullptr;
    // Covers the square, the middle kept.
    const double scale = std::max(double(size) / w, double(size) / h);
    const int sw = std::max(size, int(std::lround(w * scale))), sh = std::max(size, int(std::lround(h * scale)));
    if (sw != w || sh != h) {
      GdkPixbuf* scaled = gdk_pixbuf_scale_simple(picture, sw, sh, GDK_INTERP_BILINEAR);
      g_object_unref(picture);
      if (!scaled) return nullptr;
      picture = scaled;
    }
    // A copy of the middle, so that the larger picture is freed.
    GdkPixbuf* middle = gdk_pixbuf_new_subpixbuf(picture, (sw - size) / 2, (sh - size) / 2, size, size);
    GdkPixbuf* out = middle ? gdk_pixbuf_copy(middle) : nullptr;
    if (middle) g_object_unref(middle);
    g_object_unref(picture);
    return out;
  } catch (const editor::PictureError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// --- The view ------------------------------------------------------------------------------------

MxcAvatar::MxcAvatar(matrix::Client& client, std::optional<std::string> mxc, std::string displayName, double radius,
                     bool isGroup, bool online)
    : _client(client), _radius(radius), _isGroup(isGroup), _online(online) {
  set_name("brelo-avatar");
  const int side = int(std::ceil(2 * radius)) + 1;  // the dot reaches 1 px beyond the disc
  set_size_request(side, side);
  set_halign(Gtk::ALIGN_CENTER);
  set_valign(Gtk::ALIGN_CENTER);
  _disc.set_size_request(side, side);
  _disc.signal_draw().connect(sigc::mem_fun(*this, &MxcAvatar::drawDisc));
  add(_disc);
  _dot.signal_draw().connect(sigc::mem_fun(*this, &MxcAvatar::drawDot));
  add_overlay(_dot);
  set_overlay_pass_through(_dot, true);
  _disc.show();
  _dot.show();
  ActiveTheme::changed().connect(sigc::mem_fun(*this, &MxcAvatar::queue_draw));
  set(std::move(mxc), std::move(displayName), isGroup, online);
  show();
}

MxcAvatar::~MxcAvatar() = default;

void MxcAvatar::set(std::optional<std::string> mxc, std::string displayName, bool isGroup, bool online) {
  const bool samePicture = mxc == _mxc && _loading;
  _mxc = std::move(mxc);
  if (_mxc && _mxc->empty()) _mxc.reset();
  _displayName = std::move(displayName);
  _initial = avatarInitial(_displayName);
  _isGroup = isGroup;
  _online = online;
  if (!samePicture) {
    _loading = std::make_unique<kit::TaskScope>();
    _picture.reset();
    if (_mxc) {
      auto fetch = mxcThumbnail(_client, *_mxc, thumbnailSizeFor(_radius));
      if (fetch->finished())
        _picture = fetch->picture();
      else
        _loading->spawn(load(fetch), "avatar");
    }
  }
  present();
}

kit::Task<void> MxcAvatar::load(std::shared_ptr<ThumbnailFetch> fetch) {
  co_await fetch->wait();
  _picture = fetch->picture();
  present();
}

bool MxcAvatar::showsFlock() const { return _flock && _flock->get_visible(); }

void MxcAvatar::present() {
  const bool flock = !_picture && _isGroup;
  if (flock && !_flock) {
    _flock = std::make_unique<PelsotIcon>(PelsotPose::flock, 2 * _radius, std::nullopt, false, true);
    _flock->set_halign(Gtk::ALIGN_START);
    _flock->set_valign(Gtk::ALIGN_START);
    add_overlay(*_flock);
    reorder_overlay(*_flock, 0);
    set_overlay_pass_through(*_flock, true);
  }
  if (_flock) _flock->set_visible(flock);
  _dot.set_visible(_online);
  queue_draw();
}

bool MxcAvatar::drawDisc(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double r = _radius;
  if (_picture) {
    cr->save();
    cr->arc(r, r, r, 0, 2 * M_PI);
    cr->clip();
    const double scale = 2 * r / std::max(_picture->get_width(), _picture->get_height());
    cr->scale(scale, scale);
    Gdk::Cairo::set_source_pixbuf(cr, _picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr->cobj()), CAIRO_FILTER_GOOD);
    cr->paint();
    cr->restore();
    return true;
  }
  if (_isGroup) return true;  // the flock is drawn above
  const ColorScheme& scheme = ActiveTheme::scheme();
  cr->arc(r, r, r, 0, 2 * M_PI);
  setRgb(cr, scheme.primaryContainer);
  cr->fill();
  auto layout = _disc.create_pango_layout(_initial);
  Pango::FontDescription font = _disc.get_style_context()->get_font(_disc.get_style_context()->get_state());
  font.set_absolute_size(0.8 * r * PANGO_SCALE);
  layout->set_font_description(font);
  Pango::Rectangle ink, logical;
  layout->get_pixel_extents(ink, logical);
  setRgb(cr, scheme.onPrimaryContainer);
  cr->move_to(r - logical.get_width() / 2.0 - logical.get_x(), r - logical.get_height() / 2.0 - logical.get_y());
  layout->show_in_cairo_context(cr);
  return true;
}

bool MxcAvatar::drawDot(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!_online) return true;
  // Its outer edge 1 px beyond the disc's right and bottom, its 2 px border in the surface colour.
  const double diameter = 0.55 * _radius;
  const double centre = 2 * _radius + 1 - diameter / 2;
  cr->arc(centre, centre, diameter / 2, 0, 2 * M_PI);
  setRgb(cr, ActiveTheme::scheme().surface);
  cr->fill();
  cr->arc(centre, centre, std::max(0.0, diameter / 2 - 2), 0, 2 * M_PI);
  cr->set_source_rgb(0x43 / 255.0, 0xA0 / 255.0, 0x47 / 255.0);
  cr->fill();
  return true;
}

}  // namespace brelo
