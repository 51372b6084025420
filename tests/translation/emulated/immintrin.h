// Plain C++ stand-ins for the AVX-512 intrinsics the engine's kernels use, following the instruction
// descriptions, so that the AVX-512 kernels' logic is tested on processors without AVX-512
// (avx512_emulated_test.cpp). Only the AVX-512 kernel file is compiled against this header.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>

// Models a 512-bit register as a 64-byte struct and carries out each operation as a loop over its
// lanes, with mask bit i governing lane i. The integer operations chain by widening: byte products
// are summed in pairs into 16-bit lanes, those into 32-bit lanes, which are then added up. Only
// the first of these steps saturates; the 32-bit sums wrap.
struct __m512i { union { int8_t b[64]; int16_t w[32]; int32_t d[16]; }; };
struct __m512 { float f[16]; };
typedef uint64_t __mmask64;
typedef uint16_t __mmask16;

inline __m512i _mm512_setzero_si512() { __m512i r; std::memset(&r, 0, 64); return r; }
inline __m512 _mm512_setzero_ps() { __m512 r; for (auto& x : r.f) x = 0.0f; return r; }
inline __m512 _mm512_set1_ps(float v) { __m512 r; for (auto& x : r.f) x = v; return r; }
inline __m512i _mm512_set1_epi16(int16_t v) { __m512i r; for (auto& x : r.w) x = v; return r; }
inline __m512i _mm512_set1_epi32(int32_t v) { __m512i r; for (auto& x : r.d) x = v; return r; }
inline __m512i _mm512_load_si512(const void* p) {
  if (reinterpret_cast<uintptr_t>(p) % 64) __builtin_trap();  // the aligned load faults when misaligned
  __m512i r; std::memcpy(&r, p, 64); return r;
}
inline void _mm512_storeu_si512(void* p, __m512i v) { std::memcpy(p, &v, 64); }
// Lanes with a clear bit leave memory untouched, so a partial row can be stored without disturbing
// what follows it.
inline void _mm512_mask_storeu_epi32(void* p, __mmask16 k, __m512i v) {
  for (int i = 0; i < 16; ++i) if (k >> i & 1) std::memcpy(static_cast<char*>(p) + 4 * i, &v.d[i], 4);
}
// -128 has no positive int8 counterpart: it becomes the byte 0x80, which is 128 when read as
// unsigned.
inline __m512i _mm512_abs_epi8(__m512i a) {
  __m512i r; for (int i = 0; i < 64; ++i) r.b[i] = int8_t(uint8_t(a.b[i] < 0 ? -int(a.b[i]) : a.b[i])); return r;
}
inline __mmask64 _mm512_movepi8_mask(__m512i a) {
  __mmask64 k = 0; for (int i = 0; i < 64; ++i) if (a.b[i] < 0) k |= uint64_t(1) << i; return k;
}
inline __m512i _mm512_mask_sub_epi8(__m512i src, __mmask64 k, __m512i a, __m512i b) {
  __m512i r; for (int i = 0; i < 64; ++i) r.b[i] = (k >> i & 1) ? int8_t(uint8_t(a.b[i] - b.b[i])) : src.b[i]; return r;
}
// Bytes of a are unsigned and bytes of b signed. 255 * 127 * 2 = 64770 would clip to 32767,
// whereas with a at most 127 the extreme is 127 * -128 * 2 = -32512, which fits.
inline __m512i _mm512_maddubs_epi16(__m512i a, __m512i b) {
  __m512i r;
  for (int j = 0; j < 32; ++j) {
    int s = int(uint8_t(a.b[2 * j])) * int(b.b[2 * j]) + int(uint8_t(a.b[2 * j + 1])) * int(b.b[2 * j + 1]);
    r.w[j] = int16_t(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
  }
  return r;
}
// Sums in unsigned arithmetic because four inputs of -32768 give 2^31, which must wrap and not be
// signed overflow.
inline __m512i _mm512_madd_epi16(__m512i a, __m512i b) {
  __m512i r;
  for (int j = 0; j < 16; ++j)
    r.d[j] = int32_t(uint32_t(int32_t(a.w[2 * j]) * b.w[2 * j]) + uint32_t(int32_t(a.w[2 * j + 1]) * b.w[2 * j + 1]));
  return r;
}
inline __m512i _mm512_add_epi32(__m512i a, __m512i b) {
  __m512i r; for (int j = 0; j < 16; ++j) r.d[j] = int32_t(uint32_t(a.d[j]) + uint32_t(b.d[j])); return r;
}
// Elements with a clear bit are not read at all, so p may point at fewer than 16 floats.
inline __m512 _mm512_maskz_loadu_ps(__mmask16 k, const float* p) {
  __m512 r; for (int i = 0; i < 16; ++i) r.f[i] = (k >> i & 1) ? p[i] : 0.0f; return r;
}
// std::fma rounds once, as the instruction does; a separate multiply and add could differ in the
// last bit.
inline __m512 _mm512_fmadd_ps(__m512 a, __m512 b, __m512 c) {
  __m512 r; for (int i = 0; i < 16; ++i) r.f[i] = std::fma(a.f[i], b.f[i], c.f[i]); return r;
}
inline void _mm512_mask_storeu_ps(float* p, __mmask16 k, __m512 v) {
  for (int i = 0; i < 16; ++i) if (k >> i & 1) p[i] = v.f[i];
}
