#pragma once
// Random outcomes of the games (colours of a challenge, seals, wheel spins, Enigma settings),
// drawn from the system's cryptographically secure generator (OpenSSL's RAND_bytes). Each
// throws std::runtime_error when the generator fails, rather than fall back on a weaker one.

#include <cstdint>
#include <string>

namespace brelo::games {

std::string secureBytes(std::size_t count);
// Uniform in [0, n); n ≥ 1. Rejection sampling, so no value is favoured.
std::uint32_t secureBelow(std::uint32_t n);
// Uniform in [0, 1) with 53 random bits.
double secureUnit();
bool secureCoin();

}  // namespace brelo::games
