// AVX2 + FMA kernels. Built with -mavx2 -mfma; only called where the processor has both.
#include <immintrin.h>

#include <cstring>

#include "engine/kernels/kernels.h"

namespace mervane::kernels {

namespace {

// One quad of inputs for MR rows against one panel: rows[r] + offset holds the four input bytes of row r.
template <int MR>
__attribute__((always_inline)) inline void int8_step(const int8_t* const* rows, size_t offset, const int8_t* quad,
                                                     __m256i (&acc)[MR][2], __m256i ones) {
  // A quad stores four consecutive depth bytes for each column, so b0 covers columns 0 to 7 and b1
  // columns 8 to 15. These are aligned loads: the packed matrix must start on a 32-byte boundary.
  const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(quad));
  const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(quad + 32));
  // b gives its magnitude (unsigned, at most 128), a takes the sign of b: the pair sums of vpmaddubsw
  // are at most 2 * 128 * 127 and never saturate.
  const __m256i u0 = _mm256_abs_epi8(b0);
  // The bound also needs input bytes of -127 or more. Negating -128 in 8 bits gives -128 again,
  // which would flip the sign of a product; quantize clamps to -127 and so keeps to this range.
  const __m256i u1 = _mm256_abs_epi8(b1);
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    int32_t bytes;
    std::memcpy(&bytes, rows[r] + offset, 4);
    const __m256i av = _mm256_set1_epi32(bytes);
    // For a = 3, -2, 0, 1 and b = -4, 5, 7, -6 the magnitudes 4, 5, 7, 6 meet -3, -2, 0, -1. The
    // pair sums are -22 and -6, and the madd with ones widens and joins them to -28, the true dot
    // product.
    acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_sign_epi8(av, b0)), ones));
    acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_sign_epi8(av, b1)), ones));
  }
}

// Stores one row of a panel's results: 16 columns, or the first `cols` of them.
inline void store_row(int32_t* out, __m256i lo, __m256i hi, size_t cols) {
  if (cols == kPanelColumns) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), hi);
  } else {
    // A narrow last panel goes through a buffer, because storing whole vectors would write past
    // the row's last column into whatever follows it.
    alignas(32) int32_t tmp[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tmp), lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(tmp + 8), hi);
    std::memcpy(out, tmp, cols * 4);
  }
}

// The last, partial quad of MR rows, copied and zero-padded so that nothing past a row is read.
template <int MR>
void tail_quads(const int8_t* const* rows, size_t k, int8_t (&tail)[MR][4], const int8_t* (&tail_rows)[MR]) {
  for (int r = 0; r < MR; ++r) {
    // With k = 10, bytes 8 and 9 are copied and the other two stay at the caller's zeros, which
    // add nothing to the sums. The caller must therefore pass a zeroed `tail`.
    std::memcpy(tail[r], rows[r] + k / 4 * 4, k % 4);
    tail_rows[r] = tail[r];
  }
}

// MR rows x one panel of 16 columns (two vectors of 8 columns).
template <int MR>
void int8_block(const int8_t* a, size_t lda, size_t k, const int8_t* panel, int32_t* c, size_t ldc, size_t cols) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc[MR][2];
  const int8_t* rows[MR];
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) {
    // The accumulators start at zero and are stored at the end, so the block overwrites `c` and
    // does not add to it.
    acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    rows[r] = a + r * lda;
  }
  const size_t full = k / 4;
  // A quad adds at most 4 * 128 * 127 = 65024 to a 32-bit lane, so the sums cannot wrap for depths
  // up to about 132,000.
  for (size_t q = 0; q < full; ++q) int8_step<MR>(rows, q * 4, panel + q * kQuadBytes, acc, ones);
  if (k % 4) {
    int8_t tail[MR][4] = {};
    const int8_t* tail_rows[MR];
    tail_quads<MR>(rows, k, tail, tail_rows);
    // The tail rows hold just one quad, hence offset 0, while the panel goes on at its quad number
    // `full`. The panel has to be packed with a complete last quad, since all of it is loaded.
    int8_step<MR>(tail_rows, 0, panel + full * kQuadBytes, acc, ones);
  }
#pragma GCC unroll 8
  for (int r = 0; r < MR; ++r) store_row(c + r * ldc, acc[r][0], acc[r][1], cols);
}

// The main block, four rows, written out so that the eight accumulators stay in registers.
#define MERVANE_ROW(r)                                                                                     \
  {                                                                                                        \
    int32_t bytes;                                                                                         \
    std::memcpy(&bytes, row##r + offset, 4);                                                               \
    const __m256i av = _mm256_set1_epi32(bytes);                                                           \
    acc##r##0 = _mm256_add_epi32(acc##r##0, _mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_sign_epi8(av, b0)), ones)); \
    acc##r##1 = _mm256_add_epi32(acc##r##1, _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_sign_epi8(av, b1)), ones)); \
  }

// The macro picks up `offset`, `ones`, the row pointers and the accumulators by name from the code
// around it, so they must keep these names wherever it is expanded.
#define MERVANE_QUAD(quad_ptr)                                                                             \
  {                                                                                                        \
    const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(quad_ptr));                      \
    const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>((quad_ptr) + 32));               \
    const __m256i u0 = _mm256_abs_epi8(b0);                                                                \
    const __m256i u1 = _mm256_abs_epi8(b1);                                                                \
    MERVANE_ROW(0) MERVANE_ROW(1) MERVANE_ROW(2) MERVANE_ROW(3)                                            \
  }

template <>
void int8_block<4>(const int8_t* a, size_t lda, size_t k, const int8_t* panel, int32_t* c, size_t ldc, size_t cols) {
  const __m256i ones = _mm256_set1_epi16(1);
  // Eight accumulators, `ones`, two panel vectors, their two magnitudes and the broadcast input
  // take 14 of the 16 vector registers, leaving two for intermediate products.
  __m256i acc00 = _mm256_setzero_si256(), acc01 = acc00, acc10 = acc00, acc11 = acc00;
  __m256i acc20 = acc00, acc21 = acc00, acc30 = acc00, acc31 = acc00;
  const int8_t* row0 = a;
  const int8_t* row1 = a + lda;
  const int8_t* row2 = a + 2 * lda;
  const int8_t* row3 = a + 3 * lda;
  const size_t full = k / 4;
  for (size_t q = 0; q < full; ++q) {
    const size_t offset = q * 4;
    MERVANE_QUAD(panel + q * kQuadBytes)
  }
  if (k % 4) {
    const int8_t* rows[4] = {row0, row1, row2, row3};
    int8_t tail[4][4] = {};
    const int8_t* tail_rows[4];
    tail_quads<4>(rows, k, tail, tail_rows);
    // The row pointers are turned to the padded copies so that the same macro can process the last
    // quad with offset 0. The real rows are not read after this.
    row0 = tail_rows[0];
    row1 = tail_rows[1];
    row2 = tail_rows[2];
    row3 = tail_rows[3];
    const size_t offset = 0;
    MERVANE_QUAD(panel + full * kQuadBytes)
  }
  store_row(c, acc00, acc01, cols);
  store_row(c + ldc, acc10, acc11, cols);
  store_row(c + 2 * ldc, acc20, acc21, cols);
  store_row(c + 3 * ldc, acc30, acc31, cols);
}

#undef MERVANE_QUAD
#undef MERVANE_ROW

// Multiplies the m x k bytes of `a` by the packed matrix into 32-bit sums, panel by panel. Within
// a panel, rows go four at a time and the rest in one smaller block, so 7 rows run as 4 + 3.
void int8_gemm(const int8_t* a, size_t lda, size_t m, size_t k, const int8_t* packed, size_t n, int32_t* c,
               size_t ldc) {
  const size_t kq = padded_depth(k);
  constexpr size_t MR = 4;
  for (size_t p = 0; p < panel_count(n); ++p) {
    // Panels lie one after another, each taking the padded depth times the full panel width, even
    // when the last one has fewer columns in use.
    const int8_t* panel = packed + p * kq * kPanelColumns;
    const size_t col0 = p * kPanelColumns;
    // For n = 40 the panels give 16, 16 and 8 columns. The narrow one is still computed at full
    // width, and only its first 8 results are stored.
    const size_t cols = n - col0 < kPanelColumns ? n - col0 : kPanelColumns;
    size_t i = 0;
    for (; i + MR <= m; i += MR) int8_block<MR>(a + i * lda, lda, k, panel, c + i * ldc + col0, ldc, cols);
    // The row count is a template argument, so each possible remainder needs its own case; 0 does
    // nothing.
    switch (m - i) {
      case 3: int8_block<3>(a + i * lda, lda, k, panel, c + i * ldc + col0, ldc, cols); break;
      case 2: int8_block<2>(a + i * lda, lda, k, panel, c + i * ldc + col0, ldc, cols); break;
      case 1: int8_block<1>(a + i * lda, lda, k, panel, c + i * ldc + col0, ldc, cols); break;
      default: break;
    }
  }
}

// Float: MR rows x 16 columns, B read straight from its rows.
template <int MR>
void float_block(const float* a, size_t a_row, size_t a_col, size_t k, const float* b, size_t ldb, float* c,
                 size_t ldc, size_t cols) {
  __m256 acc[MR][2];
  for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  const int lo = cols >= 8 ? 8 : int(cols);
  const int hi = cols >= 8 ? int(cols) - 8 : 0;
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lane i is switched on when i is below the count. For 11 columns lo = 8 and hi = 3, so the
  // first mask is full and the second covers lanes 0 to 2.
  const __m256i mask0 = _mm256_cmpgt_epi32(_mm256_set1_epi32(lo), index);
  const __m256i mask1 = _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), index);
  const bool whole = cols == 16;
  for (size_t t = 0; t < k; ++t) {
    const float* brow = b + t * ldb;
    __m256 b0, b1;
    if (whole) {
      b0 = _mm256_loadu_ps(brow);
      b1 = _mm256_loadu_ps(brow + 8);
    } else {
      // Masked loads do not touch the lanes that are off, so a narrow strip at the right edge of B
      // reads nothing beyond its row, even where brow + 8 already lies past it.
      b0 = _mm256_maskload_ps(brow, mask0);
      b1 = _mm256_maskload_ps(brow + 8, mask1);
    }
    for (int r = 0; r < MR; ++r) {
      // Both strides of A are free: a_row steps between rows and a_col along the depth, so
      // swapping them reads A transposed without a copy.
      const __m256 av = _mm256_set1_ps(a[r * a_row + t * a_col]);
      acc[r][0] = _mm256_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(av, b1, acc[r][1]);
    }
  }
  for (int r = 0; r < MR; ++r) {
    float* out = c + r * ldc;
    if (whole) {
      _mm256_storeu_ps(out, acc[r][0]);
      _mm256_storeu_ps(out + 8, acc[r][1]);
    } else {
      _mm256_maskstore_ps(out, mask0, acc[r][0]);
      _mm256_maskstore_ps(out + 8, mask1, acc[r][1]);
    }
  }
}

// The main float block, six rows by 16 whole columns, written out so that the twelve accumulators stay
// in registers.
void float_block6(const float* a, size_t a_row, size_t a_col, size_t k, const float* b, size_t ldb, float* c,
                  size_t ldc) {
  // Twelve accumulators, two vectors of B and one broadcast value use 15 of the 16 vector
  // registers, so a seventh row would not fit.
  __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00;
  __m256 c30 = c00, c31 = c00, c40 = c00, c41 = c00, c50 = c00, c51 = c00;
  for (size_t t = 0; t < k; ++t) {
    const float* brow = b + t * ldb;
    const __m256 b0 = _mm256_loadu_ps(brow);
    const __m256 b1 = _mm256_loadu_ps(brow + 8);
    const float* at = a + t * a_col;
#define MERVANE_ROW(r)                                        \
  {                                                           \
    const __m256 av = _mm256_broadcast_ss(at + r * a_row);    \
    c##r##0 = _mm256_fmadd_ps(av, b0, c##r##0);               \
    c##r##1 = _mm256_fmadd_ps(av, b1, c##r##1);               \
  }
    MERVANE_ROW(0) MERVANE_ROW(1) MERVANE_ROW(2) MERVANE_ROW(3) MERVANE_ROW(4) MERVANE_ROW(5)
#undef MERVANE_ROW
  }
#define MERVANE_STORE(r)                        \
  _mm256_storeu_ps(c + r * ldc, c##r##0);       \
  _mm256_storeu_ps(c + r * ldc + 8, c##r##1);
  MERVANE_STORE(0) MERVANE_STORE(1) MERVANE_STORE(2) MERVANE_STORE(3) MERVANE_STORE(4) MERVANE_STORE(5)
#undef MERVANE_STORE
}

// One row by 64 whole columns: for a single row, wider strips read four cache lines of each row of B
// at a time instead of one.
void float_row64(const float* a, size_t a_col, size_t k, const float* b, size_t ldb, float* c) {
  // Each of the eight accumulators covers its own 8 columns. No masks are used, so B's rows and
  // `c` must both have 64 columns left from their start.
  __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, c4 = c0, c5 = c0, c6 = c0, c7 = c0;
  for (size_t t = 0; t < k; ++t) {
    const float* brow = b + t * ldb;
    const __m256 av = _mm256_broadcast_ss(a + t * a_col);
    c0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow), c0);
    c1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 8), c1);
    c2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 16), c2);
    c3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 24), c3);
    c4 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 32), c4);
    c5 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 40), c5);
    c6 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 48), c6);
    c7 = _mm256_fmadd_ps(av, _mm256_loadu_ps(brow + 56), c7);
  }
  _mm256_storeu_ps(c, c0);
  _mm256_storeu_ps(c + 8, c1);
  _mm256_storeu_ps(c + 16, c2);
  _mm256_storeu_ps(c + 24, c3);
  _mm256_storeu_ps(c + 32, c4);
  _mm256_storeu_ps(c + 40, c5);
  _mm256_storeu_ps(c + 48, c6);
  _mm256_storeu_ps(c + 56, c7);
}

// Computes the m x n product in vertical strips of B. All the float blocks add the terms of one
// result in the same order of t with fused steps, so a value does not depend on which block
// computed it.
void float_gemm(const float* a, size_t a_row, size_t a_col, size_t m, size_t k, const float* b, size_t ldb,
                size_t n, float* c, size_t ldc) {
  constexpr size_t MR = 6;
  size_t j = 0;
  if (m == 1) {
    // A single row of 100 columns takes one strip of 64 here, then strips of 16, 16 and 4 below;
    // `j` carries on from where this loop stops.
    for (; j + 64 <= n; j += 64) float_row64(a, a_col, k, b + j, ldb, c + j);
  }
  for (; j < n; j += 16) {
    const size_t cols = n - j < 16 ? n - j : 16;
    size_t i = 0;
    if (cols == 16) {
      // This block has no column count and always writes 16, so it is kept for whole strips.
      // Narrow ones use the masked block in the next loop, which finds no six rows left after a
      // whole strip.
      for (; i + MR <= m; i += MR) float_block6(a + i * a_row, a_row, a_col, k, b + j, ldb, c + i * ldc + j, ldc);
    }
    for (; i + MR <= m; i += MR) float_block<MR>(a + i * a_row, a_row, a_col, k, b + j, ldb, c + i * ldc + j, ldc, cols);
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

namespace avx2 {

// Multiplies A by the transpose of B: each result is the dot product of a row of A and a row of B,
// so both are read along contiguous memory.
void float_gemm_bt(const float* a, size_t lda, size_t m, size_t k, const float* b, size_t ldb, size_t n, float* c,
                   size_t ldc) {
  for (size_t i = 0; i < m; ++i) {
    const float* ar = a + i * lda;
    for (size_t j = 0; j < n; ++j) {
      const float* br = b + j * ldb;
      __m256 s0 = _mm256_setzero_ps(), s1 = s0;
      size_t t = 0;
      // Two accumulators let the fused additions overlap instead of each waiting for the last. For
      // k = 27 this loop takes 16 terms, the single vector 8 and the scalar loop 3.
      for (; t + 16 <= k; t += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(ar + t), _mm256_loadu_ps(br + t), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(ar + t + 8), _mm256_loadu_ps(br + t + 8), s1);
      }
      if (t + 8 <= k) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(ar + t), _mm256_loadu_ps(br + t), s0);
        t += 8;
      }
      const __m256 s = _mm256_add_ps(s0, s1);
      // The eight partial sums are folded in halves, from 8 to 4 to 2 to 1, before the leftover
      // terms are added.
      __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
      h = _mm_add_ps(h, _mm_movehl_ps(h, h));
      h = _mm_add_ss(h, _mm_movehdup_ps(h));
      float sum = _mm_cvtss_f32(h);
      for (; t < k; ++t) sum += ar[t] * br[t];
      c[i * ldc + j] = sum;
    }
  }
}

void quantize(const float* x, size_t n, float multiplier, int8_t* out) {
  const __m256 m = _mm256_set1_ps(multiplier);
  const __m256 lo = _mm256_set1_ps(-127.0f);
  const __m256 hi = _mm256_set1_ps(127.0f);
  // The packs work within 128-bit halves, so the groups of four come out as values 0-3, 8-11,
  // 16-19, 24-27, then 4-7, 12-15, 20-23, 28-31. This permutation puts them back in input order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // max(v, lo) answers lo for a NaN v; the clamped value converts with rounding to nearest, ties to even.
  auto convert = [&](const float* p) {
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(p), m), lo), hi));
  };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i ab = _mm256_packs_epi32(convert(x + i), convert(x + i + 8));
    const __m256i cd = _mm256_packs_epi32(convert(x + i + 16), convert(x + i + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  // This is 1.5 * 2^23, where neighbouring floats are 1 apart, so adding it rounds to a whole
  // number with ties to even, as the vector path does: 2.5 gives 2 and 3.5 gives 4. Floating-point
  // options that let the compiler cancel the two operations would remove the rounding.
  constexpr float kRound = 12582912.0f;
  for (; i < n; ++i) {
    float v = x[i] * multiplier;
    // The negated comparison is also true for a NaN, which thus becomes -127 as in the vector
    // path.
    if (!(v >= -127.0f)) v = -127.0f;
    if (v > 127.0f) v = 127.0f;
    v = (v + kRound) - kRound;
    out[i] = int8_t(int32_t(v));
  }
}

// Turns the integer sums back into floats as acc * r + bias, row by row. `bias` has one value per
// column and may be null; both strides count elements.
void dequantize(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias, float* out,
                size_t out_stride) {
  const __m256 rv = _mm256_set1_ps(r);
  for (size_t i = 0; i < m; ++i) {
    const int32_t* a = acc + i * acc_stride;
    float* o = out + i * out_stride;
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
      __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j))), rv);
      if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
      _mm256_storeu_ps(o + j, v);
    }
    for (; j < n; ++j) o[j] = bias ? float(a[j]) * r + bias[j] : float(a[j]) * r;
  }
}

// Goes from integer sums straight to the next layer's bytes: scale, add the bias, cut negatives to
// 0, then scale by `next` and round. Unlike in dequantize, `bias` is read without a null check and
// must be given.
void requantize(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias, float next,
                int8_t* out, size_t out_stride) {
  const __m256 rv = _mm256_set1_ps(r);
  const __m256 nv = _mm256_set1_ps(next);
  const __m256 zero = _mm256_setzero_ps();
  // Truncation after adding this rounds to nearest, with halves going up: 2.5 gives 3, where
  // quantize gives 2. It is the float just below 0.5, because adding 0.5 itself to 0.49999997
  // would round to 1.0 and yield 1 instead of 0.
  const __m256 half = _mm256_set1_ps(0.49999997f);
  const __m256 top = _mm256_set1_ps(127.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (size_t i = 0; i < m; ++i) {
    const int32_t* a = acc + i * acc_stride;
    int8_t* o = out + i * out_stride;
    // max(y, 0) and min(v, 127) answer their second operand for a NaN, as the scalar comparisons do.
    auto convert = [&](size_t j) {
      const __m256 x = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)));
      const __m256 y = _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(x, rv), _mm256_loadu_ps(bias + j)), zero);
      const __m256 v = _mm256_min_ps(_mm256_add_ps(_mm256_mul_ps(y, nv), half), top);
      return _mm256_cvttps_epi32(v);
    };
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
      const __m256i ab = _mm256_packs_epi32(convert(j), convert(j + 8));
      const __m256i cd = _mm256_packs_epi32(convert(j + 16), convert(j + 24));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + j),
                          _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd), order));
    }
    for (; j < n; ++j) {
      float y = float(a[j]) * r + bias[j];
      if (!(y > 0.0f)) y = 0.0f;
      const float v = y * next + 0.49999997f;
      // Comparing before the conversion keeps large values, infinity and NaN away from the integer
      // cast, whose result would be undefined for them; they all become 127.
      o[j] = v < 127.0f ? int8_t(int32_t(v)) : int8_t(127);
    }
  }
}

}  // namespace avx2

// The entries are matched by position, so their order must follow the fields of KernelSet.
// int8_gemm and float_gemm are local to this source and are reached from elsewhere through this
// table.
const KernelSet kAvx2{"avx2",           int8_gemm,        float_gemm,        avx2::float_gemm_bt,
                      avx2::quantize,   avx2::dequantize, avx2::requantize};

}  // namespace mervane::kernels
