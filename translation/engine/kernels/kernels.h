// Matrix-product kernels, one file per instruction set, chosen once at run time.
//
// Int8 weights are packed once into panels of 16 output columns: for panel p and quad q (inputs
// 4q .. 4q+3) there are 64 bytes, byte 4c + t holding W[column 16p + c][input 4q + t], zero beyond K
// or N. Every int8 kernel reads this one layout, so a weight packed once serves whichever kernel runs.
//
// The int8 kernels are exact for A in [-127, 127] and any B in [-128, 127]: they multiply |b| (unsigned,
// at most 128) by a carrying the sign of b (at most 127 in magnitude), so the pair sums of vpmaddubsw
// stay below 32767 and never saturate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mervane::kernels {

inline constexpr size_t kPanelColumns = 16;
inline constexpr size_t kQuadBytes = 64;

// Internal linkage on purpose: these are compiled into files built with different -m flags, and a shared
// inline copy could be taken from a file whose instructions this processor lacks.
namespace {
constexpr size_t padded_depth(size_t k) { return (k + 3) / 4 * 4; }
constexpr size_t panel_count(size_t n) { return (n + kPanelColumns - 1) / kPanelColumns; }
constexpr size_t packed_bytes(size_t k, size_t n) { return panel_count(n) * padded_depth(k) * kPanelColumns; }
}  // namespace

// C[i][j] = sum_k A[i][k] * W[j][k] for i < M, j < N. A is int8 row-major with row stride lda;
// `packed` holds W packed as above; C is int32 row-major with row stride ldc.
using Int8Gemm = void (*)(const int8_t* a, size_t lda, size_t m, size_t k, const int8_t* packed, size_t n,
                          int32_t* c, size_t ldc);

// C = op(A) * B, C row-major M x N with stride ldc; element (i, k) of op(A) is a[i * a_row + k * a_col];
// B row-major K x N with row stride ldb.
using FloatGemm = void (*)(const float* a, size_t a_row, size_t a_col, size_t m, size_t k, const float* b,
                           size_t ldb, size_t n, float* c, size_t ldc);

// C = A * B^T for row-major A (M x K, row stride lda) and B stored N x K (row stride ldb): every output is
// the dot product of two contiguous rows.
using FloatGemmTransposedB = void (*)(const float* a, size_t lda, size_t m, size_t k, const float* b, size_t ldb,
                                      size_t n, float* c, size_t ldc);

// out[i] = clamp(nearbyint(x[i] * mA), -127, 127), NaN giving -127.
using Quantize = void (*)(const float* x, size_t n, float multiplier, int8_t* out);

// out[i][j] = float(acc[i][j]) * r + bias[j] (no bias when null), a multiplication then an addition,
// never fused, so that every path rounds alike.
using Dequantize = void (*)(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias,
                            float* out, size_t out_stride);

// out[i][j] = min(127, round_away(max(0, float(acc[i][j]) * r + bias[j]) * next)) as int8, halves rounded
// away from zero (a NaN gives 0 before the scaling and 127 after it).
using Requantize = void (*)(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias,
                            float next, int8_t* out, size_t out_stride);

struct KernelSet {
  const char* name;  // "scalar", "avx2", "avx512"
  Int8Gemm int8_gemm;
  FloatGemm float_gemm;
  FloatGemmTransposedB float_gemm_bt;
  Quantize quantize;
  Dequantize dequantize;
  Requantize requantize;
};

// Packs W, stored column by column (the K values of each of the N columns contiguous), into `out`,
// which must hold packed_bytes(k, n) bytes.
void pack_int8(const int8_t* w, size_t k, size_t n, int8_t* out);

// The best set this processor runs, chosen on first use.
const KernelSet& best();
// Every set this processor runs, the scalar reference first.
std::vector<const KernelSet*> available();

// The sets themselves (the vector ones only run where available() lists them).
extern const KernelSet kScalar;
extern const KernelSet kAvx2;
extern const KernelSet kAvx512;

// The AVX2 transposed-B float product and (de/re)quantisation, which the AVX-512 set uses as well.
namespace avx2 {
void float_gemm_bt(const float* a, size_t lda, size_t m, size_t k, const float* b, size_t ldb, size_t n, float* c,
                   size_t ldc);
void quantize(const float* x, size_t n, float multiplier, int8_t* out);
void dequantize(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias, float* out,
                size_t out_stride);
void requantize(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias, float next,
                int8_t* out, size_t out_stride);
}  // namespace avx2

}  // namespace mervane::kernels
