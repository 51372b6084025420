// The machine's AVX-512 peak: independent chains of multiply-adds in registers, no memory traffic.
#include <immintrin.h>

#include <cstdint>

namespace mervane::bench {

#define MERVANE_EIGHT(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7)

// 8 independent accumulators of 16 floats: 128 multiply-adds per round.
float fma_peak_avx512(int64_t rounds) {
#define DECLARE(i) __m512 acc##i = _mm512_set1_ps(float(i));
  MERVANE_EIGHT(DECLARE)
#undef DECLARE
  __m512 a = _mm512_set1_ps(0.999f);
  __m512 b = _mm512_set1_ps(0.001f);
  for (int64_t r = 0; r < rounds; ++r) {
#define STEP(i) acc##i = _mm512_fmadd_ps(acc##i, a, b);
    MERVANE_EIGHT(STEP)
#undef STEP
  }
  __m512 s = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)),
                           _mm512_add_ps(_mm512_add_ps(acc4, acc5), _mm512_add_ps(acc6, acc7)));
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, s);
  float total = 0.0f;
  for (float v : lanes) total += v;
  return total;
}

// vpmaddubsw + vpmaddwd + vpaddd into 8 independent accumulators, each from its own pair of operands
// (64 byte multiply-adds each, 512 per round). The operands pass through an empty asm statement every
// round, so that the compiler can neither hoist nor merge the products.
int32_t int8_peak_avx512(int64_t rounds) {
#define DECLARE(i) __m512i acc##i = _mm512_set1_epi32(i);
  MERVANE_EIGHT(DECLARE)
#undef DECLARE
  __m512i u0 = _mm512_set1_epi8(3), u1 = _mm512_set1_epi8(4), u2 = _mm512_set1_epi8(5), u3 = _mm512_set1_epi8(6);
  __m512i s0 = _mm512_set1_epi8(-5), s1 = _mm512_set1_epi8(7);
  const __m512i ones = _mm512_set1_epi16(1);
  for (int64_t r = 0; r < rounds; ++r) {
    __asm__ volatile("" : "+v"(u0), "+v"(u1), "+v"(u2), "+v"(u3), "+v"(s0), "+v"(s1));
#define STEP(i, u, s) acc##i = _mm512_add_epi32(acc##i, _mm512_madd_epi16(_mm512_maddubs_epi16(u, s), ones));
    STEP(0, u0, s0) STEP(1, u1, s0) STEP(2, u2, s0) STEP(3, u3, s0)
    STEP(4, u0, s1) STEP(5, u1, s1) STEP(6, u2, s1) STEP(7, u3, s1)
#undef STEP
  }
  __m512i t = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(acc0, acc1), _mm512_add_epi32(acc2, acc3)),
                         _mm512_add_epi32(_mm512_add_epi32(acc4, acc5), _mm512_add_epi32(acc6, acc7)));
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, t);
  int32_t total = 0;
  for (int32_t v : lanes) total += v;
  return total;
}

}  // namespace mervane::bench
