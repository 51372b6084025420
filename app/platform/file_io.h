#pragma once
// Whole-file reads and replacing writes for the files of the data folder.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/sealed_blob.h"

namespace brelo {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file, or none when it does not exist. Other errors throw FileError.
std::optional<Bytes> readWholeFile(const std::filesystem::path& path);

// Writes all of `bytes` to the open file `fd`, going on after interruptions. False when a write
// fails, errno then telling why.
bool writeAllTo(int fd, std::string_view bytes);

// Replaces `path` whole: creates the parent folders (0700), writes `path` + ".tmp" (mode 0600,
// never following a link), flushes it to disk, renames it over `path` and flushes the folder.
// A reader sees the old file or the whole new one, never a part. Throws FileError.
void replaceFile(const std::filesystem::path& path, std::string_view content);

}  // namespace brelo
