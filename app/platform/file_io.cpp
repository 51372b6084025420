/*
 * Reads a file whole into memory and replaces one through a temporary neighbour. Failures become
 * FileError with the path and the errno text, except that a missing file reads as no value.
 * replaceFile runs in a fixed order, folders, write, fsync, rename, so an error before the rename
 * leaves the old content in place.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brelo {

namespace {

[[noreturn]] void failErrno(const std::string& what, const std::filesystem::path& path) {
  throw FileError(what + " " + path.string() + " : " + std::strerror(errno));
}

// Climbs to the nearest existing ancestor, then creates on the way back: with only "a" present,
// "a/b/c" makes "a/b" first. EEXIST is accepted because another process may create the folder in
// between.
void makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  makeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) failErrno("Création du dossier impossible :", folder);
}

}  // namespace

std::optional<Bytes> readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failErrno("Lecture impossible :", path);
  }
  Bytes out;
  unsigned char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, which failErrno reads for its message.
      int saved = errno;
      ::close(fd);
      errno = saved;
      failErrno("Lecture impossible :", path);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

bool writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so callers would report a stale one.
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void replaceFile(const std::filesystem::path& path, std::string_view content) {
  makeFolders(path.parent_path());
  const std::filesystem::path tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) failErrno("Écriture impossible :", tmp);
  if (!writeAllTo(fd, content)) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    failErrno("Écriture impossible :", tmp);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    failErrno("Écriture impossible :", tmp);
  }
  if (::close(fd) != 0) failErrno("Écriture impossible :", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) failErrno("Remplacement impossible :", path);
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace brelo
