#pragma once
// The sides a picture file declares, read from its own header before any reader sees it (PNG,
// JPEG, GIF), and a GIF cut after its first frame. Picture readers report the size only once they
// have begun, and refusing it then does not stop them (a PNG's reader goes on inflating every row
// of the declared size); a GIF's reader decodes and composes every frame of an animation at once.
// Shared by the client's picture reader and the devserver's thumbnails; header-only, no library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelo::matrix {

struct PictureSides {
  std::int64_t width = 0, height = 0;
};

namespace detail {
inline std::uint32_t pictureBe16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) << 8 | std::uint32_t(std::uint8_t(b[at + 1]));
}
inline std::uint32_t pictureLe16(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
}
}  // namespace detail

// A PNG's sides from its IHDR; none when the file does not start with one.
inline std::optional<PictureSides> pngSides(std::string_view b) {
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return PictureSides{std::int64_t(detail::pictureBe16(b, 16)) << 16 | detail::pictureBe16(b, 18),
                      std::int64_t(detail::pictureBe16(b, 20)) << 16 | detail::pictureBe16(b, 22)};
}

// The sides of a JPEG's first frame header (SOF), walking the segments before it; none when the
// data or the end comes first, or the segments do not hold together.
inline std::optional<PictureSides> jpegSides(std::string_view b) {
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (std::uint8_t(b[at]) != 0xFF) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    const std::size_t length = detail::pictureBe16(b, at + 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (at + 9 > b.size()) return std::nullopt;
      return PictureSides{detail::pictureBe16(b, at + 7), detail::pictureBe16(b, at + 5)};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

struct GifFirstFrame {
  std::string bytes;  // the file up to the end of its first frame, then the end marker
  PictureSides screen, frame;
};

// A GIF cut after its first frame; none when the file does not hold together up to there.
inline std::optional<GifFirstFrame> gifFirstFrame(std::string_view b) {
  using detail::pictureLe16;
  if (b.size() < 13) return std::nullopt;
  GifFirstFrame out;
  out.screen = {pictureLe16(b, 6), pictureLe16(b, 8)};
  const auto table = [](std::uint8_t packed) { return packed & 0x80 ? std::size_t(3) << ((packed & 7) + 1) : 0; };
  std::size_t at = 13 + table(std::uint8_t(b[10]));
  // Data sub-blocks: each a length byte and its bytes, up to an empty one.
  const auto skipBlocks = [&b](std::size_t& pos) {
    while (pos < b.size()) {
      const std::size_t n = std::uint8_t(b[pos]);
      pos += 1 + n;
      if (n == 0) return pos <= b.size();
    }
    return false;
  };
  while (at < b.size()) {
    const std::uint8_t block = std::uint8_t(b[at]);
    if (block == 0x21) {  // an extension: its label, then its sub-blocks
      at += 2;
      if (!skipBlocks(at)) return std::nullopt;
    } else if (block == 0x2C) {  // the first frame: its descriptor, colours, code size and data
      if (at + 10 > b.size()) return std::nullopt;
      out.frame = {pictureLe16(b, at + 5), pictureLe16(b, at + 7)};
      at += 10 + table(std::uint8_t(b[at + 9])) + 1;
      if (!skipBlocks(at)) return std::nullopt;
      out.bytes.assign(b.substr(0, at));
      out.bytes.push_back('\x3B');
      return out;
    } else {
      return std::nullopt;  // the end before any frame, or not a block
    }
  }
  return std::nullopt;
}

}  // namespace brelo::matrix
