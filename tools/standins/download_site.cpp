/*
 * Answers GET requests under a fixed path prefix with the files of one folder, and counts the
 * requests for each path. start() gives the server a handler that holds the address of the Impl;
 * handle() then counts the path, has fileOf() turn it into a file and sends the whole content from
 * memory. The counts are shared between that handler and the callers of requestCount(), so both
 * take the mutex.
 */
#include "download_site.h"

#include <libsoup/soup.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "threaded_server.h"

namespace brelo::standins {

struct DownloadSite::Impl {
  Options options;
  std::unique_ptr<ThreadedServer> server;
  mutable std::mutex mutex;
  std::map<std::string, int> counts;

  // The file for a request path, empty when the path is not one the site serves.
  std::filesystem::path fileOf(const std::string& path) const {
    const std::string prefix = "/telecharger/";
    if (path.rfind(prefix, 0) != 0) return {};
    std::filesystem::path relative(path.substr(prefix.size()));
    std::filesystem::path file = options.folder;
    // Each part is checked before the next one is added, so a link in a middle folder is refused
    // too. "../x" fails on its leading dot, "/telecharger//etc" on the part "/", and "test/" on
    // its empty last part.
    for (const auto& part : relative) {
      std::string name = part.string();
      if (name.empty() || name[0] == '.' || name == "/") return {};
      file /= part;
      if (std::filesystem::is_symlink(file)) return {};
    }
    return std::filesystem::is_regular_file(file) ? file : std::filesystem::path();
  }

  void handle(SoupServerMessage* msg, const std::string& path) {
    {
      std::lock_guard lock(mutex);
      // Counted before the checks, so requests answered 405 or 404 count too.
      ++counts[path];
    }
    if (soup_server_message_get_method(msg) != std::string("GET")) {
      soup_server_message_set_status(msg, 405, nullptr);
      return;
    }
    std::filesystem::path file = fileOf(path);
    if (file.empty()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string data = buffer.str();
    const char* type = file.extension() == ".json" ? "application/json" : "application/octet-stream";
    soup_server_message_set_status(msg, 200, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Content-Type", type);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (options.announceLength) {
      soup_message_body_append(body, SOUP_MEMORY_COPY, data.data(), data.size());
    } else {
      soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
      // With 150000 bytes and the default chunk of 65536, the pieces are 65536, 65536 and 18928
      // bytes. chunkBytes must be above zero, as it is what moves the loop on.
      for (std::size_t at = 0; at < data.size(); at += options.chunkBytes)
        soup_message_body_append(body, SOUP_MEMORY_COPY, data.data() + at, std::min(options.chunkBytes, data.size() - at));
      soup_message_body_complete(body);
    }
  }
};

std::unique_ptr<DownloadSite> DownloadSite::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  Impl* raw = impl.get();
  impl->server = std::make_unique<ThreadedServer>(
      [raw](SoupServer* soup) {
        soup_server_add_handler(
            soup, nullptr,
            [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
              static_cast<Impl*>(data)->handle(msg, path ? path : "");
            },
            raw, nullptr);
      },
      options.address, options.port);
  return std::unique_ptr<DownloadSite>(new DownloadSite(std::move(impl)));
}

DownloadSite::DownloadSite(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
// The server stops first because the members of Impl are destroyed in reverse order: the counts
// and the mutex would go before the server whose handler uses them.
DownloadSite::~DownloadSite() { _impl->server->stop(); }

std::string DownloadSite::baseUrl() const { return _impl->server->baseUrl(); }

int DownloadSite::requestCount(const std::string& path) const {
  std::lock_guard lock(_impl->mutex);
  auto it = _impl->counts.find(path);
  return it == _impl->counts.end() ? 0 : it->second;
}

}  // namespace brelo::standins
