// How long one avatar thumbnail takes to decode (or to be refused), for the hostile pictures a
// homeserver or a room member can serve: small files that declare huge sides, and an animation of
// many frames. Figures, not assertions; each case is decoded a few times and the median printed.
//
//   build/avatar_decode_bench
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "views/mxc_avatar.h"

namespace {

void put32(std::string& s, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) s.push_back(char((v >> shift) & 0xff));
}

void chunk(std::string& png, const std::string& type, const std::string& data) {
  put32(png, std::uint32_t(data.size()));
  const std::string body = type + data;
  png += body;
  put32(png, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// A PNG declaring `side` × `side` (RGB) whose data holds `rows` blank rows, compressed.
std::string pngDeclaring(std::uint32_t side, std::uint32_t rows) {
  std::string ihdr;
  put32(ihdr, side);
  put32(ihdr, side);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  // Row by row: the whole would not fit in memory.
  std::string row(1 + std::size_t(side) * 3, '\0');
  std::string packed;
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> out(1 << 16);
  for (std::uint32_t r = 0; r <= rows; ++r) {
    const bool last = r == rows;
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  std::string png = "\x89PNG\r\n\x1A\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  return png;
}

// A GIF of `frames` frames on a `screen` × `screen` screen: the first covers it, the others are 16 ×
// 16 pixels each; the codes are written as literals (a clear code before every two).
std::string animatedGif(int screen, int frames) {
  auto le16 = [](std::string& s, int v) {
    s.push_back(char(v & 0xff));
    s.push_back(char(v >> 8));
  };
  std::string gif = "GIF89a";
  le16(gif, screen);
  le16(gif, screen);
  gif += std::string("\x81\x00\x00", 3);  // a global table of 4 colours
  gif += std::string("\x00\x00\x00\xff\x00\x00\x00\xff\x00\x00\x00\xff", 12);
  gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (int f = 0; f < frames; ++f) {
    gif += std::string("\x21\xf9\x04\x00\x02\x00\x00\x00", 8);  // 20 ms
    const int side = f == 0 ? screen : 16;
    gif.push_back('\x2c');
    le16(gif, f == 0 ? 0 : (f * 16) % (screen - 16));
    le16(gif, f == 0 ? 0 : (f * 7) % (screen - 16));
    le16(gif, side);
    le16(gif, side);
    gif.push_back('\0');
    gif.push_back('\x02');  // code size
    std::string data;
    std::uint32_t bits = 0;
    int count = 0;
    auto code = [&](std::uint32_t c) {
      bits |= c << count;
      count += 3;
      while (count >= 8) {
        data.push_back(char(bits & 0xff));
        bits >>= 8;
        count -= 8;
      }
    };
    for (int p = 0; p < side * side; p += 2) {
      code(4);
      code(std::uint32_t(f + p) % 4);
      code(std::uint32_t(f + p + 1) % 4);
    }
    code(5);
    if (count > 0) data.push_back(char(bits & 0xff));
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const std::size_t n = std::min<std::size_t>(255, data.size() - at);
      gif.push_back(char(n));
      gif += data.substr(at, n);
    }
    gif.push_back('\0');
  }
  gif.push_back('\x3b');
  return gif;
}

double medianMs(const std::string& bytes, bool& decoded) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    GdkPixbuf* picture = brelo::decodeThumbnailPixels(bytes, 80);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    decoded = picture != nullptr;
    if (picture) g_object_unref(picture);
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

}  // namespace

int main() {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"PNG declaring 30000 x 30000", pngDeclaring(30000, 1200)},
      {"PNG declaring 65535 x 65535", pngDeclaring(65535, 5000)},
      {"GIF of 1,600 frames on 500 x 500", animatedGif(500, 1600)},
      {"PNG of 400 x 400 (a real avatar)", pngDeclaring(400, 400)},
  };
  for (const auto& c : cases) {
    bool decoded = false;
    const double ms = medianMs(c.bytes, decoded);
    std::printf("%-36s %8.0f KB  %9.2f ms  %s\n", c.what, c.bytes.size() / 1024.0, ms, decoded ? "decoded" : "refused");
  }
  return 0;
}
