// Every kernel path this processor runs, against plain integer (and double) loops.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/kernels.h"
#include "engine/products.h"

namespace mervane {
namespace {

// Runs every kernel set that kernels::available() returns on the same operands and compares the
// results with plain loops or with the scalar set. Here m is the rows of A, k the shared inner
// size and n the columns of the result. Integer products, quantising, dequantising and
// requantising must match exactly, while float products get a tolerance that grows with k. Many
// outputs are wider or longer than the result and prefilled with a marker value, so a write
// outside it is caught.
struct Case {
  size_t m, k, n;
};

// Odd sizes around every block edge (4 or 6 rows, 16 or 32 columns, quads of 4 inputs) and the large ones.
const Case kShapes[] = {
    {1, 1, 1},      {1, 3, 17},    {2, 4, 16},      {3, 5, 31},     {4, 64, 32},    {5, 7, 33},
    {6, 256, 48},   {7, 129, 1030}, {8, 512, 64},   {9, 1, 15},     {13, 2048, 19}, {1, 2048, 1030},
    {12, 6, 65},    {64, 512, 256}, {67, 300, 130}, {25, 2047, 97}, {67, 2048, 1030},
};

// Besides random data, these drive sums to their extremes: with min_neg each product is -127 *
// -128 = 16256, so two neighbours add up to 32512, just under the int16 limit of 32767.
enum class Fill { random, max_max, min_neg, neg_pos, alternating };

std::vector<int8_t> fill(size_t count, Fill how, bool is_weight, std::mt19937& rng) {
  std::vector<int8_t> v(count);
  // Activations stay within -127..127 (the quantiser never yields -128); weights may hold -128.
  std::uniform_int_distribution<int> dist(is_weight ? -128 : -127, 127);
  for (size_t i = 0; i < count; ++i) {
    switch (how) {
      case Fill::random: v[i] = int8_t(dist(rng)); break;
      case Fill::max_max: v[i] = 127; break;
      case Fill::min_neg: v[i] = is_weight ? -128 : -127; break;
      case Fill::neg_pos: v[i] = is_weight ? 127 : -127; break;
      // The pattern follows the index in the whole buffer, not in the row. With an odd k, rows and
      // columns therefore start on different phases, and products of mixed sign occur too.
      case Fill::alternating: v[i] = (i % 2) ? 127 : int8_t(is_weight ? -128 : -127); break;
    }
  }
  return v;
}

// Plain int64 loops over A (row-major) and W (column by column).
std::vector<int64_t> reference(const std::vector<int8_t>& a, const std::vector<int8_t>& w, size_t m, size_t k,
                               size_t n) {
  std::vector<int64_t> c(m * n);
  for (size_t i = 0; i < m; ++i)
    for (size_t j = 0; j < n; ++j) {
      int64_t s = 0;
      // Each column of W is contiguous: with k = 3, row 1 of column 2 is w[7].
      for (size_t t = 0; t < k; ++t) s += int64_t(a[i * k + t]) * int64_t(w[j * k + t]);
      c[i * n + j] = s;
    }
  return c;
}

TEST(Int8Kernels, ScalarAndEveryVectorPathOfThisMachineAreListed) {
  auto sets = kernels::available();
  ASSERT_FALSE(sets.empty());
  EXPECT_STREQ(sets.front()->name, "scalar");
  // The list runs from the scalar set at the front to the preferred one at the back, and best()
  // has to agree with that order.
  EXPECT_STREQ(kernels::best().name, sets.back()->name);
  if (__builtin_cpu_supports("avx2")) {
    bool found = false;
    for (auto* s : sets) found |= std::string(s->name) == "avx2";
    EXPECT_TRUE(found);
  }
}

TEST(Int8Kernels, ExactAgainstIntegerLoopsOnEveryPath) {
  // A fixed seed makes a failing shape reproducible.
  std::mt19937 rng(7);
  for (const kernels::KernelSet* set : kernels::available()) {
    for (const Case& c : kShapes) {
      for (Fill how : {Fill::random, Fill::max_max, Fill::min_neg, Fill::neg_pos, Fill::alternating}) {
        // Large shapes run with random data only, to bound the time: 1 x 2048 x 1030 is 2,109,440
        // products and skips the other fills.
        if (how != Fill::random && c.m * c.k * c.n > 2'000'000) continue;
        SCOPED_TRACE(std::string(set->name) + " M=" + std::to_string(c.m) + " K=" + std::to_string(c.k) +
                     " N=" + std::to_string(c.n) + " fill=" + std::to_string(int(how)));
        const auto a = fill(c.m * c.k, how, false, rng);
        const auto w = fill(c.k * c.n, how, true, rng);
        // Packed once per case in a layout that does not depend on the set, so each path must read
        // the same packed form.
        PackedInt8 packed = pack_weight(w.data(), c.k, c.n);
        // Written with a wider row stride than n, so that stray writes beside the result show.
        const size_t ldc = c.n + 3;
        std::vector<int32_t> out(c.m * ldc, 0x5A5A5A5A);
        set->int8_gemm(a.data(), c.k, c.m, c.k, packed.data(), c.n, out.data(), ldc);
        const auto expected = reference(a, w, c.m, c.k, c.n);
        // Mismatches are counted and asserted once per case, which avoids an assertion for every
        // element.
        size_t wrong = 0;
        for (size_t i = 0; i < c.m; ++i) {
          for (size_t j = 0; j < c.n; ++j) wrong += int64_t(out[i * ldc + j]) != expected[i * c.n + j];
          for (size_t j = c.n; j < ldc; ++j) wrong += out[i * ldc + j] != 0x5A5A5A5A;
        }
        ASSERT_EQ(wrong, 0u);
      }
    }
  }
}

TEST(Int8Kernels, RowStrideOfALargerThanK) {
  std::mt19937 rng(3);
  const size_t m = 5, k = 37, n = 21, lda = 50;
  // Columns 37 to 49 of each row hold random values too, so a kernel that steps by k or reads past
  // it gets a wrong sum.
  auto a_wide = fill(m * lda, Fill::random, false, rng);
  std::vector<int8_t> a(m * k);
  for (size_t i = 0; i < m; ++i)
    for (size_t t = 0; t < k; ++t) a[i * k + t] = a_wide[i * lda + t];
  const auto w = fill(k * n, Fill::random, true, rng);
  PackedInt8 packed = pack_weight(w.data(), k, n);
  const auto expected = reference(a, w, m, k, n);
  for (const kernels::KernelSet* set : kernels::available()) {
    std::vector<int32_t> out(m * n);
    set->int8_gemm(a_wide.data(), lda, m, k, packed.data(), n, out.data(), n);
    for (size_t i = 0; i < m * n; ++i) ASSERT_EQ(out[i], expected[i]) << set->name << " at " << i;
  }
}

TEST(QuantisationKernels, EveryPathRoundsAndClampsLikeTheReference) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> dist(-300.0f, 300.0f);
  const float special[] = {2.5f, 3.5f, -2.5f, 126.5f, -127.5f, 200.0f, -200.0f, NAN, INFINITY, -INFINITY,
                           0.49999997f, -0.0f, 127.0f, -127.0f, 0.5f, 1.5f};
  // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4, 0.5 gives 0. Results are then held
  // to -127..127, so -127.5 gives -127, and NaN gives -127 as well.
  const int expected[] = {2, 4, -2, 126, -127, 127, -127, -127, 127, -127, 0, 0, 127, -127, 0, 2};
  for (const kernels::KernelSet* set : kernels::available()) {
    // Lengths around the 32-wide vector step, special values placed at every position of a vector.
    for (size_t n : {0, 1, 16, 31, 32, 33, 64, 100}) {
      std::vector<float> x(n);
      // Every third element is special. As 3 and 16 share no factor, indices 0 to 45 already meet
      // all 16 values, each at its own place.
      for (size_t i = 0; i < n; ++i) x[i] = i % 3 == 0 ? special[i % std::size(special)] : dist(rng);
      std::vector<int8_t> out(n + 1, 99), ref(n);
      set->quantize(x.data(), n, 1.0f, out.data());
      // The scalar set is the reference for the random values; the table above checks the special
      // ones independently, which also tests the scalar set itself.
      kernels::kScalar.quantize(x.data(), n, 1.0f, ref.data());
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], ref[i]) << set->name << " n=" << n << " x=" << x[i];
        if (i % 3 == 0) {
          ASSERT_EQ(int(out[i]), expected[i % std::size(special)]) << set->name << " x=" << x[i];
        }
      }
      ASSERT_EQ(out[n], 99) << set->name;  // nothing written past the end
    }
  }
}

TEST(QuantisationKernels, EveryPathDequantisesLikeTheReference) {
  std::mt19937 rng(14);
  std::uniform_int_distribution<int32_t> d(-2000000, 2000000);
  const size_t m = 3, n = 21, stride = 25;
  std::vector<int32_t> acc(m * stride);
  for (auto& v : acc) v = d(rng);
  std::vector<float> bias(n);
  for (size_t j = 0; j < n; ++j) bias[j] = 0.37f * float(j) - 2.0f;
  for (const kernels::KernelSet* set : kernels::available()) {
    // A null bias means that nothing is added, so both forms run on each path.
    for (const float* b : {static_cast<const float*>(nullptr), static_cast<const float*>(bias.data())}) {
      std::vector<float> out(m * stride, -1.0f);
      set->dequantize(acc.data(), stride, m, n, 1.0f / 3000.0f, b, out.data(), stride);
      for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
          const float expect = float(acc[i * stride + j]) * (1.0f / 3000.0f) + (b ? b[j] : 0.0f);
          // Exact equality is intended: a path has to round its product and sum just as this
          // expression does.
          ASSERT_EQ(out[i * stride + j], expect) << set->name << " " << i << "," << j;
        }
        for (size_t j = n; j < stride; ++j) ASSERT_EQ(out[i * stride + j], -1.0f);
      }
    }
  }
}

TEST(QuantisationKernels, EveryPathRequantisesLikeTheReference) {
  // acc * r + bias lands on -3, exact halves, values past 127, infinities and NaN, at every vector position.
  std::mt19937 rng(15);
  std::uniform_int_distribution<int32_t> d(-4000, 40000);
  const size_t m = 2, n = 70, stride = 73;
  std::vector<int32_t> acc(m * stride);
  for (auto& v : acc) v = d(rng);
  std::vector<float> bias(n);
  // The bias repeats every 7 columns from -0.5 to 1.0, so columns 5, 6 and 7 hold 0.75, 1.0 and
  // -0.5, the values used in the sums below.
  for (size_t j = 0; j < n; ++j) bias[j] = 0.25f * float(j % 7) - 0.5f;
  bias[3] = NAN;
  bias[40] = INFINITY;
  bias[41] = -INFINITY;
  acc[5] = 5;   // 5 * 0.5 + 0.75 = 3.25
  acc[6] = 2;   // 2 * 0.5 + 1.0 = 2.0
  acc[7] = -6;  // -6 * 0.5 - 0.5 = -3.5: negative, so 0
  for (const kernels::KernelSet* set : kernels::available()) {
    // The factor 0 is there for the infinite bias, as infinity times zero is NaN; each path must
    // settle that case as the scalar one does.
    for (float next : {1.0f, 0.5f, 2.0f, 0.0f}) {
      std::vector<int8_t> out(m * stride, 99), ref(m * stride, 99);
      set->requantize(acc.data(), stride, m, n, 0.5f, bias.data(), next, out.data(), stride);
      kernels::kScalar.requantize(acc.data(), stride, m, n, 0.5f, bias.data(), next, ref.data(), stride);
      // Covers the whole stride, so columns 70 to 72 must still match the reference's padding.
      for (size_t i = 0; i < m * stride; ++i) ASSERT_EQ(out[i], ref[i]) << set->name << " next=" << next << " at " << i;
    }
    // Repeats the call with a factor of 1 to check fixed answers, since agreeing with the scalar
    // set alone would not show that both are right.
    std::vector<int8_t> out(m * stride);
    set->requantize(acc.data(), stride, m, n, 0.5f, bias.data(), 1.0f, out.data(), stride);
    EXPECT_EQ(out[3], 0) << set->name;    // NaN before the scaling: 0
    EXPECT_EQ(out[40], 127) << set->name;
    EXPECT_EQ(out[41], 0) << set->name;
    EXPECT_EQ(out[5], 3) << set->name;    // 3.25
    EXPECT_EQ(out[6], 2) << set->name;
    EXPECT_EQ(out[7], 0) << set->name;
  }
}

TEST(FloatKernels, EveryPathMatchesADoubleReference) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const Case shapes[] = {{1, 1, 1}, {1, 37, 200}, {3, 7, 5}, {6, 64, 16}, {7, 33, 47}, {13, 128, 100}, {64, 512, 33}};
  for (const kernels::KernelSet* set : kernels::available()) {
    for (const Case& c : shapes) {
      for (bool transpose_a : {false, true}) {
        SCOPED_TRACE(std::string(set->name) + " M=" + std::to_string(c.m) + " K=" + std::to_string(c.k) +
                     " N=" + std::to_string(c.n) + (transpose_a ? " A transposed" : ""));
        std::vector<float> a(c.m * c.k), b(c.k * c.n), out(c.m * c.n, -7.0f);
        for (float& x : a) x = dist(rng);
        for (float& x : b) x = dist(rng);
        // The two steps let one buffer serve as A or as its transpose: element (i, t) is at i *
        // a_row + t * a_col. For m = 3 and k = 7, element (2, 4) is at 18 when plain and at 14
        // when transposed.
        const size_t a_row = transpose_a ? 1 : c.k;
        const size_t a_col = transpose_a ? c.m : 1;
        set->float_gemm(a.data(), a_row, a_col, c.m, c.k, b.data(), c.n, c.n, out.data(), c.n);
        for (size_t i = 0; i < c.m; ++i)
          for (size_t j = 0; j < c.n; ++j) {
            double s = 0;
            for (size_t t = 0; t < c.k; ++t) s += double(a[i * a_row + t * a_col]) * double(b[t * c.n + j]);
            // Single-precision sums of k terms of magnitude <= 1.
            ASSERT_NEAR(out[i * c.n + j], s, 1e-5 * double(c.k) + 1e-6) << i << "," << j;
          }
        // float_gemm_bt takes a row stride for A but no column step, so it is tried on the plain
        // layout only.
        if (transpose_a) continue;
        // B stored N x K, with row strides wider than the rows.
        const size_t lda = c.k + 3, ldb = c.k + 5, ldc = c.n + 2;
        std::vector<float> aw(c.m * lda), bt(c.n * ldb), out_t(c.m * ldc, -7.0f);
        for (size_t i = 0; i < c.m; ++i)
          for (size_t t = 0; t < c.k; ++t) aw[i * lda + t] = a[i * c.k + t];
        // bt holds the transpose of b, so float_gemm_bt must give the same product as float_gemm.
        for (size_t j = 0; j < c.n; ++j)
          for (size_t t = 0; t < c.k; ++t) bt[j * ldb + t] = b[t * c.n + j];
        set->float_gemm_bt(aw.data(), lda, c.m, c.k, bt.data(), ldb, c.n, out_t.data(), ldc);
        for (size_t i = 0; i < c.m; ++i) {
          // Compared within a tolerance, because the two kernels may add the terms in a different
          // order.
          for (size_t j = 0; j < c.n; ++j) ASSERT_NEAR(out_t[i * ldc + j], out[i * c.n + j], 1e-5 * double(c.k) + 1e-6);
          for (size_t j = c.n; j < ldc; ++j) ASSERT_EQ(out_t[i * ldc + j], -7.0f);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mervane
