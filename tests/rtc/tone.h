#pragma once
// Finds a tone in received audio: the Goertzel power at a frequency relative to the signal's power.

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace brelo::test {

// Share of the signal's energy at `frequency` (0 to about 1).
inline double toneShare(const std::vector<std::int16_t>& samples, int rate, double frequency) {
  if (samples.size() < 256) return 0;
  const double w = 2 * M_PI * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (std::int16_t v : samples) {
    const double x = v / 32768.0;
    const double s = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
    energy += x * x;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  if (energy <= 1e-9) return 0;
  return 2 * power / (energy * samples.size());
}

// Collects the last second or so of a remote audio tap, from the media thread.
struct AudioCollector {
  std::mutex mutex;
  std::vector<std::int16_t> samples;
  int rate = 48000;
  void add(const std::int16_t* s, std::size_t n, int r) {
    std::lock_guard lock(mutex);
    rate = r;
    samples.insert(samples.end(), s, s + n);
    if (samples.size() > 48000) samples.erase(samples.begin(), samples.end() - 48000);
  }
  double share(double frequency) {
    std::lock_guard lock(mutex);
    return toneShare(samples, rate, frequency);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

}  // namespace brelo::test
