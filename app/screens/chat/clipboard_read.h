#pragma once
// What the desktop clipboard holds, read without blocking the window: the list of files
// (text/uri-list), the plain text, and a picture as PNG bytes. Each read answers nothing when the
// clipboard holds nothing of its kind.

#include <optional>
#include <string>
#include <vector>

#include "kit/task.h"

namespace brelo::clipboard {

// The URIs of the clipboard's file list, as another program put them (hostile input: the caller
// keeps the local regular files only).
kit::Task<std::vector<std::string>> uris();
kit::Task<std::optional<std::string>> text();
// The clipboard's picture written as PNG.
kit::Task<std::optional<std::string>> png();

}  // namespace brelo::clipboard
