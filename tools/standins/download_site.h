#pragma once
// The download site stand-in: serves the files of one folder under /telecharger/ (the release
// descriptions "version.json" and "test/version.json", and the installers). Paths that leave the
// folder, hidden files and links are not served.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace brelo::standins {

class DownloadSite {
 public:
  struct Options {
    std::filesystem::path folder;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    // Announce each file's length (Content-Length); false sends it chunked, without a length.
    bool announceLength = true;
    std::size_t chunkBytes = 64 * 1024;
  };
  static std::unique_ptr<DownloadSite> start(Options options);
  ~DownloadSite();

  std::string baseUrl() const;
  int requestCount(const std::string& path) const;

  struct Impl;

 private:
  explicit DownloadSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> _impl;
};

}  // namespace brelo::standins
