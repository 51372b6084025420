// The media repository: uploads, authenticated downloads and thumbnails (and the legacy paths),
// configuration, and URL previews answered from a fixture folder.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <fstream>

#include "api.h"
#include "matrix/percent_encoding.h"

namespace brelo::devserver {

namespace {

bool isInlineSafe(const std::string& contentType) {
  static const std::set<std::string> safe = {"text/css", "text/plain", "text/csv", "application/json",
                                             "application/ld+json", "image/jpeg", "image/gif", "image/png",
                                             "image/apng", "image/webp", "image/avif", "video/mp4", "video/webm",
                                             "video/ogg", "video/quicktime", "audio/mp4", "audio/webm",
                                             "audio/aac", "audio/mpeg", "audio/ogg", "audio/wave", "audio/wav",
                                             "audio/x-wav", "audio/x-pn-wav", "audio/flac", "audio/x-flac"};
  return safe.count(contentType.substr(0, contentType.find(';'))) > 0;
}

Media& findMedia(Homeserver& hs, const std::string& serverName, const std::string& mediaId) {
  if (serverName != hs.serverName()) fail(404, "M_NOT_FOUND", "Media not found");
  auto it = hs.media.find(mediaId);
  if (it == hs.media.end()) fail(404, "M_NOT_FOUND", "Media not found");
  return it->second;
}

Response mediaResponse(const Media& media, const std::string& fileName) {
  Response r;
  r.raw = media.data;
  r.contentType = media.contentType.empty() ? "application/octet-stream" : media.contentType;
  const std::string name = fileName.empty() ? media.fileName : fileName;
  std::string disposition = isInlineSafe(r.contentType) ? "inline" : "attachment";
  if (!name.empty()) disposition += "; filename*=utf-8''" + matrix::percentEncode(name);
  r.headers = {{"Content-Disposition", disposition},
               {"Content-Security-Policy", "sandbox; default-src 'none'; script-src 'none'; plugin-types application/pdf; "
                                          "style-src 'unsafe-inline'; media-src 'self'; object-src 'self';"},
               {"Cross-Origin-Resource-Policy", "cross-origin"}};
  return r;
}

// Made thumbnails, by media id, size and method; the oldest go first past `kThumbnailCacheSize`.
class ThumbnailCache {
 public:
  static constexpr std::size_t kThumbnailCacheSize = 256;
  const Response* find(const std::string& key) const {
    auto it = _entries.find(key);
    return it == _entries.end() ? nullptr : &it->second;
  }
  void put(const std::string& key, const Response& response) {
    if (_entries.count(key)) return;
    if (_order.size() >= kThumbnailCacheSize) {
      _entries.erase(_order.front());
      _order.pop_front();
    }
    _entries[key] = response;
    _order.push_back(key);
  }

 private:
  std::map<std::string, Response> _entries;
  std::deque<std::string> _order;
};

Response thumbnail(const Media& media, const Request& request, std::uint64_t maxPixels, ThumbnailCache& cache) {
  int width = 0, height = 0;
  try {
    width = std::stoi(request.queryValue("width", "0"));
    height = std::stoi(request.queryValue("height", "0"));
  } catch (const std::exception&) {
    fail(400, "M_INVALID_PARAM", "width and height must be numbers");
  }
  if (width <= 0 || height <= 0) fail(400, "M_INVALID_PARAM", "width and height must be positive");
  width = std::min(width, 800);
  height = std::min(height, 600);
  const std::string method = request.queryValue("method", "scale");
  if (method != "scale" && method != "crop") fail(400, "M_INVALID_PARAM", "method must be crop or scale");
  const std::string cacheKey = media.id + "/" + std::to_string(width) + "x" + std::to_string(height) + "/" + method;
  if (const Response* cached = cache.find(cacheKey)) return *cached;

  // The image's declared size is known before any pixel is decoded: a size of 0×0 asked at that
  // moment makes the decoder stop before it allocates, so a small file declaring a huge image
  // costs nothing.
  struct SizeCheck {
    std::uint64_t maxPixels;
    bool tooLarge = false;
  } check{maxPixels};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* c = static_cast<SizeCheck*>(data);
                     if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > c->maxPixels) {
                       c->tooLarge = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(media.data.data()), media.data.size(), &error);
  if (error) g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  if (error) g_error_free(error);
  GdkPixbuf* source = ok && !check.tooLarge ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!source) {
    g_object_unref(loader);
    if (check.tooLarge) fail(413, "M_TOO_LARGE", "The image is too large to thumbnail");
    fail(400, "M_UNKNOWN", "Cannot make a thumbnail of this media");
  }
  const int sw = gdk_pixbuf_get_width(source), sh = gdk_pixbuf_get_height(source);
  GdkPixbuf* result = nullptr;
  if (sw <= width && sh <= height) {
    result = GDK_PIXBUF(g_object_ref(source));
  } else if (method == "scale") {
    // Fit inside the box, keeping the aspect ratio.
    double factor = std::min(static_cast<double>(width) / sw, static_cast<double>(height) / sh);
    result = gdk_pixbuf_scale_simple(source, std::max(1, static_cast<int>(sw * factor)),
                                     std::max(1, static_cast<int>(sh * factor)), GDK_INTERP_BILINEAR);
  } else {
    // Cover the box, then cut the middle.
    double factor = std::max(static_cast<double>(width) / sw, static_cast<double>(height) / sh);
    int scaledW = std::max(width, static_cast<int>(sw * factor)), scaledH = std::max(height, static_cast<int>(sh * factor));
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, scaledW, scaledH, GDK_INTERP_BILINEAR);
    result = gdk_pixbuf_new_subpixbuf(scaled, (scaledW - width) / 2, (scaledH - height) / 2, width, height);
    GdkPixbuf* copy = gdk_pixbuf_copy(result);
    g_object_unref(result);
    g_object_unref(scaled);
    result = copy;
  }
  g_object_unref(loader);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool jpeg = media.contentType == "image/jpeg";
  gdk_pixbuf_save_to_buffer(result, &buffer, &size, jpeg ? "jpeg" : "png", nullptr, nullptr);
  g_object_unref(result);
  Response r;
  r.raw = std::string(buffer ? buffer : "", size);
  g_free(buffer);
  r.contentType = jpeg ? "image/jpeg" : "image/png";
  r.headers = {{"Content-Disposition", "inline"}};
  cache.put(cacheKey, r);
  return r;
}

// Reads a file of the fixture folder. Only plain file names are accepted, and the file is opened
// without following links, so a preview can never reach outside the folder.
std::optional<std::string> readFixture(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  close(dir);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 16 * 1024 * 1024) {
    close(fd);
    return std::nullopt;
  }
  std::string data(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  data.resize(done);
  return data;
}

std::string newMediaId(Homeserver& hs) {
  std::string id;
  do {
    id = randomString(24);
  } while (hs.media.count(id));
  return id;
}

}  // namespace

void addMediaRoutes(Router& router, Homeserver& hs, std::function<void(const std::string&)> mediaAdded) {
  auto upload = [&hs, mediaAdded](Request& request) {
    if (request.body.size() > hs.options().maxUploadBytes) fail(413, "M_TOO_LARGE", "Upload too large");
    Media media;
    media.id = newMediaId(hs);
    media.contentType = request.contentType.empty() ? "application/octet-stream" : request.contentType;
    media.fileName = request.queryValue("filename");
    media.uploader = request.user->id;
    media.createdTs = nowMs();
    media.data = request.body;
    const auto id = media.id;
    hs.media[id] = std::move(media);
    mediaAdded(id);
    Response r;
    r.json = {{"content_uri", "mxc://" + hs.serverName() + "/" + id}};
    return r;
  };
  router.add("POST", "upload", upload, Auth::Required, "legacy-media");

  auto config = [&hs](Request&) {
    Response r;
    r.json = {{"m.upload.size", hs.options().maxUploadBytes}};
    return r;
  };
  router.add("GET", "media/config", config);
  router.add("GET", "config", config, Auth::Required, "legacy-media");

  auto download = [&hs](Request& request) {
    const Media& media = findMedia(hs, request.params[0], request.params[1]);
    return mediaResponse(media, request.params.size() > 2 ? request.params[2] : "");
  };
  // A server that froze the unauthenticated paths serves no media there any more.
  auto legacy = [&hs](Handler handler) -> Handler {
    return [&hs, handler](Request& request) {
      if (hs.options().freezeLegacyMedia) fail(404, "M_NOT_FOUND", "Media is served through the authenticated paths");
      return handler(request);
    };
  };
  router.add("GET", "media/download/{serverName}/{mediaId}", download);
  router.add("GET", "media/download/{serverName}/{mediaId}/{fileName}", download);
  router.add("GET", "download/{serverName}/{mediaId}", legacy(download), Auth::Optional, "legacy-media");
  router.add("GET", "download/{serverName}/{mediaId}/{fileName}", legacy(download), Auth::Optional, "legacy-media");

  auto cache = std::make_shared<ThumbnailCache>();
  auto thumb = [&hs, cache](Request& request) {
    return thumbnail(findMedia(hs, request.params[0], request.params[1]), request, hs.options().maxImagePixels, *cache);
  };
  router.add("GET", "media/thumbnail/{serverName}/{mediaId}", thumb);
  router.add("GET", "thumbnail/{serverName}/{mediaId}", legacy(thumb), Auth::Optional, "legacy-media");

  // Previews come from `previews.json` of the fixture folder: {"<url>": {"og:title": ..., "og:image": "<file>"}};
  // an image named there is a file of the same folder, served as uploaded media. Nothing is fetched.
  auto preview = [&hs, mediaAdded](Request& request) {
    const auto url = request.queryValue("url");
    if (url.empty()) fail(400, "M_MISSING_PARAM", "Missing url");
    const auto& folder = hs.options().previewFixtures;
    auto index = readFixture(folder, "previews.json");
    Json previews;
    try {
      previews = index ? Json::parse(*index) : Json::object();
    } catch (const Json::exception&) {
      previews = Json::object();
    }
    if (!previews.is_object() || !previews.contains(url) || !previews[url].is_object()) {
      fail(404, "M_NOT_FOUND", "No preview for this URL");
    }
    Json og = previews[url];
    if (og.contains("og:image") && og["og:image"].is_string()) {
      const std::string name = og["og:image"];
      auto data = readFixture(folder, name);
      if (!data) {
        og.erase("og:image");
      } else {
        // The same fixture image is uploaded once.
        std::string id;
        for (const auto& [mediaId, media] : hs.media) {
          if (media.uploader.empty() && media.fileName == name && media.data == *data) id = mediaId;
        }
        if (id.empty()) {
          Media media;
          media.id = newMediaId(hs);
          const bool png = name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
          media.contentType = png ? "image/png" : "image/jpeg";
          media.fileName = name;
          media.createdTs = nowMs();
          media.data = *data;
          id = media.id;
          og["og:image:type"] = media.contentType;
          og["matrix:image:size"] = media.data.size();
          hs.media[id] = std::move(media);
          mediaAdded(id);
        }
        og["og:image"] = "mxc://" + hs.serverName() + "/" + id;
      }
    }
    Response r;
    r.json = og;
    return r;
  };
  router.add("GET", "media/preview_url", preview);
  router.add("GET", "preview_url", preview, Auth::Required, "legacy-media");
}

}  // namespace brelo::devserver
