/*
 * Checks a binary table of target-id lists once, then answers queries from the raw bytes. The
 * constructor tests header, length, offsets and ids and collects the digit-only target pieces;
 * `allowed_targets` relies on those tests when it follows offsets into the id table. It gathers
 * ids in a bit set, which drops duplicates and gives the ascending order of the result. The
 * vocabularies are held as plain pointers, so they must outlive the object just as the bytes must.
 */
#include "engine/shortlist.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace mervane {
namespace {

// Copying through memcpy lets `p` have any alignment. The bytes are taken in host order, so the
// little-endian layout needs a little-endian host.
uint64_t read_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("[mervane] " + text); }

// Serves the 128-bit size in the mismatch message, which std::to_string cannot take. The do-while
// makes 0 print as "0".
std::string decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

class Bits {
 public:
  // Rounds up to whole words: 64 bits take one word, 65 take two. Neither `test` nor `set` checks
  // its index, so callers keep it below `count`.
  explicit Bits(size_t count) : words_((count + 63) / 64, 0) {}
  bool test(size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
  // Sets bit i; returns whether it was clear.
  bool set(size_t i) {
    uint64_t& w = words_[i >> 6];
    const uint64_t mask = uint64_t{1} << (i & 63);
    const bool was_clear = (w & mask) == 0;
    w |= mask;
    return was_clear;
  }
  template <class F>
  void for_each(F f) const {
    for (size_t k = 0; k < words_.size(); ++k) {
      // `w &= w - 1` clears the lowest set bit, so 0b1010 yields 1, then 3. This is what makes the
      // indices come out ascending.
      for (uint64_t w = words_[k]; w != 0; w &= w - 1) f(k * 64 + static_cast<size_t>(std::countr_zero(w)));
    }
  }

 private:
  std::vector<uint64_t> words_;
};

}  // namespace

uint64_t shortlist_checksum(const unsigned char* bytes, size_t length) {
  uint64_t h = 0;
  // Starts after the magic and the stored checksum, which cannot cover itself. With an odd id
  // count the last 4 bytes fill no whole word and stay out of the sum.
  for (size_t pos = 16; pos + 8 <= length; pos += 8) {
    const uint64_t w = read_u64(bytes + pos);
    h ^= (h << 6) + (h >> 2) + w + 0x9E3779B9ull;
  }
  return h;
}

bool is_numeric_piece(std::string_view piece) {
  // The mark is three bytes in UTF-8. A piece that is only the mark becomes empty here and does
  // not count as a number.
  if (piece.size() > 2 && piece.substr(0, 3) == "\xE2\x96\x81") piece.remove_prefix(3);
  if (piece.empty()) return false;
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Shortlist::Shortlist(const unsigned char* bytes, size_t length, const Vocabulary* source, const Vocabulary* target,
                     bool shared, bool verify)
    : source_(source), target_(target), shared_(shared) {
  // A missing vocabulary is a caller's mistake, hence logic_error; a bad file gives runtime_error
  // through `fail`.
  if (source == nullptr || target == nullptr || !source->loaded() || !target->loaded()) {
    throw std::logic_error("[mervane] shortlist built without its vocabularies");
  }
  if (bytes == nullptr || length < kShortlistHeaderBytes) {
    fail("shortlist file too short to contain a header (size " + std::to_string(bytes == nullptr ? 0 : length) +
         "); re-download lex.*.s2t.bin");
  }
  if (read_u64(bytes) != kShortlistMagic) {
    fail("shortlist file: wrong magic number (not a mervane lex.*.s2t.bin, or corrupt)");
  }
  const uint64_t words = read_u64(bytes + 32);
  const uint64_t count = read_u64(bytes + 40);
  // Computed wide, so that counts chosen to wrap 64-bit arithmetic around to the file's length fail too.
  const unsigned __int128 claimed = static_cast<unsigned __int128>(kShortlistHeaderBytes) +
                                    static_cast<unsigned __int128>(words) * 8 +
                                    static_cast<unsigned __int128>(count) * 4;
  // The length must match exactly: 3 offsets and 5 ids need 48 + 24 + 20 = 92 bytes.
  if (claimed != length) {
    fail("shortlist file size mismatch: header claims " + decimal(claimed) + " bytes but file is " +
         std::to_string(length) + " (truncated or corrupt)");
  }
  if (verify && shortlist_checksum(bytes, length) != read_u64(bytes + 8)) {
    fail("shortlist file: checksum mismatch (corrupt lex.*.s2t.bin); re-download the model");
  }
  first_ = read_u64(bytes + 16);
  best_ = read_u64(bytes + 24);
  offset_count_ = words;
  id_count_ = count;
  offsets_ = bytes + kShortlistHeaderBytes;
  ids_ = offsets_ + 8 * words;

  // The tables are checked whatever the verify flag says, since the lists are then read without bounds
  // checks: every offset must lie within the id table (an offset equal to S, as trailing empty lists
  // have, reads nothing). Verification adds the stricter rule that every offset but the last is below S.
  if (words == 0) fail("shortlist file: empty offset table (corrupt lex.*.s2t.bin)");
  // The last offset is left to the equality test below. Offsets are not required to ascend; a list
  // whose end lies below its begin is read as empty.
  for (uint64_t g = 0; g + 1 < words; ++g) {
    const uint64_t at = offset(g);
    if (at > count || (verify && at == count)) {
      fail("shortlist file: offset table not within shortlist size (corrupt lex.*.s2t.bin)");
    }
  }
  if (offset(words - 1) != count) {
    fail("shortlist file: word_to_offset != shortlist_size (corrupt lex.*.s2t.bin)");
  }
  const size_t targets = target_->size();
  // `allowed_targets` uses these ids directly as bit indices, so each one must be below the target
  // count.
  for (uint64_t k = 0; k < count; ++k) {
    if (id(k) >= targets) {
      fail("shortlist file: indices out of bounds (corrupt lex.*.s2t.bin or wrong vocab)");
    }
  }

  for (size_t t = 0; t < targets; ++t) {
    if (is_numeric_piece(target_->piece(static_cast<uint32_t>(t)))) numeric_targets_.push_back(static_cast<uint32_t>(t));
  }
}

uint64_t Shortlist::offset(uint64_t g) const { return read_u64(offsets_ + 8 * g); }

uint32_t Shortlist::id(uint64_t k) const {
  uint32_t v;
  std::memcpy(&v, ids_ + 4 * k, sizeof v);
  return v;
}

// `counted` equals the number of set bits throughout, because it grows only when `set` reports a
// bit that was clear.
std::vector<uint32_t> Shortlist::allowed_targets(std::span<const uint32_t> source_ids, size_t minimum) const {
  const size_t targets = target_->size();
  const size_t sources = source_->size();
  Bits allowed(targets);
  Bits expanded(sources);
  size_t counted = 0;
  // `first_` comes unchecked from the file, so it is capped here to keep the bit indices within
  // the vocabulary.
  const uint64_t top = std::min<uint64_t>(first_, targets);
  for (uint64_t t = 0; t < top; ++t) allowed.set(t);
  counted = static_cast<size_t>(top);

  bool numeric = false;
  for (uint32_t g : source_ids) {
    // Ids outside the source vocabulary come from no processor; they have no list and no piece.
    if (g >= sources) continue;
    if (shared_ && g < targets && allowed.set(g)) ++counted;
    if (!numeric && is_numeric_piece(source_->piece(g))) numeric = true;
    // A repeated source id has its list walked only once.
    if (!expanded.set(g)) continue;
    // Source ids past the offset table list nothing.
    if (uint64_t{g} + 1 >= offset_count_) continue;
    const uint64_t begin = offset(g);
    const uint64_t end = offset(uint64_t{g} + 1);
    for (uint64_t k = begin; k < end; ++k) {
      if (allowed.set(id(k))) ++counted;
    }
  }

  // Fills up with the smallest unused ids. With `first_` 100, 7 ids from lists and a minimum of
  // 100, the count goes from 107 to 112; a minimum of 120 would carry it on to 120.
  for (uint64_t k = first_; k < targets; ++k) {
    if (counted >= minimum && counted % 8 == 0) break;
    if (allowed.set(k)) ++counted;
  }
  if (numeric) {
    for (uint32_t t : numeric_targets_) {
      if (allowed.set(t)) ++counted;
    }
    // The numeric pieces can upset the multiple of 8, so it is restored: 112 plus 10 new pieces is
    // 122, filled up to 128. The minimum needs no second test, since the count never shrinks.
    for (uint64_t k = first_; k < targets && counted % 8 != 0; ++k) {
      if (allowed.set(k)) ++counted;
    }
  }

  std::vector<uint32_t> out;
  out.reserve(counted);
  allowed.for_each([&](size_t t) { out.push_back(static_cast<uint32_t>(t)); });
  return out;
}

}  // namespace mervane
