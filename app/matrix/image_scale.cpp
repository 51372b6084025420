#include "matrix/image_scale.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace brelo::matrix {

namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const {
    if (p) g_object_unref(p);
  }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

}  // namespace

std::optional<ScaledImage> scaleImage(const std::string& bytes, int maxSide) {
  if (bytes.empty() || maxSide <= 0) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Decode straight at the size that will be sent: a camera photo is never held whole in memory
  // (the JPEG decoder scales while it reads). The orientation swaps width and height at most, so
  // the largest side is the same before and after it.
  struct Bound {
    int maxSide;
  } bound{maxSide};
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer data) {
                     int side = static_cast<Bound*>(data)->maxSide;
                     // Only JPEG is decoded at the smaller size; other formats are decoded whole
                     // first, so a header claiming a huge picture stops the load here.
                     GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(l);
                     gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
                     bool jpeg = name && std::string_view(name) == "jpeg";
                     g_free(name);
                     if (!jpeg && std::int64_t(w) * h > kMaxDecodedPixels) {
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                       return;
                     }
                     if (w <= 0 || h <= 0 || std::max(w, h) <= side) return;
                     double factor = static_cast<double>(side) / std::max(w, h);
                     gdk_pixbuf_loader_set_size(l, std::max(1, static_cast<int>(w * factor + 0.5)),
                                                std::max(1, static_cast<int>(h * factor + 0.5)));
                   }),
                   &bound);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  if (error) g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  if (error) g_clear_error(&error);
  GdkPixbuf* loaded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::string sourceType;
  if (GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader)) {
    gchar* name = gdk_pixbuf_format_get_name(format);
    sourceType = name ? name : "";
    g_free(name);
  }
  PixbufPtr source(loaded ? GDK_PIXBUF(g_object_ref(loaded)) : nullptr);
  g_object_unref(loader);
  if (!source) return std::nullopt;
  // The picture as it is meant to be seen (camera photos carry their orientation apart).
  PixbufPtr oriented(gdk_pixbuf_apply_embedded_orientation(source.get()));
  GdkPixbuf* picture = oriented ? oriented.get() : source.get();

  int w = gdk_pixbuf_get_width(picture);
  int h = gdk_pixbuf_get_height(picture);
  if (w <= 0 || h <= 0) return std::nullopt;
  PixbufPtr scaled;
  if (std::max(w, h) > maxSide) {
    double factor = static_cast<double>(maxSide) / std::max(w, h);
    int nw = std::max(1, static_cast<int>(w * factor + 0.5));
    int nh = std::max(1, static_cast<int>(h * factor + 0.5));
    scaled.reset(gdk_pixbuf_scale_simple(picture, nw, nh, GDK_INTERP_BILINEAR));
    if (!scaled) return std::nullopt;
    picture = scaled.get();
  }

  ScaledImage out;
  out.width = gdk_pixbuf_get_width(picture);
  out.height = gdk_pixbuf_get_height(picture);
  bool jpeg = sourceType == "jpeg" && !gdk_pixbuf_get_has_alpha(picture);
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean saved = jpeg ? gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "jpeg", &error, "quality", "90", nullptr)
                        : gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", &error, nullptr);
  if (error) g_clear_error(&error);
  if (!saved || !buffer) {
    g_free(buffer);
    return std::nullopt;
  }
  out.bytes.assign(buffer, size);
  g_free(buffer);
  out.mimeType = jpeg ? "image/jpeg" : "image/png";
  return out;
}

}  // namespace brelo::matrix
