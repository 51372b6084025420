/*
 * Maps a whole file read-only and owns the mapping together with its descriptor. open() acquires
 * descriptor, size and mapping in that order and closes the descriptor when a later step fails, so
 * an exception leaves nothing open. Moves hand both resources over and empty the source, so each
 * is released once, by the close() that the destructor and move assignment share.
 */
#include "engine/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace mervane {

MappedFile MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Failed to open file: " + path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw std::runtime_error("Failed to get file size: " + path);
  }
  // mmap rejects a length of 0, so an empty file goes straight to the failure branch below.
  const size_t length = st.st_size > 0 ? size_t(st.st_size) : 0;
  void* address = length ? ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  if (address == MAP_FAILED) {
    ::close(fd);
    throw std::runtime_error("Failed to mmap file: " + path);
  }
  MappedFile file;
  file._descriptor = fd;
  file._address = address;
  file._length = length;
  return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : _descriptor(std::exchange(other._descriptor, -1)),
      _address(std::exchange(other._address, nullptr)),
      _length(std::exchange(other._length, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Releases the mapping held so far, which would otherwise be lost when the members are
    // overwritten.
    close();
    _descriptor = std::exchange(other._descriptor, -1);
    _address = std::exchange(other._address, nullptr);
    _length = std::exchange(other._length, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { close(); }

void MappedFile::drop_resident_pages() const {
  if (_address) ::madvise(_address, _length, MADV_DONTNEED);
}

void MappedFile::close() {
  if (_address) ::munmap(_address, _length);
  if (_descriptor != -1) ::close(_descriptor);
  _address = nullptr;
  _descriptor = -1;
  _length = 0;
}

}  // namespace mervane
