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
#include "matrix/picture_header.h"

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

// What a thumbnail is asked for, checked on the main loop.
struct ThumbnailAsk {
  int width = 0, height = 0;
  std::string method;
  std::string cacheKey;
};

ThumbnailAsk thumbnailAsk(const Media& media, const Request& request) {
  ThumbnailAsk ask;
  try {
    ask.width = std::stoi(request.queryValue("width", "0"));
    ask.height = std::stoi(request.queryValue("height", "0"));
  } catch (const std::exception&) {
    fail(400, "M_INVALID_PARAM", "width and height must be numbers");
  }
  if (ask.width <= 0 || ask.height <= 0) fail(400, "M_INVALID_PARAM", "width and height must be positive");
  ask.width = std::min(ask.width, 800);
  ask.height = std::min(ask.height, 600);
  ask.method = request.queryValue("method", "scale");
  if (ask.method != "scale" && ask.method != "crop") fail(400, "M_INVALID_PARAM", "method must be crop or scale");
  ask.cacheKey = media.id + "/" + std::to_string(ask.width) + "x" + std::to_string(ask.height) + "/" + ask.method;
  return ask;
}

// Makes the thumbnail (on a worker thread: plain data in, a response out, nothing shared). Only
// PNG, JPEG and GIF are read, their sides taken from the file's header and held to `maxPixels`
// before any reader runs (one that refuses a size once it reports it still inflates every row),
// and a GIF is cut after its first frame (its reader composes every frame of an animation at the
// whole screen's size).
Response makeThumbnail(const std::string& data, const std::string& contentType, const ThumbnailAsk& ask,
                       std::uint64_t maxPixels) {
  std::string_view bytes(data);
  std::optional<matrix::PictureSides> sides;
  std::optional<matrix::GifFirstFrame> firstFrame;
  const char* type = nullptr;
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1A\n") {
    type = "png";
    sides = matrix::pngSides(bytes);
  } else if (bytes.substr(0, 3) == "\xFF\xD8\xFF") {
    type = "jpeg";
    sides = matrix::jpegSides(bytes);
  } else if (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a") {
    type = "gif";
    firstFrame = matrix::gifFirstFrame(bytes);
    if (firstFrame) {
      // The frame is composed on the whole screen: both are held to the budget.
      sides = matrix::PictureSides{std::max(firstFrame->screen.width, firstFrame->frame.width),
                                   std::max(firstFrame->screen.height, firstFrame->frame.height)};
      bytes = firstFrame->bytes;
    }
  }
  const auto refused = [](int status, const char* errcode, const char* message) {
    return errorResponse(status, errcode, message);
  };
  if (!type || !sides || sides->width <= 0 || sides->height <= 0)
    return refused(400, "M_UNKNOWN", "Cannot make a thumbnail of this media");
  if (static_cast<std::uint64_t>(sides->width) * static_cast<std::uint64_t>(sides->height) > maxPixels)
    return refused(413, "M_TOO_LARGE", "The image is too large to thumbnail");

  // The reader's own report of the size is checked again, in case it reads past what the header said.
  struct SizeCheck {
    std::uint64_t maxPixels;
    bool tooLarge = false;
  } check{maxPixels};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
  if (!loader) return refused(400, "M_UNKNOWN", "Cannot make a thumbnail of this media");
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* c = static_cast<SizeCheck*>(data);
                     if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > c->maxPixels) {
                       c->tooLarge = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &check);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  if (error) g_clear_error(&error);
  ok = gdk_pixbuf_loader_close(loader, &error) && ok;
  if (error) g_error_free(error);
  GdkPixbuf* source = ok && !check.tooLarge ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!source) {
    g_object_unref(loader);
    if (check.tooLarge) return refused(413, "M_TOO_LARGE", "The image is too large to thumbnail");
    return refused(400, "M_UNKNOWN", "Cannot make a thumbnail of this media");
  }
  const int width = ask.width, height = ask.height;
  const int sw = gdk_pixbuf_get_width(source), sh = gdk_pixbuf_get_height(source);
  GdkPixbuf* result = nullptr;
  if (sw <= width && sh <= height) {
    result = GDK_PIXBUF(g_object_ref(source));
  } else if (ask.method == "scale") {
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
  const bool jpeg = contentType == "image/jpeg";
  gdk_pixbuf_save_to_buffer(result, &buffer, &size, jpeg ? "jpeg" : "png", nullptr, nullptr);
  g_object_unref(result);
  Response r;
  r.raw = std::string(buffer ? buffer : "", size);
  g_free(buffer);
  r.contentType = jpeg ? "image/jpeg" : "image/png";
  r.headers = {{"Content-Disposition", "inline"}};
  return r;
}

// Thumbnails are made on worker threads, so that a large picture never holds the main loop (every
// other client's requests); the answer goes back to the main loop, into the cache, then out.
class ThumbnailWorkers {
 public:
  ThumbnailWorkers() : _context(g_main_context_ref_thread_default()) {
    // Jobs still queued when the pool stops are dropped (freed on the stopping thread, the main one).
    _pool = g_thread_pool_new_full(&ThumbnailWorkers::run, this, [](gpointer job) { delete static_cast<Job*>(job); },
                                   kThreads, FALSE, nullptr);
  }
  ~ThumbnailWorkers() {
    stop();
    g_main_context_unref(_context);
  }
  // Waits for the running jobs and drops the queued ones; their answers are posted to the main
  // context, which the server iterates once more before it closes.
  void stop() {
    if (_pool) g_thread_pool_free(_pool, TRUE, TRUE);
    _pool = nullptr;
  }

  struct Job {
    std::shared_ptr<const std::string> data;
    std::string contentType;
    ThumbnailAsk ask;
    std::uint64_t maxPixels = 0;
    std::function<void(Response)> done;  // called and destroyed on the main context
    Response response;
  };
  void submit(std::unique_ptr<Job> job) {
    if (!_pool) return;
    g_thread_pool_push(_pool, job.release(), nullptr);
  }

 private:
  static constexpr int kThreads = 2;
  static void run(gpointer data, gpointer self) {
    auto* job = static_cast<Job*>(data);
    try {
      job->response = makeThumbnail(*job->data, job->contentType, job->ask, job->maxPixels);
    } catch (const std::exception&) {
      job->response = errorResponse(500, "M_UNKNOWN", "Cannot make a thumbnail of this media");
    }
    g_main_context_invoke_full(
        static_cast<ThumbnailWorkers*>(self)->_context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          try {
            job->done(std::move(job->response));
          } catch (const std::exception& error) {
            g_warning("devserver: a thumbnail's answer failed: %s", error.what());
          }
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Job*>(data); });
  }

  GMainContext* _context;
  GThreadPool* _pool = nullptr;
};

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
  auto workers = std::make_shared<ThumbnailWorkers>();
  router.onStop([workers] { workers->stop(); });
  auto thumb = [&hs, cache, workers](Request& request, Reply reply) {
    const Media& media = findMedia(hs, request.params[0], request.params[1]);
    ThumbnailAsk ask = thumbnailAsk(media, request);
    if (const Response* cached = cache->find(ask.cacheKey)) return reply(*cached);
    auto job = std::make_unique<ThumbnailWorkers::Job>();
    job->data = std::make_shared<const std::string>(media.data);
    job->contentType = media.contentType;
    job->maxPixels = hs.options().maxImagePixels;
    job->done = [cache, key = ask.cacheKey, reply](Response response) {
      if (response.status == 200) cache->put(key, response);
      reply(std::move(response));
    };
    job->ask = std::move(ask);
    workers->submit(std::move(job));
  };
  // A server that froze the unauthenticated paths serves no thumbnail there either.
  auto legacyThumb = [&hs, thumb](Request& request, Reply reply) {
    if (hs.options().freezeLegacyMedia) fail(404, "M_NOT_FOUND", "Media is served through the authenticated paths");
    thumb(request, std::move(reply));
  };
  router.addAsync("GET", "media/thumbnail/{serverName}/{mediaId}", thumb);
  router.addAsync("GET", "thumbnail/{serverName}/{mediaId}", legacyThumb, Auth::Optional, "legacy-media");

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
