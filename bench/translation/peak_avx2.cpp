// The machine's AVX2 peak: independent chains of multiply-adds in registers, no memory traffic.
#include <immintrin.h>

#include <cstdint>

namespace mervane::bench {

#define MERVANE_EIGHT(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

// 8 independent accumulators of 8 floats: 64 multiply-adds per round.
float fma_peak_avx2(int64_t rounds) {
#define DECLARE(i) __m256 acc##i = _mm256_set1_ps(float(i));
  MERVANE_EIGHT(DECLARE)
#undef DECLARE
  __m256 a = _mm256_set1_ps(0.999f);
  __m256 b = _mm256_set1_ps(0.001f);
  for (int64_t r = 0; r < rounds; ++r) {
#define STEP(i) acc##i = _mm256_fmadd_ps(acc##i, a, b);
    MERVANE_EIGHT(STEP)
#undef STEP
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)),
                           _mm256_add_ps(_mm256_add_ps(acc4, acc5), _mm256_add_ps(acc6, acc7)));
  return _mm256_cvtss_f32(s);
}

// vpmaddubsw + vpmaddwd + vpaddd into 6 independent accumulators, each from its own pair of operands
// (32 byte multiply-adds each, 192 per round): with 16 registers, more accumulators would spill. The
// operands pass through an empty asm statement every round, so that the products are neither hoisted
// nor merged.
int32_t int8_peak_avx2(int64_t rounds) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0, acc4 = acc0, acc5 = acc0;
  __m256i u0 = _mm256_set1_epi8(3), u1 = _mm256_set1_epi8(4), u2 = _mm256_set1_epi8(5);
  __m256i s0 = _mm256_set1_epi8(-5), s1 = _mm256_set1_epi8(7);
  const __m256i ones = _mm256_set1_epi16(1);
  for (int64_t r = 0; r < rounds; ++r) {
    __asm__ volatile("" : "+x"(u0), "+x"(u1), "+x"(u2), "+x"(s0), "+x"(s1));
#define STEP(i, u, s) acc##i = _mm256_add_epi32(acc##i, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), ones));
    STEP(0, u0, s0) STEP(1, u1, s0) STEP(2, u2, s0) STEP(3, u0, s1) STEP(4, u1, s1) STEP(5, u2, s1)
#undef STEP
  }
  __m256i t = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3)),
                               _mm256_add_epi32(acc4, acc5));
  return _mm256_extract_epi32(t, 0);
}

}  // namespace mervane::bench
