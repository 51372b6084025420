// The AVX-512 kernels, compiled against plain C++ stand-ins for their intrinsics (emulated/immintrin.h),
// against plain loops: their blocking, tails and masks are checked on every machine, whether or not it runs
// AVX-512. kernels_test.cpp runs the real instructions where the processor has them.
//
// This executable compiles translation/engine/kernels/avx512.cpp itself, so its kAvx512 is the emulated
// one; the library's own AVX-512 object is then never taken from the archive.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/kernels.h"
#include "engine/products.h"

namespace mervane {
namespace {

struct Case {
  size_t m, k, n;
};

// Around the six-row, two-panel main block, the one-panel remainder and the partial quad.
const Case kShapes[] = {{1, 1, 1},    {1, 3, 17},    {2, 4, 16},   {3, 5, 31},  {4, 64, 32},   {5, 7, 33},
                        {6, 256, 48}, {7, 129, 1030}, {8, 512, 64}, {9, 1, 15},  {13, 203, 19}, {1, 300, 1030},
                        {12, 6, 65},  {64, 100, 256}, {67, 300, 130}, {6, 8, 32}, {6, 9, 33},    {13, 17, 80}};

TEST(Avx512Emulated, Int8KernelIsExactOnEveryBlockShape) {
  std::mt19937 rng(21);
  std::uniform_int_distribution<int> da(-127, 127), dw(-128, 127);
  for (const Case& c : kShapes) {
    for (int fill = 0; fill < 3; ++fill) {
      SCOPED_TRACE("M=" + std::to_string(c.m) + " K=" + std::to_string(c.k) + " N=" + std::to_string(c.n) +
                   " fill=" + std::to_string(fill));
      std::vector<int8_t> a(c.m * c.k), w(c.k * c.n);
      for (size_t i = 0; i < a.size(); ++i) {
        a[i] = fill == 0 ? int8_t(da(rng)) : fill == 1 ? int8_t(-127) : int8_t(i % 2 ? 127 : -127);
      }
      for (size_t i = 0; i < w.size(); ++i) {
        w[i] = fill == 0 ? int8_t(dw(rng)) : fill == 1 ? int8_t(-128) : int8_t(i % 3 ? -128 : 127);
      }
      PackedInt8 packed = pack_weight(w.data(), c.k, c.n);
      const size_t ldc = c.n + 3;
      std::vector<int32_t> out(c.m * ldc, 0x5A5A5A5A);
      kernels::kAvx512.int8_gemm(a.data(), c.k, c.m, c.k, packed.data(), c.n, out.data(), ldc);
      size_t wrong = 0;
      for (size_t i = 0; i < c.m; ++i) {
        for (size_t j = 0; j < c.n; ++j) {
          int64_t s = 0;
          for (size_t t = 0; t < c.k; ++t) s += int64_t(a[i * c.k + t]) * int64_t(w[j * c.k + t]);
          wrong += int64_t(out[i * ldc + j]) != s;
        }
        for (size_t j = c.n; j < ldc; ++j) wrong += out[i * ldc + j] != 0x5A5A5A5A;
      }
      ASSERT_EQ(wrong, 0u);
    }
  }
}

TEST(Avx512Emulated, FloatKernelMatchesADoubleReference) {
  std::mt19937 rng(22);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (const Case& c : kShapes) {
    for (bool transpose_a : {false, true}) {
      std::vector<float> a(c.m * c.k), b(c.k * c.n), out(c.m * c.n, -7.0f);
      for (float& x : a) x = d(rng);
      for (float& x : b) x = d(rng);
      const size_t a_row = transpose_a ? 1 : c.k, a_col = transpose_a ? c.m : 1;
      kernels::kAvx512.float_gemm(a.data(), a_row, a_col, c.m, c.k, b.data(), c.n, c.n, out.data(), c.n);
      for (size_t i = 0; i < c.m; ++i)
        for (size_t j = 0; j < c.n; ++j) {
          double s = 0;
          for (size_t t = 0; t < c.k; ++t) s += double(a[i * a_row + t * a_col]) * double(b[t * c.n + j]);
          ASSERT_NEAR(out[i * c.n + j], s, 1e-5 * double(c.k) + 1e-6) << c.m << "x" << c.k << "x" << c.n;
        }
    }
  }
}

}  // namespace
}  // namespace mervane
