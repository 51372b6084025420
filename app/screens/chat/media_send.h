#pragma once
// Sending media and files from a conversation: files picked, pasted or dropped are sorted into
// still pictures (which go through the photo preview first) and the rest (which leave at once, in
// their order); each leaves through `sendColis`, which refuses what is too heavy and sends the
// file through the Matrix layer's file send (still pictures scaled to 1,600 px, GIF never).
//
// A file over the limit is refused by its size before it is read; paths only ever go to file
// APIs. Each send is a task owned by nobody: it ends even when the screen closes; the screen's
// batch awaits it and reports its failure while the screen is shown.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/task.h"
#include "matrix/event.h"
#include "screens/chat/photo_to_send.h"

namespace brelo {

namespace matrix {
class Client;
}

// A file picked, pasted or dropped: its path, its MIME type when the platform told it, and its
// bytes when they are in memory already (both written `{}`: a file built from its path alone
// leaves them empty).
struct PickedFile {
  std::string path;
  std::optional<std::string> mimeType{};
  std::optional<std::string> bytes{};
  // The last segment of the path split on "/".
  std::string name() const;
};

// The largest attachment: 50 MiB; a file of exactly this size is accepted.
inline constexpr std::int64_t kColisMaxBytes = 52'428'800;
// The largest side of a still picture once the Matrix layer has scaled it.
inline constexpr int kStillLargestSide = 1'600;

// The error of `sendColis`: its message is shown as it is.
class ColisError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A picked file that could not be read (gone, unreadable): the batch stops there.
class UnreadableFile : public std::runtime_error {
 public:
  UnreadableFile(std::string name, const std::string& reason)
      : std::runtime_error(reason), _name(std::move(name)) {}
  const std::string& name() const { return _name; }

 private:
  std::string _name;
};

// Whether a file goes to the photo preview: an image type that is not a GIF, or no type and a
// name ending in .jpg, .jpeg, .png, .webp or .heic (any case).
bool isStillPicture(std::string_view mimeType, std::string_view name);
// "image-YYYY-MM-DDTHH-MM-SS.png" for a local time.
std::string pastedImageName(std::chrono::system_clock::time_point when);
// "« {name} » est trop lourd ({v0}, maximum {v1})." through `tr`.
std::string tooHeavyMessage(const std::string& name, std::int64_t bytes);

// The bytes of a picked file: those in memory, else the file read from its path on a worker.
// A file over the limit is refused (ColisError) by its size, before anything is read; a file
// that cannot be read throws UnreadableFile.
kit::Task<std::string> readPicked(PickedFile file);

// What `sendColis` sends.
struct ColisRequest {
  std::string bytes;
  std::string name;
  std::string caption;
  std::optional<nlohmann::json> claim;  // the claims block (an object), merged into the content
  std::optional<matrix::Event> reply;
  std::optional<std::string> mimeType;
  std::optional<std::string> path;
};

// Sends one attachment: ColisError when too heavy, else the file send's own errors; then keeps
// the bytes as given (unscaled) in the kept attachments (`LocalStore`), whose failure comes out
// like a send's although the message left. Answers the event id.
kit::Task<std::string> sendColis(matrix::Client& client, std::string roomId, ColisRequest request);

// The folder of pasted pictures, "colles" in the application's private temporary folder.
// `collesRoot` gives that folder (the start-up sets it); unset, pasting pictures fails.
struct Colles {
  static std::function<std::filesystem::path()> root;
  static std::filesystem::path folder();
};
// Writes `bytes` to colles/`name` (only its last segment; replacing a file of that name, never
// through a link) and answers the picked file for that path and type.
PickedFile tempFile(const std::string& bytes, const std::string& name, const std::string& mimeType);

// The conversation's side of sending: batches of picked files, the photo preview, one file.
class MediaSender {
 public:
  struct Hooks {
    // Takes the message being answered and clears it (only one attachment answers it).
    std::function<std::optional<matrix::Event>()> takeReply;
    // A short message at the foot of the screen.
    std::function<void(const std::string&)> showMessage;
    // The photo preview (PhotoSendScreen): the pictures to send with their captions, or none.
    // Unset, still pictures are not sent.
    std::function<kit::Task<std::optional<PhotoList>>(PhotoList)> preview;
  };
  MediaSender(matrix::Client& client, std::string roomId, Hooks hooks);

  // Each file in order: still pictures are gathered for the preview, the others sent at once;
  // then the preview. A file too heavy is reported and the batch goes on; one that cannot be
  // read ends the batch with UnreadableFile (the paste then tries its next case).
  kit::Task<void> sendMedia(std::vector<PickedFile> files);
  // The preview, then one message per picture returned, in order.
  kit::Task<void> sendPhotos(PhotoList photos);
  struct FileOptions {
    std::string caption;
    std::optional<nlohmann::json> claim;
    bool claimAsked = false;
    std::optional<std::string> path;
  };
  // One attachment from the screen: the reply target taken, `sendColis`, failures reported.
  kit::Task<void> sendFile(std::string bytes, std::string name, std::optional<std::string> mimeType,
                           FileOptions options);

 private:
  void _report(const std::string& message);
  // The preview's pictures with the files they were read from.
  kit::Task<void> sendPhotos(PhotoList photos, std::map<const PhotoToSend*, std::string> origins);

  matrix::Client& _client;
  std::string _roomId;
  Hooks _hooks;
};

}  // namespace brelo
