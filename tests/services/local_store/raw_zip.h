/*
 * Collects entries and serialises them in one pass: each local header and its data go straight to
 * the output, while the matching directory record grows in a second string that is appended at the
 * end. Both headers are fed from the same computed values, so a false size or checksum is told
 * consistently in both places. Names and sizes are written as given, without validation.
 */
#pragma once
// A zip written byte by byte, so that tests can make the archives no zip library would: names
// that climb out of a folder, links, names given twice, sizes that lie, broken checksums,
// entries that inflate a thousandfold.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brelo::testing {

class RawZip {
 public:
  struct Entry {
    std::string name;
    std::string data;              // the plain bytes
    bool deflate = false;
    // The file type sits in the high bits: 0100644 is a regular file, 0120777 would be a symbolic
    // link.
    std::uint32_t unixMode = 0100644;
    std::int64_t declaredSize = -1;  // the size written in the headers; -1: the real one
    bool breakCrc = false;
  };

  // Returns the object for chaining. A repeated name is kept as a second entry with its own
  // records.
  RawZip& add(Entry entry) {
    _entries.push_back(std::move(entry));
    return *this;
  }
  RawZip& add(std::string name, std::string data) { return add(Entry{std::move(name), std::move(data)}); }

  std::string bytes() const {
    std::string out;
    std::string central;
    for (const Entry& e : _entries) {
      // The checksum covers the plain bytes, even for a deflated entry. Flipping all its bits
      // guarantees a mismatch.
      std::uint32_t crc = crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
      if (e.breakCrc) crc ^= 0xFFFFFFFFu;
      const std::string stored = e.deflate ? rawDeflate(e.data) : e.data;
      const std::uint32_t size = e.declaredSize >= 0 ? static_cast<std::uint32_t>(e.declaredSize)
                                                     : static_cast<std::uint32_t>(e.data.size());
      // A stored entry has equal sizes, so a lie goes into both: 5 bytes declared as 100 give 100
      // twice. A deflated entry keeps its true compressed size and lies about the inflated one
      // alone.
      const std::uint32_t compressed = e.deflate ? static_cast<std::uint32_t>(stored.size()) : size;
      const std::uint16_t method = e.deflate ? 8 : 0;
      // Taken before the header is written, so it points at the header's start; the first entry
      // has 0.
      const auto offset = static_cast<std::uint32_t>(out.size());
      // Local file header.
      put32(out, 0x04034b50);
      put16(out, 20);
      put16(out, 0);
      put16(out, method);
      put16(out, 0);
      // A DOS date with month 1 and day 1, (1 << 5) | 1, since zero is not valid for either.
      put16(out, 0x21);
      put32(out, crc);
      put32(out, compressed);
      put32(out, size);
      put16(out, static_cast<std::uint16_t>(e.name.size()));
      put16(out, 0);
      out += e.name;
      out += stored;
      // Central directory record.
      put32(central, 0x02014b50);
      put16(central, (3 << 8) | 20);  // made on Unix
      put16(central, 20);
      put16(central, 0);
      put16(central, method);
      put16(central, 0);
      put16(central, 0x21);
      put32(central, crc);
      put32(central, compressed);
      put32(central, size);
      put16(central, static_cast<std::uint16_t>(e.name.size()));
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      // The Unix mode occupies the upper half, so 0100644 becomes 0x81A40000. Readers interpret it
      // this way because of the Unix mark in the version field above.
      put32(central, e.unixMode << 16);
      put32(central, offset);
      central += e.name;
    }
    // Must be read before the directory is appended.
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(_entries.size()));
    put16(out, static_cast<std::uint16_t>(_entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
  }

 private:
  // Zip numbers are little-endian: 0x04034b50 comes out as 50 4b 03 04.
  static void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }
  static std::string rawDeflate(const std::string& data) {
    z_stream z{};
    // Negative window bits give a raw stream without zlib's header and trailer, as zip expects.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound reserves the worst case, so one Z_FINISH call completes the stream; the string
    // is then cut to what was written.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }

  std::vector<Entry> _entries;
};

}  // namespace brelo::testing
