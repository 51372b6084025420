#include "screens/chat/media_send.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "kit/completer.h"
#include "kit/errors.h"
#include "kit/worker.h"
#include "l10n/tr.h"
#include "matrix/client.h"
#include "matrix/file_send.h"
#include "matrix/matrix_error.h"
#include "services/local_store/local_store.h"
#include "views/missive_preview.h"

namespace brelo {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string failureText(const std::exception& error) {
  if (const auto* e = dynamic_cast<const matrix::MatrixError*>(&error))
    return !e->message().empty() ? e->message() : e->errcode();
  return error.what();
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a picked file on a worker: its size is checked on the opened file before anything is
// read, and the read stops past the limit (a file growing meanwhile is refused all the same).
std::string readLimited(const std::string& path, const std::string& name) {
  // Non-blocking: a pipe or a device in its place must not hold the read.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) throw UnreadableFile(name, std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw UnreadableFile(name, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw UnreadableFile(name, "not a regular file");
  if (st.st_size > kColisMaxBytes) throw ColisError(tooHeavyMessage(name, st.st_size));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (bytes.size() > static_cast<std::size_t>(kColisMaxBytes)) break;
      bytes.resize(std::min<std::size_t>(bytes.size() + 65536, kColisMaxBytes + 1));
    }
    ssize_t n = ::read(file.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UnreadableFile(name, std::strerror(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  if (static_cast<std::int64_t>(have) > kColisMaxBytes) throw ColisError(tooHeavyMessage(name, have));
  return bytes;
}

// One send, owned by nobody: it ends even when the screen closes. `done` gets the message to
// show, or none.
kit::Task<void> deliverColis(matrix::Client& client, std::string roomId, ColisRequest request,
                             kit::Completer<std::optional<std::string>> done) {
  std::string name = request.name;
  std::optional<std::string> message;
  try {
    co_await sendColis(client, std::move(roomId), std::move(request));
  } catch (const kit::Cancelled&) {
    // The client ended (the session is over): nothing to report.
  } catch (const ColisError& e) {
    message = e.what();
  } catch (const std::exception& e) {
    message = tr("Envoi de « {name} » impossible : {e}", {{"name", name}, {"e", failureText(e)}});
  }
  done.complete(std::move(message));
}

}  // namespace

std::string PickedFile::name() const {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isStillPicture(std::string_view mimeType, std::string_view name) {
  if (!mimeType.empty()) {
    std::string type = lower(mimeType);
    return type.starts_with("image/") && type.find("gif") == std::string::npos;
  }
  std::string n = lower(name);
  for (std::string_view ext : {".jpg", ".jpeg", ".png", ".webp", ".heic"})
    if (n.size() > ext.size() && n.ends_with(ext)) return true;
  return false;
}

std::string pastedImageName(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &local);
  return std::string("image-") + text + ".png";
}

std::string tooHeavyMessage(const std::string& name, std::int64_t bytes) {
  return tr("« {name} » est trop lourd ({v0}, maximum {v1}).",
            {{"name", name}, {"v0", formatSize(bytes)}, {"v1", formatSize(kColisMaxBytes)}});
}

kit::Task<std::string> readPicked(PickedFile file) {
  std::string name = file.name();
  if (file.bytes) {
    if (static_cast<std::int64_t>(file.bytes->size()) > kColisMaxBytes)
      throw ColisError(tooHeavyMessage(name, static_cast<std::int64_t>(file.bytes->size())));
    co_return std::move(*file.bytes);
  }
  auto job = [path = file.path, name] { return readLimited(path, name); };
  co_return co_await kit::onWorker(std::move(job));
}

kit::Task<std::string> sendColis(matrix::Client& client, std::string roomId, ColisRequest request) {
  const auto size = static_cast<std::int64_t>(request.bytes.size());
  if (size > kColisMaxBytes) throw ColisError(tooHeavyMessage(request.name, size));
  matrix::OutgoingFile file = matrix::makeFile(std::move(request.bytes), request.name, request.mimeType);
  // A video's frame for its thumbnail comes from the attachment views' thumbnailer, which does
  // not exist yet: a video leaves without thumbnail and without dimensions.
  matrix::FileSendOptions options;
  if (!request.caption.empty()) options.extraContent = {{"body", request.caption}, {"filename", request.name}};
  if (request.claim && request.claim->is_object())
    for (auto it = request.claim->begin(); it != request.claim->end(); ++it) options.extraContent[it.key()] = it.value();
  if (file.kind == matrix::FileKind::image && lower(file.mimeType) != "image/gif")
    options.largestSide = kStillLargestSide;
  options.replyTo = std::move(request.reply);
  // A send interrupted by a quit uploads again from there (when it still holds these bytes).
  options.sourcePath = request.path;
  // The kept copy is of the bytes as they were given, unscaled.
  std::string kept = file.bytes;
  std::string mimeType = file.mimeType;
  // Sent only by a later resend from its bubble (this send failed): kept then, and a failure to
  // keep it, with no screen waiting for the answer, is logged.
  options.onResent = [bytes = std::make_shared<const std::string>(kept), mimeType, name = request.name,
                      roomId](const std::string& eventId) {
    auto keep = [](std::shared_ptr<const std::string> bytes, std::string eventId, std::string mimeType,
                   std::string name, std::string roomId) -> kit::Task<void> {
      co_await LocalStore::instance().save(*bytes, std::move(eventId), std::move(mimeType), std::move(name),
                                           std::move(roomId));
    };
    kit::spawn(keep(bytes, eventId, mimeType, name, roomId), "colis.renvoyé");
  };
  std::string eventId = co_await matrix::sendFile(client, roomId, std::move(file), std::move(options));
  co_await LocalStore::instance().save(std::move(kept), eventId, mimeType, request.name, roomId);
  co_return eventId;
}

std::function<std::filesystem::path()> Colles::root;

std::filesystem::path Colles::folder() {
  if (!root) throw std::runtime_error("no temporary folder");
  std::filesystem::path folder = root() / "colles";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(std::strerror(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    throw std::runtime_error("the folder of pasted pictures is not ours");
  return folder;
}

PickedFile tempFile(const std::string& bytes, const std::string& name, const std::string& mimeType) {
  std::string leaf = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('\0') != std::string::npos)
    throw std::invalid_argument("not a file name");
  std::filesystem::path folder = Colles::folder();
  std::filesystem::path target = folder / leaf;
  // Written beside it, then put in its place: a file of that name is replaced, a link there is
  // replaced as a link (never followed).
  std::filesystem::path part = folder / ("." + leaf + ".part");
  Fd file{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) throw std::runtime_error(std::strerror(errno));
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::unlink(part.c_str());
      throw std::runtime_error(std::strerror(error));
    }
    at += static_cast<std::size_t>(n);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(part.c_str());
    throw std::runtime_error(std::strerror(error));
  }
  return PickedFile{target.string(), mimeType, std::nullopt};
}

MediaSender::MediaSender(matrix::Client& client, std::string roomId, Hooks hooks)
    : _client(client), _roomId(std::move(roomId)), _hooks(std::move(hooks)) {}

void MediaSender::_report(const std::string& message) {
  if (_hooks.showMessage) _hooks.showMessage(message);
}

kit::Task<void> MediaSender::sendMedia(std::vector<PickedFile> files) {
  PhotoList stills;
  // Where each picture was read from: a send a quit interrupts reads it again there (an edited
  // picture no longer holds those bytes, and the file send tells them apart).
  std::map<const PhotoToSend*, std::string> origins;
  for (PickedFile& picked : files) {
    std::string mime = picked.mimeType.value_or("");
    std::string name = picked.name();
    bool still = isStillPicture(mime, name);
    std::optional<std::string> path;
    if (!picked.path.empty()) path = picked.path;
    std::optional<std::string> givenType = picked.mimeType;
    std::string bytes;
    try {
      bytes = co_await readPicked(std::move(picked));
    } catch (const ColisError& e) {
      // Too heavy: refused by its size, never read; the next file is still tried.
      _report(e.what());
      continue;
    }
    if (still) {
      stills.push_back(std::make_shared<PhotoToSend>(PhotoToSend{std::move(bytes), std::move(name), std::move(givenType), ""}));
      if (path) origins[stills.back().get()] = *path;
    } else {
      FileOptions options;
      options.path = std::move(path);
      co_await sendFile(std::move(bytes), std::move(name), std::move(givenType), std::move(options));
    }
  }
  co_await sendPhotos(std::move(stills), std::move(origins));
}

kit::Task<void> MediaSender::sendPhotos(PhotoList photos) { co_await sendPhotos(std::move(photos), {}); }

kit::Task<void> MediaSender::sendPhotos(PhotoList photos, std::map<const PhotoToSend*, std::string> origins) {
  if (photos.empty() || !_hooks.preview) co_return;
  std::optional<PhotoList> chosen = co_await _hooks.preview(std::move(photos));
  if (!chosen || chosen->empty()) co_return;
  // The claims question is asked once for the batch in the claims desk, which is not built: no
  // claims block goes with the pictures.
  for (const std::shared_ptr<PhotoToSend>& photo : *chosen) {
    if (!photo) continue;
    FileOptions options;
    options.caption = photo->caption;
    options.claimAsked = true;
    if (auto origin = origins.find(photo.get()); origin != origins.end()) options.path = origin->second;
    co_await sendFile(photo->bytes, photo->name, photo->mimeType, std::move(options));
  }
}

kit::Task<void> MediaSender::sendFile(std::string bytes, std::string name, std::optional<std::string> mimeType,
                                      FileOptions options) {
  // Only this attachment answers the message being answered.
  std::optional<matrix::Event> reply = _hooks.takeReply ? _hooks.takeReply() : std::nullopt;
  ColisRequest request;
  request.bytes = std::move(bytes);
  request.name = std::move(name);
  request.caption = std::move(options.caption);
  request.claim = std::move(options.claim);
  request.reply = std::move(reply);
  request.mimeType = std::move(mimeType);
  request.path = std::move(options.path);
  kit::Completer<std::optional<std::string>> done;
  kit::spawn(deliverColis(_client, _roomId, std::move(request), done), "media.send");
  std::optional<std::string> message = co_await done.wait();
  if (message) _report(*message);
}

}  // namespace brelo
