// The scalar reference kernels: plain loops over the same packed layout as the vector kernels.
#include "engine/kernels/kernels.h"

namespace mervane::kernels {

namespace {

void int8_gemm(const int8_t* a, size_t lda, size_t m, size_t k, const int8_t* packed, size_t n, int32_t* c,
               size_t ldc) {
  const size_t kq = padded_depth(k);
  for (size_t i = 0; i < m; ++i) {
    const int8_t* row = a + i * lda;
    for (size_t j = 0; j < n; ++j) {
      const int8_t* panel = packed + (j / kPanelColumns) * kq * kPanelColumns;
      const size_t col = j % kPanelColumns;
      int32_t sum = 0;
      for (size_t t = 0; t < k; ++t) sum += int32_t(row[t]) * int32_t(panel[(t / 4) * kQuadBytes + col * 4 + t % 4]);
      c[i * ldc + j] = sum;
    }
  }
}

void float_gemm(const float* a, size_t a_row, size_t a_col, size_t m, size_t k, const float* b, size_t ldb,
                size_t n, float* c, size_t ldc) {
  for (size_t i = 0; i < m; ++i) {
    float* out = c + i * ldc;
    for (size_t j = 0; j < n; ++j) out[j] = 0.0f;
    for (size_t t = 0; t < k; ++t) {
      const float av = a[i * a_row + t * a_col];
      const float* brow = b + t * ldb;
      for (size_t j = 0; j < n; ++j) out[j] += av * brow[j];
    }
  }
}

void float_gemm_bt(const float* a, size_t lda, size_t m, size_t k, const float* b, size_t ldb, size_t n, float* c,
                   size_t ldc) {
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (size_t t = 0; t < k; ++t) s += a[i * lda + t] * b[j * ldb + t];
      c[i * ldc + j] = s;
    }
}

void quantize(const float* x, size_t n, float multiplier, int8_t* out) {
  // Clamping before rounding gives the same result as rounding first, and keeps the value small enough
  // for rounding to nearest, ties to even, by adding and removing 1.5 * 2^23 (exact below 2^22).
  constexpr float kRound = 12582912.0f;
  for (size_t i = 0; i < n; ++i) {
    float v = x[i] * multiplier;
    if (!(v >= -127.0f)) v = -127.0f;  // NaN lands here as well
    if (v > 127.0f) v = 127.0f;
    v = (v + kRound) - kRound;
    out[i] = int8_t(int32_t(v));
  }
}

void dequantize(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias, float* out,
                size_t out_stride) {
  for (size_t i = 0; i < m; ++i) {
    const int32_t* a = acc + i * acc_stride;
    float* o = out + i * out_stride;
    if (bias) {
      for (size_t j = 0; j < n; ++j) o[j] = float(a[j]) * r + bias[j];
    } else {
      for (size_t j = 0; j < n; ++j) o[j] = float(a[j]) * r;
    }
  }
}

void requantize(const int32_t* acc, size_t acc_stride, size_t m, size_t n, float r, const float* bias, float next,
                int8_t* out, size_t out_stride) {
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < n; ++j) {
      float y = float(acc[i * acc_stride + j]) * r + bias[j];
      if (!(y > 0.0f)) y = 0.0f;
      // round_away(v) = trunc(v + copysign(0.49999997, v)); v >= 0 here, so truncation is the conversion.
      const float v = y * next + 0.49999997f;
      out[i * out_stride + j] = v < 127.0f ? int8_t(int32_t(v)) : int8_t(127);
    }
  }
}

}  // namespace

const KernelSet kScalar{"scalar", int8_gemm, float_gemm, float_gemm_bt, quantize, dequantize, requantize};

}  // namespace mervane::kernels
