#pragma once
// The backup zip of the kept copies: writing one, and reading one back as hostile input.
//
// Written: "index.json" first, then one entry per kept copy, each stored without compression
// with Unix mode 0644. Read: only entries whose name is "index.json" or a plain stored name
// (colis_name.h) can be asked for; links, folders, encrypted entries and names that occur twice
// are never handed out, and a read stops at a size limit and at a compression ratio no real
// file has. Both sides block: they run on a worker.

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sealed_blob.h"

struct zip;

namespace brelo::colis {

// The file is not a zip archive (or one too damaged to read).
class NotAZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipFileEntry {
  std::string name;            // the entry's name, a stored name
  std::filesystem::path file;  // the kept copy: sealed (opened with the key) or plain
};

// Writes the backup zip at `path`, replacing it only once whole. A kept copy that does not
// exist is left out; a sealed one that does not open fails the whole write. Throws FileError
// for the file system, and the vault's errors.
void writeBackupZip(const std::filesystem::path& path, const std::string& indexJson,
                    const std::vector<ZipFileEntry>& files, const Bytes& key, std::time_t when);

class BackupZipReader {
 public:
  // Entries whose uncompressed size is above this are never read: a restored copy is held whole
  // in memory while it is sealed.
  static constexpr std::size_t kMaxEntryBytes = std::size_t(1) << 30;

  // Throws NotAZipError when the file is not a zip archive, FileError when it cannot be read.
  explicit BackupZipReader(const std::filesystem::path& path);
  ~BackupZipReader();
  BackupZipReader(const BackupZipReader&) = delete;
  BackupZipReader& operator=(const BackupZipReader&) = delete;

  // Whether a readable entry of that name is in the archive.
  bool has(std::string_view name) const;
  // The bytes of the entry; none when there is no such entry, when it is larger than
  // `maxBytes` or than the size it declares, when it inflates beyond any real file's ratio, or
  // when it is damaged (its checksum does not match).
  std::optional<std::string> read(std::string_view name, std::size_t maxBytes = kMaxEntryBytes) const;

 private:
  struct zip* _zip = nullptr;
  std::map<std::string, unsigned long long, std::less<>> _entries;  // name → index
  unsigned long long _archiveBytes = 0;
};

}  // namespace brelo::colis
