/*
 * Turns bytes from RAND_bytes into integers, fractions and coin flips; a failed draw throws
 * through every caller.
 */
#include "services/games/secure_random.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace brelo::games {

std::string secureBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("the secure random generator failed");
  return out;
}

namespace {
std::uint64_t random64() {
  std::string b = secureBytes(8);
  std::uint64_t v = 0;
  std::memcpy(&v, b.data(), 8);
  return v;
}
}  // namespace

std::uint32_t secureBelow(std::uint32_t n) {
  if (n <= 1) return 0;
  // The largest multiple of n that fits: values above it would favour the small results.
  const std::uint64_t limit = (UINT64_MAX / n) * n;
  while (true) {
    std::uint64_t v = random64();
    // For n = 3 the limit is 2^64 − 1, so only the top value is drawn again and each remainder
    // keeps equally many values.
    if (v < limit) return static_cast<std::uint32_t>(v % n);
  }
}

// Dropping 11 of 64 bits leaves 53, which a double holds exactly; the largest result is 1 − 2^-53.
double secureUnit() { return static_cast<double>(random64() >> 11) * 0x1.0p-53; }

bool secureCoin() { return (random64() & 1) != 0; }

}  // namespace brelo::games
