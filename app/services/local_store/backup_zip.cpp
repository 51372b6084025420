#include "services/local_store/backup_zip.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "platform/file_io.h"
#include "services/local_store/colis_name.h"

namespace brelo::colis {

namespace {

// An entry that inflates more than this many times its stored size, and to more than a
// megabyte, is no real attachment: pictures, videos and documents barely compress.
constexpr unsigned long long kMaxRatio = 200;
constexpr unsigned long long kRatioFloor = 1ull << 20;

constexpr zip_uint32_t kEntryMode = S_IFREG | 0644;

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

// Reads a kept copy whole, without following a link.
Bytes readCopy(const std::filesystem::path& file) {
  std::optional<Bytes> bytes = readWholeFile(file);
  if (!bytes) throw FileError("Colis introuvable : " + file.filename().string());
  return std::move(*bytes);
}

// One kept copy as a zip source: opened (and unsealed) when libzip starts reading it, freed
// when it is done, so that one copy at a time is in memory.
struct CopySource {
  std::filesystem::path file;
  Bytes key;
  std::uint64_t size = 0;
  std::time_t when = 0;
  Bytes data;
  std::size_t offset = 0;
  zip_error_t error;

  CopySource() { zip_error_init(&error); }
  ~CopySource() { zip_error_fini(&error); }

  static zip_int64_t callback(void* user, void* out, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<CopySource*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        try {
          Bytes bytes = readCopy(self->file);
          self->data = sealed::isSealed(bytes) ? sealed::openWith(self->key, bytes) : std::move(bytes);
        } catch (const std::exception&) {
          zip_error_set(&self->error, ZIP_ER_READ, EIO);
          return -1;
        }
        if (self->data.size() != self->size) {
          // The copy changed under us: its declared size would be wrong.
          zip_error_set(&self->error, ZIP_ER_CHANGED, 0);
          return -1;
        }
        self->offset = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const std::size_t left = self->data.size() - self->offset;
        const std::size_t n = length < left ? static_cast<std::size_t>(length) : left;
        if (n) std::memcpy(out, self->data.data() + self->offset, n);
        self->offset += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        Bytes().swap(self->data);
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(out);
        zip_stat_init(st);
        st->size = self->size;
        st->mtime = self->when;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, out, length);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

// The plain size of a kept copy, from its length and its first bytes; none when it is gone.
std::optional<std::uint64_t> plainSize(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError("Colis illisible : " + file.filename().string() + " : " + std::strerror(errno));
  }
  struct stat st {};
  Bytes head(sealed::kMagic.size() + 1);
  const bool statOk = ::fstat(fd, &st) == 0;
  const ssize_t n = statOk ? ::read(fd, head.data(), head.size()) : -1;
  ::close(fd);
  if (!statOk || n < 0 || !S_ISREG(st.st_mode))
    throw FileError("Colis illisible : " + file.filename().string());
  head.resize(static_cast<std::size_t>(n));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (sealed::isSealed(head)) {
    if (length < sealed::kOverhead) throw FileError("Colis abîmé : " + file.filename().string());
    return length - sealed::kOverhead;
  }
  return length;
}

void addEntry(zip_t* zip, zip_source_t* source, const std::string& name, std::time_t when) {
  const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw FileError("Sauvegarde : " + zipErrorText(zip_get_error(zip)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip, i, ZIP_CM_STORE, 0) < 0 ||
      zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) < 0 ||
      zip_file_set_mtime(zip, i, when, 0) < 0)
    throw FileError("Sauvegarde : " + zipErrorText(zip_get_error(zip)));
}

}  // namespace

void writeBackupZip(const std::filesystem::path& path, const std::string& indexJson,
                    const std::vector<ZipFileEntry>& files, const Bytes& key, std::time_t when) {
  // Built beside the target and renamed over it once closed: a reader never sees half a zip.
  const std::filesystem::path partial = path.string() + ".tmp";
  ::unlink(partial.c_str());
  int error = 0;
  zip_t* zip = zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string text = zipErrorText(&e);
    zip_error_fini(&e);
    throw FileError("Sauvegarde impossible à créer : " + text);
  }
  try {
    // The index comes from memory; libzip copies nothing until it writes.
    zip_source_t* index = zip_source_buffer(zip, indexJson.data(), indexJson.size(), 0);
    if (!index) throw FileError("Sauvegarde : " + zipErrorText(zip_get_error(zip)));
    addEntry(zip, index, std::string(kIndexFileName), when);
    std::set<std::string> added;
    for (const ZipFileEntry& entry : files) {
      if (!added.insert(entry.name).second) continue;
      std::optional<std::uint64_t> size = plainSize(entry.file);
      if (!size) continue;  // the copy vanished: its index entry stays, without a file
      auto* state = new CopySource;
      state->file = entry.file;
      state->key = key;
      state->size = *size;
      state->when = when;
      zip_source_t* source = zip_source_function(zip, &CopySource::callback, state);
      if (!source) {
        delete state;
        throw FileError("Sauvegarde : " + zipErrorText(zip_get_error(zip)));
      }
      addEntry(zip, source, entry.name, when);
    }
    if (zip_close(zip) < 0) throw FileError("Sauvegarde : " + zipErrorText(zip_get_error(zip)));
  } catch (...) {
    zip_discard(zip);
    ::unlink(partial.c_str());
    throw;
  }
  ::chmod(partial.c_str(), 0600);
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(partial.c_str());
    throw FileError(std::string("Sauvegarde impossible à ranger : ") + std::strerror(saved));
  }
}

BackupZipReader::BackupZipReader(const std::filesystem::path& path) {
  // Only a regular file (the user picked it: a link to one is followed).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(std::string("Fichier illisible : ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw NotAZipError("not a regular file");
  }
  _archiveBytes = static_cast<unsigned long long>(st.st_size);
  int error = 0;
  zip_source_t* source = nullptr;
  {
    zip_error_t e;
    zip_error_init(&e);
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
      ::close(fd);
      zip_error_fini(&e);
      throw FileError("Fichier illisible");
    }
    source = zip_source_filep_create(file, 0, -1, &e);
    if (!source) {
      ::fclose(file);
      std::string text = zipErrorText(&e);
      zip_error_fini(&e);
      throw FileError("Fichier illisible : " + text);
    }
    _zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &e);
    if (!_zip) {
      error = zip_error_code_zip(&e);
      std::string text = zipErrorText(&e);
      zip_error_fini(&e);
      zip_source_free(source);
      if (error == ZIP_ER_READ || error == ZIP_ER_OPEN || error == ZIP_ER_MEMORY) throw FileError("Fichier illisible : " + text);
      throw NotAZipError(text);
    }
    zip_error_fini(&e);
  }

  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> twice;
  const zip_int64_t count = zip_get_num_entries(_zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(_zip, index, ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string name = raw;
    if (!seen.insert(name).second) {
      twice.insert(name);
      continue;
    }
    if (name != kIndexFileName && !isStoredFileName(name)) continue;
    zip_stat_t st;
    if (zip_stat_index(_zip, index, 0, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) continue;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(_zip, index, 0, &system, &attributes) != 0) continue;
    if (system == ZIP_OPSYS_UNIX) {
      const mode_t mode = attributes >> 16;
      // A mode without a file type is a plain file for every unzip tool; anything else but a
      // regular file (a link, a device, a folder) is never read.
      if ((mode & S_IFMT) != 0 && !S_ISREG(mode)) continue;
    }
    _entries.emplace(name, index);
  }
  // A name given twice is ambiguous: neither copy is used.
  for (const std::string& name : twice) _entries.erase(name);
}

BackupZipReader::~BackupZipReader() {
  if (_zip) zip_discard(_zip);
}

bool BackupZipReader::has(std::string_view name) const { return _entries.find(name) != _entries.end(); }

std::optional<std::string> BackupZipReader::read(std::string_view name, std::size_t maxBytes) const {
  auto it = _entries.find(name);
  if (it == _entries.end()) return std::nullopt;
  zip_stat_t st;
  if (zip_stat_index(_zip, it->second, 0, &st) != 0) return std::nullopt;
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > maxBytes) return std::nullopt;
  if ((st.valid & ZIP_STAT_COMP_SIZE) && st.size > kRatioFloor && st.size / kMaxRatio > st.comp_size)
    return std::nullopt;
  // The data of an entry lies inside the archive: a size no archive of this length can hold is a
  // lie.
  if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size > _archiveBytes) return std::nullopt;
  zip_file_t* file = zip_fopen_index(_zip, it->second, 0);
  if (!file) return std::nullopt;
  // Grown as the bytes come, never to a size only declared, and one byte more than declared is
  // asked for, so a size that lies is seen.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, 64u << 20)));
  std::string chunk(1 << 20, '\0');
  bool failed = false;
  for (;;) {
    const zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    if (bytes.size() > st.size) {
      failed = true;
      break;
    }
  }
  zip_fclose(file);
  if (failed || bytes.size() != st.size) return std::nullopt;
  return bytes;
}

}  // namespace brelo::colis
