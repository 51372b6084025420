#pragma once
// Files sent into a room: one m.room.message per file, of the message type its class calls for
// (m.image, m.video, m.audio, m.file), with "info" {mimetype, size, and w/h when known} and,
// when there is one, a thumbnail. Still pictures may be scaled down to a largest side and get a
// thumbnail of their own. In an encrypted room the file and its thumbnail are encrypted before
// upload (each with its own key and IV) and described by "file" and "info"."thumbnail_file"
// instead of "url" and "thumbnail_url"; the server only ever sees ciphertext, uploaded without
// the file's name or type. The message then leaves like every other send (local echo, retries,
// Megolm in an encrypted room).
//
// Usage:
//   matrix::OutgoingFile file = matrix::makeFile(bytes, "photo.jpg");      // type guessed
//   matrix::FileSendOptions options;
//   options.largestSide = 1600;
//   std::string eventId = co_await matrix::sendFile(client, roomId, std::move(file), options);

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/task.h"
#include "matrix/event.h"
#include "matrix/image_scale.h"

namespace brelo::matrix {

class Client;

enum class FileKind { image, video, audio, file };

// What is sent: the bytes, the file's name and MIME type, its class and, for pictures (and videos
// whose thumbnail told them), its size in pixels.
struct OutgoingFile {
  std::string bytes;
  std::string name;
  std::string mimeType;
  FileKind kind = FileKind::file;
  std::optional<int> width;
  std::optional<int> height;
};

// The MIME type told by the first bytes, else by the name ("application/octet-stream" when
// neither tells).
std::string guessMimeType(std::string_view name, std::string_view bytes);
// The class of a MIME type: image/…, video/…, audio/…, anything else a file.
FileKind fileKindOf(std::string_view mimeType);
std::string_view msgtypeOf(FileKind kind);

// A picture's size in pixels, read from its header (not decoded); none when gdk-pixbuf does not
// read it.
struct ImageSize {
  int width = 0;
  int height = 0;
};
std::optional<ImageSize> measureImage(std::string_view bytes);

// The file object for bytes: the MIME type as given (when it is a well-formed type), else
// guessed; its class from the type. A picture is measured; bytes that claim to be a picture but
// cannot be read leave as a plain file. Names that are not valid UTF-8 are mended.
OutgoingFile makeFile(std::string bytes, std::string name, std::optional<std::string> mimeType = std::nullopt);
// An image file object from the bytes of a picture (a video's thumbnail); none when they are
// not one.
std::optional<OutgoingFile> makeImageFile(std::string bytes, std::string name);

// The largest side of the thumbnail made for a picture larger than it.
inline constexpr int kThumbnailSide = 800;

struct FileSendOptions {
  // Merged over the content that is built (its keys win): a caption as "body" with "filename",
  // or an object's own keys.
  nlohmann::json extraContent = nlohmann::json::object();
  // Still pictures (not GIF) are scaled down so their largest side is at most this.
  std::optional<int> largestSide;
  // The message answered: the reply relation and its fallback, as text replies have them.
  std::optional<Event> replyTo;
  // A thumbnail (an image file object), e.g. a frame of a video. Pictures get one of their own.
  std::optional<OutgoingFile> thumbnail;
  std::string transactionId;
  // The file the bytes were read from, as they are: a send that a restart interrupts before its
  // uploads end can upload it again from there (once checked to hold the same bytes). Without it
  // such a send comes back saying its file is gone.
  std::optional<std::string> sourcePath;
  // Told the event id when a later resend in this run sends the message (after this send failed).
  std::function<void(const std::string& eventId)> onResent;
};

// Where an uploaded file is: its mxc URI, and in an encrypted room its file description
// (v, key, iv, hashes and url), with what describes the bytes that were uploaded.
struct UploadedFile {
  std::string url;
  std::optional<nlohmann::json> encrypted;
  std::string mimeType;
  std::size_t size = 0;
  std::optional<int> width;
  std::optional<int> height;
};

// The content of the message, built from what was uploaded (pure; the send uses it). `sent` is
// the file as uploaded (scaled pictures included) with its original name.
nlohmann::json fileMessageContent(const OutgoingFile& sent, const UploadedFile& file,
                                  const std::optional<UploadedFile>& thumbnail, const FileSendOptions& options,
                                  std::string_view myUserId);

// Sends the file. Its local echo shows at once (sending, without the file's address), with the
// uploads' progress; then it scales a still picture when asked, makes its thumbnail, encrypts in
// an encrypted room, uploads, and sends the message. Answers the event id; throws the upload's or
// the send's error, leaving the echo in error: `Client::resend` uploads again from the bytes it
// kept (or only sends the message again when the uploads were done). Into an encrypted room
// without encryption on this device it throws kEncryptionUnavailable before any echo or upload.
// A client that ends meanwhile, or a send the user cancels, ends the task with kit::Cancelled.
kit::Task<std::string> sendFile(Client& client, std::string roomId, OutgoingFile file, FileSendOptions options = {});

// Lets the client upload again, after a restart, the files whose uploads had not ended: each is
// read again from its `sourcePath` and must hold the same bytes (size and SHA-256); a file that is
// gone or changed leaves its echo in error, saying so (`PendingUploadState::unavailable`).
void enableFileResend(Client& client);

}  // namespace brelo::matrix
