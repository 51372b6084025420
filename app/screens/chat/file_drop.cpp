/*
 * Turns dropped data into paths of local files. parseUriList splits the text into URIs, and
 * droppedFiles keeps those that name an existing regular file on this machine, in order and
 * without repeats.
 */
#include "screens/chat/file_drop.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>

namespace brelo {

std::vector<std::string> parseUriList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets an empty list, or the end after a last line break, pass as one empty line, which is
  // skipped.
  while (start <= list.size()) {
    auto nl = list.find('\n', start);
    std::string_view line = list.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#') out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> droppedFiles(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    // c_str() would end at the NUL and name another file.
    if (uri.find('\0') != std::string::npos) continue;
    gchar* host = nullptr;
    GError* error = nullptr;
    // Returns null for anything but a valid file URI; the path is then empty and skipped.
    gchar* path = g_filename_from_uri(uri.c_str(), &host, &error);
    if (error) g_error_free(error);
    std::string file = path ? path : "";
    bool local = !host || std::string_view(host) == "localhost";
    g_free(path);
    g_free(host);
    if (file.empty() || !local || file.front() != '/') continue;
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is kept, and a folder is not.
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(std::move(file));
  }
  return out;
}

}  // namespace brelo
