// The element-wise arithmetic, against its formulas and the edge cases where they matter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/arithmetic.h"

namespace mervane {
namespace {

// The shape must hold exactly as many elements as there are values, because the copy takes its
// length from the values, at 4 bytes each.
Tensor floats(std::vector<float> values, Shape shape, const char* name = "x") {
  Tensor t = make_tensor(ElementType::float32, std::move(shape), name);
  std::memcpy(t.data, values.data(), values.size() * 4);
  return t;
}

std::vector<float> values(const Tensor& t) { return std::vector<float>(t.as<float>(), t.as<float>() + t.elements()); }

TEST(Arithmetic, ReluZeroesNegativesAndKeepsPositivesBitForBit) {
  Tensor x = floats({-0.0f, -1.0f, 2.5f, 1e-30f, -INFINITY}, Shape({5}), "ffn1_out");
  Tensor y = relu(x);
  EXPECT_EQ(y.name, "ffn1_out_relu");
  const float* v = y.as<float>();
  // -0.0f == 0.0f is true, so the sign bit needs a check of its own.
  EXPECT_FALSE(std::signbit(v[0]));
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_EQ(v[2], 2.5f);
  EXPECT_EQ(v[3], 1e-30f);
  EXPECT_EQ(v[4], 0.0f);
}

TEST(Arithmetic, HighwayMixesByTheGateWithoutOverflow) {
  Tensor c = floats({2.0f, 2.0f, 2.0f}, Shape({3}));
  Tensor t = floats({4.0f, 4.0f, 4.0f}, Shape({3}));
  // The gate passes through a sigmoid that weights c, and the rest goes to t. Gate 0 gives 0.5 * 2
  // + 0.5 * 4 = 3, while 100 gives c and -100 gives t without an infinity or NaN.
  Tensor g = floats({0.0f, 100.0f, -100.0f}, Shape({3}));
  Tensor y = highway(c, t, g);
  EXPECT_EQ(y.name, "highway_out");
  EXPECT_EQ(values(y), (std::vector<float>{3.0f, 2.0f, 4.0f}));
}

TEST(Arithmetic, AddLayerNormFollowsTheFormula) {
  Tensor x = floats({1, 2, 3, 4, -1, 1, -1, 1}, Shape({2, 4}));
  Tensor y = floats({0, 0, 0, 0, 1, -1, 1, -1}, Shape({2, 4}));
  Tensor scale = floats({1, 2, 1, 1}, Shape({4}));
  Tensor bias = floats({0.5f, 0, 0, -0.25f}, Shape({4}));
  // The epsilon is added to the variance under the root. In row 1 the variance is 0, and the
  // epsilon keeps the division at 0 / 0.001 instead of 0 / 0.
  Tensor out = add_layer_norm(x, y, scale, bias, 1e-6f);
  EXPECT_EQ(out.name, "ln_out");
  // Row 0: mean 2.5, population variance 1.25.
  const float sd = std::sqrt(1.25f + 1e-6f);
  const float* o = out.as<float>();
  EXPECT_EQ(o[0], (1 - 2.5f) / sd * 1 + 0.5f);
  EXPECT_EQ(o[1], (2 - 2.5f) / sd * 2 + 0.0f);
  EXPECT_EQ(o[3], (4 - 2.5f) / sd * 1 - 0.25f);
  // Row 1 sums to zero everywhere: the result is the bias exactly.
  EXPECT_EQ(std::vector<float>(o + 4, o + 8), (std::vector<float>{0.5f, 0, 0, -0.25f}));
}

TEST(Arithmetic, SoftmaxRows) {
  // The second row would overflow if exp(1000) were taken directly. Relative to the row's maximum
  // the exponents are -1000, 0, -1000 and -2000, which give exactly 0, 1, 0 and 0.
  std::vector<float> rows{1, 1, 1, 1, 0, 1000, 0, -1000};
  softmax_rows(rows.data(), 2, 4, rows.data());  // in place
  for (int j = 0; j < 4; ++j) EXPECT_EQ(rows[j], 0.25f);
  EXPECT_EQ(rows[5], 1.0f);
  EXPECT_EQ(rows[4], 0.0f);
  EXPECT_EQ(rows[7], 0.0f);
}

TEST(Arithmetic, ArgmaxTakesTheFirstMaximum) {
  const float v[] = {1, 3, 3, 2};
  EXPECT_EQ(argmax(v, 4), 1u);
  EXPECT_EQ(argmax(v, 1), 0u);
  // An empty range gives index 0, so a caller has to check the length before using it.
  EXPECT_EQ(argmax(v, 0), 0u);
}

TEST(Arithmetic, Sinusoids) {
  std::vector<float> row(4);
  fill_sinusoids(0, 1, 4, row.data());
  // Each row holds the sines in its first half and the cosines in its second, so position 0 gives
  // 0, 0, 1, 1.
  EXPECT_EQ(row, (std::vector<float>{0, 0, 1, 1}));
  std::vector<float> table(3 * 8);
  fill_sinusoids(5, 3, 8, table.data());
  // The table starts at position 5, so its second row, at offset 8, is position 6. The first
  // frequency is 1, and its cosine lies half a row further, at 4.
  EXPECT_EQ(table[8 + 0], std::sin(6.0f));
  EXPECT_EQ(table[8 + 4], std::cos(6.0f));
  // The lowest frequency is 1/10000: element half - 1 of position p is sin(p / 10000).
  EXPECT_NEAR(table[16 + 3], std::sin(7.0f / 10000.0f), 1e-7);
}

TEST(Arithmetic, ScaleAndBroadcastAddGiveTheSameInPlace) {
  std::vector<float> x{1, 2, 3, 4, 5, 6}, table{10, 20, 30};
  std::vector<float> out(6);
  // The one table row of 3 is added to both rows of x: 1 + 10 = 11 in the first, 4 + 10 = 14 in
  // the second.
  add_broadcast(x.data(), table.data(), 2, 1, 3, out.data());
  std::vector<float> in_place = x;
  add_broadcast(in_place.data(), table.data(), 2, 1, 3, in_place.data());
  EXPECT_EQ(out, (std::vector<float>{11, 22, 33, 14, 25, 36}));
  EXPECT_EQ(in_place, out);
  std::vector<float> scaled(6);
  scale(x.data(), 6, scaled.data(), 0.5f);
  // The in-place call comes last because it overwrites x, the input of the call before it.
  scale(x.data(), 6, x.data(), 0.5f);
  EXPECT_EQ(scaled, x);
  EXPECT_EQ(x[5], 3.0f);
}

}  // namespace
}  // namespace mervane
