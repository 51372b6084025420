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

}  // namespace

const KernelSet kScalar{"scalar", int8_gemm, float_gemm};

}  // namespace mervane::kernels
