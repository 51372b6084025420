/*
 * Names the installation a process runs from, using only its /proc entries. The environment block
 * is read whole, then walked entry by entry for one variable. An unreadable block, an absent
 * variable and an empty value all end at the executable link.
 */
#include "instance_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace brelo::runner {

namespace {

bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

std::string executable_of(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminator, so its returned length is what cuts the buffer down to the
  // path.
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

std::string instance_identity(pid_t pid) {
  std::string environ;
  if (read_whole("/proc/" + std::to_string(pid) + "/environ", environ)) {
    constexpr std::string_view key = "APPIMAGE=";
    std::string_view all(environ);
    while (!all.empty()) {
      // Entries are NUL-separated; without a final NUL, end is npos and substr takes the rest.
      size_t end = all.find('\0');
      std::string_view entry = all.substr(0, end);
      if (entry.substr(0, key.size()) == key) {
        std::string_view value = entry.substr(key.size());
        if (!value.empty()) return std::string(value);
        break;
      }
      if (end == std::string_view::npos) break;
      all.remove_prefix(end + 1);
    }
  }
  return executable_of(pid);
}

}  // namespace brelo::runner
