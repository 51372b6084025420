/*
 * Takes bytes and a name to a finished room message: the type is settled, a picture is measured
 * and perhaps scaled, the bytes are uploaded, and the JSON content is built from what the uploads
 * answered. makeFile or makeImageFile yields an OutgoingFile; sendFile derives from it an echo, a
 * record for a later resend and a ContentMaker, and hands them to the client. The maker leads to
 * makeFileContent, which uploads the file first and its thumbnail second. After a restart, the
 * remaker set by enableFileResend reads the record that sourceOf wrote, checks the file on disk
 * against it and ends in the same makeFileContent.
 */
#include "matrix/file_send.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "kit/alive.h"
#include "kit/worker.h"
#include "matrix/client.h"
#include "matrix/content.h"
#include "matrix/crypto/attachment.h"
#include "matrix/crypto/codec.h"
#include "matrix/image_scale.h"
#include "matrix/matrix_error.h"
#include "matrix/room.h"

namespace brelo::matrix {

namespace {

// The bytes the type guess looks at.
constexpr std::size_t kSniffBytes = 4096;

// A name as a message may carry it: valid UTF-8 (bad sequences replaced), no NUL.
std::string mendedName(std::string text) {
  // Done before the validation: given an explicit length, g_utf8_validate counts a NUL as invalid.
  // A NUL inside "a\0b" thus becomes "a_b" and the rest of the name is kept.
  std::replace(text.begin(), text.end(), '\0', '_');
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* mended = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = mended ? mended : "";
  g_free(mended);
  return out;
}

// "type/subtype" of token characters, as a MIME type is written; parameters are not kept.
bool wellFormedMimeType(std::string_view type) {
  auto token = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$&^_.+-", c) != nullptr;
  };
  auto slash = type.find('/');
  // Something must stand on both sides of the first slash, so "image/" and "/png" fail here. The
  // loop then turns down a second slash, a space, and the ";" that would begin a parameter.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() || type.size() > 255) return false;
  for (std::size_t i = 0; i < type.size(); ++i)
    if (i != slash && (!token(type[i]) || type[i] == '/')) return false;
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char comes first because tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nlohmann::json thumbnailInfo(const UploadedFile& thumb) {
  nlohmann::json info = {{"mimetype", thumb.mimeType}, {"size", thumb.size}};
  // Width and height go in as a pair or not at all.
  if (thumb.width && thumb.height) {
    info["w"] = *thumb.width;
    info["h"] = *thumb.height;
  }
  return info;
}

std::string thumbnailName(const std::string& name, const std::string& mimeType) {
  std::string stem = name;
  // Only the last extension goes ("a.tar.gz" gives "a.tar"), and a leading dot is no extension, so
  // ".hidden" stays whole. The new ending follows the thumbnail's own type: "photo.webp" with a
  // PNG thumbnail gives "vignette-photo.png".
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.erase(dot);
  return "vignette-" + stem + (mimeType == "image/jpeg" ? ".jpg" : ".png");
}

// The picture as sent and its thumbnail, made on a worker (decoding is slow and large).
struct PreparedPicture {
  // Empty when no scaling was asked for or when it failed; the caller then keeps the bytes it has.
  std::optional<ScaledImage> scaled;
  std::optional<ScaledImage> thumbnail;
};

// The thumbnail is made from the scaled picture when there is one, so the second decoding starts
// from fewer pixels. When scaling fails, `source` still points at the original and the thumbnail
// is tried from that.
PreparedPicture preparePicture(const std::string& bytes, std::optional<int> largestSide, bool makeThumbnail) {
  PreparedPicture out;
  const std::string* source = &bytes;
  if (largestSide) {
    out.scaled = scaleImage(bytes, *largestSide);
    if (out.scaled) source = &out.scaled->bytes;
  }
  if (makeThumbnail) out.thumbnail = scaleImage(*source, kThumbnailSide);
  return out;
}

}  // namespace

std::string guessMimeType(std::string_view name, std::string_view bytes) {
  std::string fileName(name);
  // The guess takes a C string, which would end at the first NUL and lose the extension behind it.
  std::replace(fileName.begin(), fileName.end(), '\0', '_');
  std::size_t sniff = std::min(bytes.size(), kSniffBytes);
  // Without bytes there is nothing to sniff: `data` is null, the first guess is skipped, `sure`
  // stays false and the name alone decides.
  const auto* data = sniff ? reinterpret_cast<const guchar*>(bytes.data()) : nullptr;
  auto guess = [&](const char* file, bool* sure) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(file, data, sniff, &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "";
    g_free(mime);
    g_free(type);
    if (sure) *sure = !uncertain;
    return out;
  };
  // A format the bytes tell for sure wins over the name ("photo.txt" holding a PNG is a PNG);
  // plain text and unknown bytes leave it to the name.
  bool sure = false;
  std::string out = data ? guess(nullptr, &sure) : "";
  // This second guess gets the name and the bytes together. With an empty name it gets a null one
  // and rests on the bytes again.
  if (!sure || out == "text/plain" || out == "application/octet-stream")
    out = guess(fileName.empty() ? nullptr : fileName.c_str(), nullptr);
  // Whatever the platform answers, callers get a well-formed type: an empty answer, the special
  // type for empty files and anything malformed become the generic one.
  if (out.empty() || out == "application/x-zerosize" || !wellFormedMimeType(out)) return "application/octet-stream";
  return out;
}

FileKind fileKindOf(std::string_view mimeType) {
  // MIME types are case-insensitive, so "Image/PNG" must count as a picture too. The slash in the
  // prefixes keeps a type such as "imagery/x" out.
  std::string type = lower(mimeType);
  if (type.starts_with("image/")) return FileKind::image;
  if (type.starts_with("video/")) return FileKind::video;
  if (type.starts_with("audio/")) return FileKind::audio;
  return FileKind::file;
}

std::string_view msgtypeOf(FileKind kind) {
  switch (kind) {
    case FileKind::image:
      return "m.image";
    case FileKind::video:
      return "m.video";
    case FileKind::audio:
      return "m.audio";
    // Leaves the switch for the return below, which also serves a value outside the enum. With no
    // default case, a compiler can warn when FileKind gains a value.
    case FileKind::file:
      break;
  }
  return "m.file";
}

std::optional<ImageSize> measureImage(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // The header is enough: the loader is told to stop as soon as it knows the size, so nothing is
  // decoded (or allocated) for the pixels.
  std::optional<ImageSize> size;
  // Runs inside the write or close call below, on this same stack, which is why a pointer to the
  // local `size` can be handed over. A width or height of zero or less leaves `size` empty.
  auto onSize = +[](GdkPixbufLoader* l, gint w, gint h, gpointer data) {
    if (w > 0 && h > 0) *static_cast<std::optional<ImageSize>*>(data) = ImageSize{w, h};
    gdk_pixbuf_loader_set_size(l, 0, 0);
  };
  g_signal_connect(loader, "size-prepared", G_CALLBACK(onSize), &size);
  constexpr std::size_t kChunk = 4096;
  // Feeding small pieces lets the loop end once the header is understood. For 10000 bytes the
  // pieces would be 4096, 4096 and 1808, but a size found in the first one ends it there.
  for (std::size_t at = 0; at < bytes.size() && !size; at += kChunk) {
    GError* error = nullptr;
    std::size_t n = std::min(kChunk, bytes.size() - at);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data() + at), n, &error);
    if (error) g_clear_error(&error);
    // Stopping the loader can make the write report failure although the size was just found, so
    // the answer rests on `size` and not on `ok`.
    if (!ok) break;
  }
  GError* error = nullptr;
  // A loader must be closed before its last reference goes. An error is expected from a load cut
  // short and is dropped. Very short input may only be parsed at this point, so `size` is read
  // afterwards.
  gdk_pixbuf_loader_close(loader, &error);
  if (error) g_clear_error(&error);
  g_object_unref(loader);
  return size;
}

OutgoingFile makeFile(std::string bytes, std::string name, std::optional<std::string> mimeType) {
  OutgoingFile file;
  file.name = mendedName(std::move(name));
  // A well-formed type given by the caller wins without a look at the bytes; a malformed one is
  // ignored as if none had been given.
  if (mimeType && wellFormedMimeType(*mimeType)) {
    file.mimeType = lower(*mimeType);
  } else {
    file.mimeType = guessMimeType(file.name, bytes);
  }
  file.kind = fileKindOf(file.mimeType);
  if (file.kind == FileKind::image) {
    if (auto size = measureImage(bytes)) {
      file.width = size->width;
      file.height = size->height;
    } else {
      // Only the class changes. The type stays "image/…", so the message is an m.file whose info
      // still names the picture type, without "w" and "h".
      file.kind = FileKind::file;
    }
  }
  // Moved last, because the guess and the measuring above read from `bytes`.
  file.bytes = std::move(bytes);
  return file;
}

std::optional<OutgoingFile> makeImageFile(std::string bytes, std::string name) {
  auto size = measureImage(bytes);
  if (!size) return std::nullopt;
  OutgoingFile file;
  // The guess needs the name, so it runs before the name is moved into the file below.
  file.mimeType = guessMimeType(name, bytes);
  // Being measurable is not enough: the guessed type must be an image type too, so that the kind
  // set below and the MIME type agree.
  if (fileKindOf(file.mimeType) != FileKind::image) return std::nullopt;
  file.name = mendedName(std::move(name));
  file.kind = FileKind::image;
  file.width = size->width;
  file.height = size->height;
  file.bytes = std::move(bytes);
  return file;
}

nlohmann::json fileMessageContent(const OutgoingFile& sent, const UploadedFile& file,
                                  const std::optional<UploadedFile>& thumbnail, const FileSendOptions& options,
                                  std::string_view myUserId) {
  // The type, size and dimensions come from the upload, while the class and the name come from
  // `sent`. For an encrypted file the size is that of the plain bytes.
  nlohmann::json info = {{"mimetype", file.mimeType}, {"size", file.size}};
  if ((sent.kind == FileKind::image || sent.kind == FileKind::video) && file.width && file.height) {
    info["w"] = *file.width;
    info["h"] = *file.height;
  }
  // Audio messages carry no thumbnail.
  if (thumbnail && sent.kind != FileKind::audio) {
    // The encrypted description already holds its own url, so exactly one of the two keys is
    // written; the main file follows the same rule below.
    if (thumbnail->encrypted) {
      info["thumbnail_file"] = *thumbnail->encrypted;
    } else {
      info["thumbnail_url"] = thumbnail->url;
    }
    info["thumbnail_info"] = thumbnailInfo(*thumbnail);
  }
  nlohmann::json content = {{"msgtype", msgtypeOf(sent.kind)}, {"body", sent.name}, {"info", std::move(info)}};
  if (file.encrypted) {
    content["file"] = *file.encrypted;
  } else {
    content["url"] = file.url;
  }
  // Keys are replaced whole at the top level: an "info" given here takes the place of the built
  // one and is not merged into it. This comes before the reply step, so the fallback is put in
  // front of the caption and not of the file name.
  if (options.extraContent.is_object())
    for (auto it = options.extraContent.begin(); it != options.extraContent.end(); ++it) content[it.key()] = it.value();
  if (options.replyTo) {
    // The fallback goes before the body, which names the file when there is no caption: the
    // name stays in "filename".
    if (!content.contains("filename")) content["filename"] = sent.name;
    content = replyContent(*options.replyTo, std::move(content), myUserId);
  }
  return content;
}

namespace {

// Encrypted rooms: the ciphertext is uploaded without name or type; elsewhere the file as it is.
// `progress` is told of this upload's bytes.
kit::Task<UploadedFile> uploadWithProgress(Client& client, OutgoingFile file, bool encrypt, UploadProgressFn progress,
                                           kit::Cancellation cancel) {
  UploadedFile out;
  out.mimeType = file.mimeType;
  // Read before the bytes are moved away in either branch; afterwards the size would be lost.
  out.size = file.bytes.size();
  out.width = file.width;
  out.height = file.height;
  if (encrypt) {
    auto job = [plain = std::move(file.bytes)] { return crypto::encryptAttachment(plain); };
    // The token is taken while the client surely exists. Encrypting suspends this task, and the
    // client may end meanwhile, so check() must pass before `client` is touched again.
    kit::AliveToken alive = client.lifeToken();
    crypto::EncryptedAttachment encrypted = co_await kit::onWorker(std::move(job));
    alive.check();
    cancel.check();
    UploadedMedia media = co_await client.upload(std::move(encrypted.ciphertext), "application/octet-stream", "",
                                                 std::move(progress), cancel);
    out.url = media.contentUri;
    nlohmann::json description = std::move(encrypted.file);
    // The description made by the encryption cannot know where the ciphertext will be stored, so
    // the address is added once the upload has answered.
    description["url"] = out.url;
    out.encrypted = std::move(description);
  } else {
    UploadedMedia media =
        co_await client.upload(std::move(file.bytes), file.mimeType, file.name, std::move(progress), cancel);
    out.url = media.contentUri;
  }
  co_return out;
}

// Scales a still picture when asked and makes its thumbnail (on a worker), uploads the file and
// the thumbnail, and answers the message's content. The progress told covers both uploads.
kit::Task<nlohmann::json> makeFileContent(Client& client, std::string roomId, OutgoingFile file,
                                          FileSendOptions options, UploadProgressFn progress,
                                          kit::Cancellation cancel) {
  const Room* room = client.room(roomId);
  const bool encrypt = room && room->isEncrypted();
  // Checked on each attempt as well as in sendFile: a resend after a restart does not pass through
  // sendFile, and the room may have become encrypted since the first try.
  if (encrypt && !client.canEncryptRooms())
    throw MatrixError(0, MatrixError::kEncryptionUnavailable,
                      "this room is encrypted and Brelo cannot encrypt messages yet: nothing was sent (file)");

  // From here on the thumbnail lives in this local, whether the caller gave it or it is made
  // below. One given by the caller keeps a second from being made.
  std::optional<OutgoingFile> thumbnail = std::move(options.thumbnail);
  if (file.kind == FileKind::image) {
    bool gif = lower(file.mimeType) == "image/gif";
    // A GIF gets no target side, so it is uploaded as it came and an animation is kept; it can
    // still get a still thumbnail.
    std::optional<int> side = gif ? std::nullopt : options.largestSide;
    // Multiplied in 64 bits: 50000 by 50000 is 2500000000, more than a 32-bit int holds. An
    // unknown size gives 0 and so rules out decoding.
    std::int64_t pixels = file.width && file.height ? std::int64_t(*file.width) * *file.height : 0;
    // Above the pixel limit only JPEG goes on, since scaleImage can decode it at a reduced size.
    // Other huge pictures are sent unscaled and without a thumbnail of their own.
    bool decodable = pixels > 0 && (pixels <= kMaxDecodedPixels || lower(file.mimeType) == "image/jpeg");
    int longest = std::max(file.width.value_or(0), file.height.value_or(0));
    bool wantsScaling = decodable && side && longest > *side;
    // Judged by the size the picture will have once sent. For 4000x3000 with a largest side of
    // 1600, min(4000, 1600) is above 800: it is sent as 1600x1200 with an 800x600 thumbnail. With
    // a largest side of 600 no thumbnail is made.
    bool wantsThumbnail = decodable && !thumbnail && std::min(longest, side.value_or(longest)) > kThumbnailSide;
    if (wantsScaling || wantsThumbnail) {
      // The bytes are copied into the job, not moved, because the original is still what gets sent
      // when scaling yields nothing.
      auto job = [bytes = file.bytes, side = wantsScaling ? side : std::nullopt, wantsThumbnail] {
        return preparePicture(bytes, side, wantsThumbnail);
      };
      kit::AliveToken alive = client.lifeToken();
      PreparedPicture prepared = co_await kit::onWorker(std::move(job));
      alive.check();
      cancel.check();
      // Bytes, type and dimensions change together: a scaled picture may come back in another
      // format, as a WebP comes back as PNG.
      if (prepared.scaled) {
        file.bytes = std::move(prepared.scaled->bytes);
        file.mimeType = prepared.scaled->mimeType;
        file.width = prepared.scaled->width;
        file.height = prepared.scaled->height;
      }
      if (prepared.thumbnail) {
        OutgoingFile thumb;
        thumb.mimeType = prepared.thumbnail->mimeType;
        thumb.name = thumbnailName(file.name, thumb.mimeType);
        thumb.kind = FileKind::image;
        thumb.width = prepared.thumbnail->width;
        thumb.height = prepared.thumbnail->height;
        thumb.bytes = std::move(prepared.thumbnail->bytes);
        thumbnail = std::move(thumb);
      }
    }
  }
  // Dropped before the total is computed; otherwise the progress would count bytes that are not
  // uploaded and would stop short of the end.
  if (thumbnail && file.kind == FileKind::audio) thumbnail.reset();

  // One progress over both uploads: the thumbnail's bytes come after the file's.
  const std::size_t fileBytes = file.bytes.size();
  const std::size_t total = fileBytes + (thumbnail ? thumbnail->bytes.size() : 0);
  // Makes the callback for one upload, shifted by the bytes before it. With a file of 900 bytes
  // and a thumbnail of 100, 40 bytes sent of the thumbnail are told as 940 of 1000. The min keeps
  // the figure at or below the total.
  auto part = [progress, total](std::size_t before) -> UploadProgressFn {
    if (!progress) return nullptr;
    return [progress, total, before](std::size_t sent, std::size_t size) {
      // Encryption adds no bytes (AES-CTR), so the sizes agree; a server's framing cannot push past the end.
      (void)size;
      progress(std::min(total, before + sent), total);
    };
  };
  // Taken before `file` is moved into the upload: the content still needs its name and class, but
  // not its bytes.
  OutgoingFile described = file;
  described.bytes.clear();
  // The uploads run one after the other, so the progress only grows, and a failure here ends the
  // attempt before the thumbnail is sent.
  UploadedFile uploaded = co_await uploadWithProgress(client, std::move(file), encrypt, part(0), cancel);
  std::optional<UploadedFile> uploadedThumbnail;
  if (thumbnail)
    uploadedThumbnail = co_await uploadWithProgress(client, std::move(*thumbnail), encrypt, part(fileBytes), cancel);
  co_return fileMessageContent(described, uploaded, uploadedThumbnail, options, client.userId());
}

ContentMaker contentMaker(Client& client, std::string roomId, OutgoingFile file, FileSendOptions options) {
  // Copies of the maker share this one constant set of bytes. The client is held by reference and
  // must outlive the maker.
  auto shared = std::make_shared<const std::pair<OutgoingFile, FileSendOptions>>(std::move(file), std::move(options));
  return [&client, roomId = std::move(roomId), shared](UploadProgressFn progress,
                                                      kit::Cancellation cancel) -> kit::Task<nlohmann::json> {
    // Each attempt works on its own copy: the kept bytes stay for the next one.
    return makeFileContent(client, roomId, shared->first, shared->second, std::move(progress), std::move(cancel));
  };
}

// What the echo shows while the uploads run: the message as it will be, without the file's
// address (and the size and type of the file as given, before any scaling).
nlohmann::json echoContentOf(const OutgoingFile& file, const FileSendOptions& options, std::string_view myUserId) {
  OutgoingFile described = file;
  described.bytes.clear();
  UploadedFile placeholder;
  placeholder.mimeType = file.mimeType;
  placeholder.size = file.bytes.size();
  placeholder.width = file.width;
  placeholder.height = file.height;
  nlohmann::json content = fileMessageContent(described, placeholder, std::nullopt, options, myUserId);
  // The placeholder has no encrypted description, so the builder wrote an empty "url", for
  // encrypted rooms too. It is removed so that the echo does not claim an address.
  content.erase("url");
  return content;
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps both indexes between 0 and 15: 0xAF gives 10 and 15,
  // written "af". A negative char would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// What a restart needs to send the file again: where its bytes are and what they were, and how
// the message is made. The replied event is kept whole (its fallback is made from it).
nlohmann::json sourceOf(const OutgoingFile& file, const FileSendOptions& options) {
  nlohmann::json source = nlohmann::json::object();
  // Without a path the record stays an empty object, which the remaker in enableFileResend answers
  // with UploadSourceGone.
  if (!options.sourcePath || options.sourcePath->empty()) return source;
  source["path"] = *options.sourcePath;
  source["size"] = file.bytes.size();
  // Hashed as given, before any scaling, because a resend compares it with the file on disk and
  // then scales anew.
  source["sha256"] = hexOf(crypto::sha256(file.bytes));
  source["name"] = file.name;
  source["mimetype"] = file.mimeType;
  if (options.largestSide) source["largest_side"] = *options.largestSide;
  if (options.extraContent.is_object() && !options.extraContent.empty()) source["extra"] = options.extraContent;
  if (options.replyTo) source["reply_to"] = std::string(options.replyTo->text());
  return source;
}

// The bytes of a regular file, read only when its size is the one expected; none otherwise.
std::optional<std::string> readExactly(const std::string& path, std::size_t expected) {
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the regular-file
  // test below then turns the pipe away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Asked of the open descriptor and not of the path, so the answer is about the very file being
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected) {
    std::string bytes(expected, '\0');
    std::size_t at = 0;
    // One byte more is asked for at the end: a file that grew meanwhile is not the same file.
    char extra = 0;
    // A read may return fewer bytes than asked, so it repeats until all are there. An interrupted
    // call is tried again; an end of file or another error leaves `at` short and the result empty.
    while (at < expected) {
      ssize_t n = ::read(fd, bytes.data() + at, expected - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ssize_t more = 0;
    do more = ::read(fd, &extra, 1);
    while (more < 0 && errno == EINTR);
    // Both ends must fit: for 10 expected bytes, a file cut to 9 fails on `at`, and one grown to
    // 11 fails on `more`. An expected size of 0 gives an empty string, not none.
    if (at == expected && more == 0) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// The largest file read again: what may be sent, and no more.
constexpr std::size_t kMaxResentBytes = std::size_t(50) << 20;

}  // namespace

kit::Task<std::string> sendFile(Client& client, std::string roomId, OutgoingFile file, FileSendOptions options) {
  const Room* room = client.room(roomId);
  const bool encrypt = room && room->isEncrypted();
  // Refused before anything is shown or uploaded, as every send into such a room is.
  if (encrypt && !client.canEncryptRooms())
    throw MatrixError(0, MatrixError::kEncryptionUnavailable,
                      "this room is encrypted and Brelo cannot encrypt messages yet: nothing was sent (file)");
  // The echo and the record are both built from `file` and `options`, so they must come before
  // these are moved into the maker.
  nlohmann::json echo = echoContentOf(file, options, client.userId());
  nlohmann::json source = sourceOf(file, options);
  std::string transactionId = std::move(options.transactionId);
  // A moved-from string has no promised value, hence the explicit clear; the callback below is
  // reset for the same reason. Both go to the client as arguments and are not kept in the maker's
  // options.
  options.transactionId.clear();
  std::function<void(const std::string&)> onResent = std::move(options.onResent);
  options.onResent = nullptr;
  // The room id is copied here because the next statement moves it away.
  ContentMaker make = contentMaker(client, roomId, std::move(file), std::move(options));
  co_return co_await client.sendWithUploads(std::move(roomId), "m.room.message", std::move(echo), std::move(make),
                                            std::move(source), std::move(transactionId), std::move(onResent));
}

void enableFileResend(Client& client) {
  // Works in two stages: the record and the file's size are checked at once, so a hopeless resend
  // throws before a maker exists, while reading and hashing wait until the maker is run.
  client.setContentRemaker([&client](const std::string& roomId, const nlohmann::json& source) -> ContentMaker {
    auto path = source.find("path");
    if (path == source.end() || !path->is_string() || path->get_ref<const std::string&>().empty())
      throw UploadSourceGone("the file's bytes were not kept");
    const std::string where = path->get<std::string>();
    auto size = source.find("size");
    auto digest = source.find("sha256");
    auto name = source.find("name");
    // Each type is tested before its value is read, which the short-circuit order guarantees. The
    // size limit is 50 << 20, or 52428800 bytes, and is checked before any buffer of that size is
    // made.
    if (size == source.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() > kMaxResentBytes ||
        digest == source.end() || !digest->is_string() || name == source.end() || !name->is_string())
      throw UploadSourceGone("what was kept of the file is unreadable");
    // A cheap first look that reads no content. A file edited without changing its length passes
    // here and is caught by the hash in the worker.
    struct stat st {};
    if (::stat(where.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size->get<std::uint64_t>())
      throw UploadSourceGone("the file is no longer where it was, as it was");

    FileSendOptions options;
    // The optional keys are forgiving: one that is absent or of the wrong type is skipped, and the
    // file is sent without that setting.
    if (auto side = source.find("largest_side"); side != source.end() && side->is_number_integer())
      options.largestSide = side->get<int>();
    if (auto extra = source.find("extra"); extra != source.end() && extra->is_object()) options.extraContent = *extra;
    if (auto reply = source.find("reply_to"); reply != source.end() && reply->is_string())
      options.replyTo = Event::fromText(reply->get<std::string>(), roomId);
    options.sourcePath = where;
    // Left empty when the record has no type; makeFile then guesses it again.
    std::optional<std::string> mime;
    if (auto m = source.find("mimetype"); m != source.end() && m->is_string()) mime = m->get<std::string>();
    const std::size_t expected = size->get<std::size_t>();
    const std::string sha = digest->get<std::string>();
    const std::string fileName = name->get<std::string>();

    // This lambda is no coroutine itself. It calls an inner one without captures and passes all it
    // needs as arguments, which are copied or moved into the coroutine's frame. Captures of a
    // coroutine lambda would live in the closure, which may be gone when the task resumes.
    return [&client, roomId, where, expected, sha, fileName, mime, options](
               UploadProgressFn progress, kit::Cancellation cancel) -> kit::Task<nlohmann::json> {
      return [](Client& client, std::string roomId, std::string where, std::size_t expected, std::string sha,
                std::string fileName, std::optional<std::string> mime, FileSendOptions options,
                UploadProgressFn progress, kit::Cancellation cancel) -> kit::Task<nlohmann::json> {
        // Read and checked on a worker: the file may be large.
        auto job = [where, expected, sha] () -> std::optional<std::string> {
          auto bytes = readExactly(where, expected);
          // The size was already matched by readExactly, so the hash is only computed for a file
          // of the right length.
          if (!bytes || hexOf(crypto::sha256(*bytes)) != sha) return std::nullopt;
          return bytes;
        };
        kit::AliveToken alive = client.lifeToken();
        std::optional<std::string> bytes = co_await kit::onWorker(std::move(job));
        // Must come before the client is used again, since it may have ended while the worker was
        // reading.
        alive.check();
        if (!bytes) throw UploadSourceGone("the file is no longer where it was, as it was");
        // Builds the same kind of object as the first send did: the picture is measured again, and
        // makeFileContent then repeats the scaling and the thumbnail from the recorded options.
        OutgoingFile file = makeFile(std::move(*bytes), std::move(fileName), std::move(mime));
        co_return co_await makeFileContent(client, std::move(roomId), std::move(file), std::move(options),
                                           std::move(progress), std::move(cancel));
      }(client, roomId, where, expected, sha, fileName, mime, options, std::move(progress), std::move(cancel));
    };
  });
}

}  // namespace brelo::matrix
