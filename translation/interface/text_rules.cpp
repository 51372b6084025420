/*
 * Walks byte strings one UTF-8 scalar at a time through a single decoder, on which validation,
 * repair, the blank test and the word measure all rest. The decoder returns the length to step
 * over, or 0 with the length of the bad stretch; validation and the blank test stop there, while
 * the other two step past it. No state outlives a call, and a step is at least one byte, so the
 * loops end.
 */
#include "interface/text_rules.h"

#include <algorithm>
#include <cstdint>

namespace pelsot {
namespace {

// Decodes one scalar value at `i`; returns its length, or 0 when the bytes there are ill-formed, with
// `bad` the length of the maximal ill-formed subpart (at least 1).
size_t decode(std::string_view s, size_t i, uint32_t& cp, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // These bounds apply to the second byte only: E0 and F0 raise lo to bar overlong forms, ED
  // lowers hi to bar surrogates, F4 lowers it to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (t & 0x3F);
    // Grows only past accepted bytes: E2 82 41 fails at k = 2 with bad = 2, so 41 is decoded
    // afresh.
    bad = k + 1;
  }
  return n;
}

bool white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  uint32_t cp;
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode(text, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  uint32_t cp;
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode(text, i, cp, bad);
    if (n == 0) {
      // One bad byte may become three, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool blank(std::string_view text) {
  uint32_t cp;
  size_t bad;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode(text, i, cp, bad);
    // n is tested first because cp is unset or partial after a failed decode.
    if (n == 0 || !white_space(cp)) return false;
    i += n;
  }
  return true;
}

size_t longest_word(std::string_view text) {
  uint32_t cp;
  size_t bad, run = 0, longest = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode(text, i, cp, bad);
    if (n != 0 && white_space(cp)) {
      run = 0;
    } else {
      run += n != 0 ? n : bad;
      longest = std::max(longest, run);
    }
    i += n != 0 ? n : bad;
  }
  return longest;
}

}  // namespace pelsot
