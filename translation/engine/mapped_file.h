// One whole file mapped read-only and private to the process. An empty mapping (no descriptor, null
// address, length 0) stands for a file that was not given.
#pragma once

#include <cstddef>
#include <string>

namespace mervane {

class MappedFile {
 public:
  MappedFile() = default;  // the empty mapping
  // Opens `path` read-only and maps all of it. Throws std::runtime_error "Failed to open file: <path>",
  // "Failed to get file size: <path>" or "Failed to mmap file: <path>" (also for an empty file).
  static MappedFile open(const std::string& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  int descriptor() const { return _descriptor; }
  const void* address() const { return _address; }
  size_t length() const { return _length; }
  const unsigned char* bytes() const { return static_cast<const unsigned char*>(_address); }
  // Lets the system take back the pages read so far (they are read again from the file when touched):
  // once a model's weights are packed, the mapping's copies of them no longer need to stay resident.
  void drop_resident_pages() const;

 private:
  void close();
  int _descriptor = -1;
  void* _address = nullptr;
  size_t _length = 0;
};

}  // namespace mervane
