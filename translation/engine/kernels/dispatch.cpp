/*
 * Rearranges weights into the panel layout and picks a kernel set by asking the processor what it
 * supports. available() appends sets from scalar up to AVX-512, and best() takes the last one once
 * and keeps it, so the order of the pushes decides the choice.
 */
#include "engine/kernels/kernels.h"

#include <cstring>

namespace mervane::kernels {

namespace {

bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool has_avx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
}

}  // namespace

void pack_int8(const int8_t* w, size_t k, size_t n, int8_t* out) {
  const size_t kq = padded_depth(k);
  const size_t panels = panel_count(n);
  // Clearing first supplies all the padding, since the loops below write only real weights.
  std::memset(out, 0, packed_bytes(k, n));
  for (size_t p = 0; p < panels; ++p) {
    int8_t* panel = out + p * kq * kPanelColumns;
    for (size_t c = 0; c < kPanelColumns; ++c) {
      const size_t column = p * kPanelColumns + c;
      if (column >= n) break;
      const int8_t* src = w + column * k;
      // For c = 2 and i = 5 the byte is 64 + 8 + 1 = 73.
      for (size_t i = 0; i < k; ++i) panel[(i / 4) * kQuadBytes + c * 4 + (i % 4)] = src[i];
    }
  }
}

std::vector<const KernelSet*> available() {
  std::vector<const KernelSet*> sets{&kScalar};
  if (has_avx2()) sets.push_back(&kAvx2);
  if (has_avx512()) sets.push_back(&kAvx512);
  return sets;
}

const KernelSet& best() {
  static const KernelSet* chosen = available().back();
  return *chosen;
}

}  // namespace mervane::kernels
