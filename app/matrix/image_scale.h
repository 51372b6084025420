#pragma once
// Pictures as they are sent: decoded by gdk-pixbuf, turned the way they are meant to be seen and
// scaled down to a largest side.

#include <cstdint>
#include <optional>
#include <string>

namespace brelo::matrix {

// Pictures larger than this many pixels are not decoded (JPEG excepted, which is decoded at the
// scaled size).
inline constexpr std::int64_t kMaxDecodedPixels = 100'000'000;

// The picture as sent: scaled bytes, their MIME type and size.
struct ScaledImage {
  std::string bytes;
  std::string mimeType;
  int width = 0;
  int height = 0;
};

// Decodes and scales so the largest side is at most `maxSide` (a smaller picture keeps its size);
// none when the bytes are not a picture gdk-pixbuf reads (or one too large to decode). A JPEG source stays JPEG (quality 90);
// everything else becomes PNG, which keeps transparency.
std::optional<ScaledImage> scaleImage(const std::string& bytes, int maxSide);

}  // namespace brelo::matrix
