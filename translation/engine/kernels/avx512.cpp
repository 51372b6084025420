// AVX-512 (F, BW, VL) kernels. Built with -mavx512f -mavx512bw -mavx512vl -mfma; only called where the
// processor has them.
#include <immintrin.h>

#include <cstring>

#include "engine/kernels/kernels.h"

namespace mervane::kernels {

namespace {

// Four bytes of row `a` starting at input t, zero beyond k (never read past the row).
inline int32_t load_quad(const int8_t* a, size_t t, size_t k) {
  // Starting from zero pads the missing bytes. With k = 10 and t = 8 only two bytes are copied and
  // the upper two stay 0. The caller must keep t <= k, because k - t is unsigned and would wrap to
  // a huge value.
  int32_t v = 0;
  std::memcpy(&v, a + t, k - t >= 4 ? 4 : k - t);
  return v;
}

// MR rows x NP panels of 16 columns; `last_cols` is the number of valid columns of the last panel.
template <int MR, int NP>
void int8_block(const int8_t* a, size_t lda, size_t k, const int8_t* panels, size_t panel_stride, int32_t* c,
                size_t ldc, size_t last_cols) {
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc[MR][NP];
  for (int r = 0; r < MR; ++r)
    for (int p = 0; p < NP; ++p) acc[r][p] = zero;
  // full counts the quads that lie wholly inside a row, quads also counts a partial last one. For
  // k = 10 they are 2 and 3, so the third step goes through load_quad.
  const size_t full = k / 4;
  const size_t quads = (k + 3) / 4;
  for (size_t q = 0; q < quads; ++q) {
    __m512i u[NP];
    __mmask64 negative[NP];
    for (int p = 0; p < NP; ++p) {
      // This is an aligned load, so panels must sit on a 64-byte boundary. Quads are 64 bytes and
      // the stride passed by int8_gemm is a multiple of 64, so one aligned start keeps every later
      // load aligned. Magnitude and sign mask are worked out here once per quad and reused by all
      // MR rows.
      const __m512i b = _mm512_load_si512(panels + p * panel_stride + q * kQuadBytes);
      u[p] = _mm512_abs_epi8(b);
      negative[p] = _mm512_movepi8_mask(b);
    }
    for (int r = 0; r < MR; ++r) {
      int32_t quad;
      if (q < full) {
        std::memcpy(&quad, a + r * lda + q * 4, 4);
      } else {
        quad = load_quad(a + r * lda, q * 4, k);
      }
      // The same four inputs go to all 16 lanes, since each lane of the panel holds the four
      // weights of one column for those inputs.
      const __m512i av = _mm512_set1_epi32(quad);
      for (int p = 0; p < NP; ++p) {
        // a takes the sign of b, b its magnitude: |b| * (+-a) never saturates the pair sums.
        const __m512i signed_a = _mm512_mask_sub_epi8(av, negative[p], zero, av);
        // For b = -3 and a = 5 this multiplies 3 by -5, giving the same -15. maddubs adds
        // neighbouring products into 16 bits; madd with ones then adds neighbouring pairs into 32
        // bits, leaving one four-input sum per column.
        const __m512i prod = _mm512_madd_epi16(_mm512_maddubs_epi16(u[p], signed_a), ones);
        acc[r][p] = _mm512_add_epi32(acc[r][p], prod);
      }
    }
  }
  // One bit per valid column: last_cols = 5 gives binary 11111. Counts of 16 and up take the full
  // mask without shifting, as a shift by 32 or more would be undefined.
  const __mmask16 tail = last_cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << last_cols) - 1);
  for (int r = 0; r < MR; ++r) {
    for (int p = 0; p < NP; ++p) {
      int32_t* out = c + r * ldc + p * kPanelColumns;
      // Only the last panel can be partly filled. The masked store leaves the lanes past last_cols
      // untouched in memory, so nothing beyond the valid columns of C is overwritten.
      if (p == NP - 1) {
        _mm512_mask_storeu_epi32(out, tail, acc[r][p]);
      } else {
        _mm512_storeu_si512(out, acc[r][p]);
      }
    }
  }
}

// The main block, six rows by two panels (32 columns), written out so that the twelve accumulators stay
// in registers.
#define MERVANE_ROW(r)                                                                                         \
  {                                                                                                            \
    int32_t bytes;                                                                                             \
    std::memcpy(&bytes, row##r + offset, 4);                                                                   \
    const __m512i av = _mm512_set1_epi32(bytes);                                                               \
    acc##r##0 = _mm512_add_epi32(                                                                              \
        acc##r##0, _mm512_madd_epi16(_mm512_maddubs_epi16(u0, _mm512_mask_sub_epi8(av, n0, zero, av)), ones)); \
    acc##r##1 = _mm512_add_epi32(                                                                              \
        acc##r##1, _mm512_madd_epi16(_mm512_maddubs_epi16(u1, _mm512_mask_sub_epi8(av, n1, zero, av)), ones)); \
  }

// Both macros take row0 to row5, offset, ones, zero and the accumulators by name from the
// surrounding scope, so renaming one there breaks them. Each row reads four bytes unconditionally,
// hence row + offset must have four readable bytes.
#define MERVANE_QUAD(quad0, quad1)                                                                         \
  {                                                                                                        \
    const __m512i b0 = _mm512_load_si512(quad0);                                                           \
    const __m512i b1 = _mm512_load_si512(quad1);                                                           \
    const __m512i u0 = _mm512_abs_epi8(b0);                                                                \
    const __m512i u1 = _mm512_abs_epi8(b1);                                                                \
    const __mmask64 n0 = _mm512_movepi8_mask(b0);                                                          \
    const __mmask64 n1 = _mm512_movepi8_mask(b1);                                                          \
    MERVANE_ROW(0) MERVANE_ROW(1) MERVANE_ROW(2) MERVANE_ROW(3) MERVANE_ROW(4) MERVANE_ROW(5)              \
  }

// Does the same arithmetic as int8_block<6, 2>, so a change to the sums or the tail handling in
// one has to be made in the other. The result replaces C; nothing is added to its old contents.
void int8_block_6x2(const int8_t* a, size_t lda, size_t k, const int8_t* panels, size_t panel_stride, int32_t* c,
                    size_t ldc, size_t last_cols) {
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i zero = _mm512_setzero_si512();
  __m512i acc00 = zero, acc01 = zero, acc10 = zero, acc11 = zero, acc20 = zero, acc21 = zero;
  __m512i acc30 = zero, acc31 = zero, acc40 = zero, acc41 = zero, acc50 = zero, acc51 = zero;
  const int8_t* row0 = a;
  const int8_t* row1 = a + lda;
  const int8_t* row2 = a + 2 * lda;
  const int8_t* row3 = a + 3 * lda;
  const int8_t* row4 = a + 4 * lda;
  const int8_t* row5 = a + 5 * lda;
  const int8_t* second = panels + panel_stride;
  const size_t full = k / 4;
  for (size_t q = 0; q < full; ++q) {
    const size_t offset = q * 4;
    MERVANE_QUAD(panels + q * kQuadBytes, second + q * kQuadBytes)
  }
  if (k % 4) {
    // The last, partial quad: copied and zero-padded so that nothing past a row is read.
    int8_t tail[6][4] = {};
    const int8_t* rows[6] = {row0, row1, row2, row3, row4, row5};
    for (int r = 0; r < 6; ++r) std::memcpy(tail[r], rows[r] + full * 4, k % 4);
    // Pointing the rows at the copies lets the same macro serve the tail, with offset 0 because
    // each copy starts at the first leftover byte. For k = 10, bytes 8 and 9 are copied and the
    // two padding zeros add nothing to the sums.
    row0 = tail[0];
    row1 = tail[1];
    row2 = tail[2];
    row3 = tail[3];
    row4 = tail[4];
    row5 = tail[5];
    const size_t offset = 0;
    MERVANE_QUAD(panels + full * kQuadBytes, second + full * kQuadBytes)
  }
  // The mask applies to the second panel only. The caller pairs panels only when the second has at
  // least one column, which means the first is full.
  const __mmask16 mask = last_cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << last_cols) - 1);
#define MERVANE_STORE(r)                                        \
  _mm512_storeu_si512(c + r * ldc, acc##r##0);                  \
  _mm512_mask_storeu_epi32(c + r * ldc + kPanelColumns, mask, acc##r##1);
  MERVANE_STORE(0) MERVANE_STORE(1) MERVANE_STORE(2) MERVANE_STORE(3) MERVANE_STORE(4) MERVANE_STORE(5)
#undef MERVANE_STORE
}

#undef MERVANE_QUAD
#undef MERVANE_ROW

// Cuts the m rows into blocks of six and hands the rest to a smaller block. The block height is a
// template argument, so the remainder needs a switch: m = 14 runs two blocks of six, then case 2.
// When m is a multiple of six, the default case does nothing.
template <int NP>
void int8_rows(const int8_t* a, size_t lda, size_t m, size_t k, const int8_t* panels, size_t panel_stride,
               int32_t* c, size_t ldc, size_t last_cols) {
  constexpr size_t MR = 6;
  size_t i = 0;
  for (; i + MR <= m; i += MR) {
    if constexpr (NP == 2) {
      int8_block_6x2(a + i * lda, lda, k, panels, panel_stride, c + i * ldc, ldc, last_cols);
    } else {
      int8_block<MR, NP>(a + i * lda, lda, k, panels, panel_stride, c + i * ldc, ldc, last_cols);
    }
  }
  const int8_t* ai = a + i * lda;
  int32_t* ci = c + i * ldc;
  switch (m - i) {
    case 5: int8_block<5, NP>(ai, lda, k, panels, panel_stride, ci, ldc, last_cols); break;
    case 4: int8_block<4, NP>(ai, lda, k, panels, panel_stride, ci, ldc, last_cols); break;
    case 3: int8_block<3, NP>(ai, lda, k, panels, panel_stride, ci, ldc, last_cols); break;
    case 2: int8_block<2, NP>(ai, lda, k, panels, panel_stride, ci, ldc, last_cols); break;
    case 1: int8_block<1, NP>(ai, lda, k, panels, panel_stride, ci, ldc, last_cols); break;
    default: break;
  }
}

// Walks the columns two panels at a time, then takes an odd last panel alone. With n = 40 there
// are three panels: the first pair covers columns 0 to 31 and the single one the remaining 8.
void int8_gemm(const int8_t* a, size_t lda, size_t m, size_t k, const int8_t* packed, size_t n, int32_t* c,
               size_t ldc) {
  const size_t stride = padded_depth(k) * kPanelColumns;
  const size_t panels = panel_count(n);
  size_t p = 0;
  for (; p + 2 <= panels; p += 2) {
    const size_t col0 = p * kPanelColumns;
    // Cannot wrap below zero: p + 2 <= panels means that n exceeds col0 + 16. For n = 20 it is 4,
    // the valid columns of the second panel; larger values are capped at 16.
    const size_t second = n - col0 - kPanelColumns;
    int8_rows<2>(a, lda, m, k, packed + p * stride, stride, c + col0, ldc, second < 16 ? second : 16);
  }
  if (p < panels) {
    const size_t col0 = p * kPanelColumns;
    int8_rows<1>(a, lda, m, k, packed + p * stride, stride, c + col0, ldc, n - col0);
  }
}

// Float: MR rows x 32 columns, B read straight from its rows.
template <int MR>
void float_block(const float* a, size_t a_row, size_t a_col, size_t k, const float* b, size_t ldb, float* c,
                 size_t ldc, size_t cols) {
  __m512 acc[MR][2];
  for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  const __mmask16 m0 = cols >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << cols) - 1);
  // The 32 columns are split over two masks. cols = 20 gives a full m0 and four bits in m1; cols =
  // 10 gives ten bits in m0 and an empty m1. Masked-out lanes are neither read from B nor written
  // to C, so a narrow strip stays within its columns.
  const size_t hi = cols > 16 ? cols - 16 : 0;
  const __mmask16 m1 = hi >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << hi) - 1);
  for (size_t t = 0; t < k; ++t) {
    const float* brow = b + t * ldb;
    const __m512 b0 = _mm512_maskz_loadu_ps(m0, brow);
    const __m512 b1 = _mm512_maskz_loadu_ps(m1, brow + 16);
    for (int r = 0; r < MR; ++r) {
      // The two steps describe either orientation of A without copying it: a_row = stride and
      // a_col = 1 walks it as stored, a_row = 1 and a_col = stride walks its transpose.
      const __m512 av = _mm512_set1_ps(a[r * a_row + t * a_col]);
      // The fused form rounds once per step, so the low bits can differ from a separate
      // multiplication and addition.
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  for (int r = 0; r < MR; ++r) {
    // Stores overwrite C, so k = 0 yields zeros in the valid columns.
    _mm512_mask_storeu_ps(c + r * ldc, m0, acc[r][0]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, acc[r][1]);
  }
}

void float_gemm(const float* a, size_t a_row, size_t a_col, size_t m, size_t k, const float* b, size_t ldb,
                size_t n, float* c, size_t ldc) {
  constexpr size_t MR = 6;
  // Each strip of up to 32 columns runs over all rows before the next begins; n = 70 gives strips
  // of 32, 32 and 6. As in int8_rows, rows go in sixes and the switch takes the last one to five.
  for (size_t j = 0; j < n; j += 32) {
    const size_t cols = n - j < 32 ? n - j : 32;
    size_t i = 0;
    for (; i + MR <= m; i += MR) {
      float_block<MR>(a + i * a_row, a_row, a_col, k, b + j, ldb, c + i * ldc + j, ldc, cols);
    }
    const float* ai = a + i * a_row;
    float* ci = c + i * ldc + j;
    switch (m - i) {
      case 5: float_block<5>(ai, a_row, a_col, k, b + j, ldb, ci, ldc, cols); break;
      case 4: float_block<4>(ai, a_row, a_col, k, b + j, ldb, ci, ldc, cols); break;
      case 3: float_block<3>(ai, a_row, a_col, k, b + j, ldb, ci, ldc, cols); break;
      case 2: float_block<2>(ai, a_row, a_col, k, b + j, ldb, ci, ldc, cols); break;
      case 1: float_block<1>(ai, a_row, a_col, k, b + j, ldb, ci, ldc, cols); break;
      default: break;
    }
  }
}

}  // namespace

// The initialiser is positional and must follow the field order of KernelSet. The extern
// declaration in the header gives this const object external linkage, which dispatch.cpp needs to
// refer to it.
const KernelSet kAvx512{"avx512",         int8_gemm,        float_gemm,       avx2::float_gemm_bt,
                        avx2::quantize, avx2::dequantize, avx2::requantize};

}  // namespace mervane::kernels
