// The int8 and float products, the linear layers and their fusion, against plain formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/products.h"

namespace mervane {
namespace {

// The shape must hold exactly as many elements as the vector, because the copy is sized by the
// vector alone. An empty vector skips the copy, since its data pointer may be null and memcpy must
// not be given one.
Tensor floats(const std::vector<float>& values, Shape shape, const char* name = "x") {
  Tensor t = make_tensor(ElementType::float32, std::move(shape), name);
  if (!values.empty()) std::memcpy(t.data, values.data(), values.size() * 4);
  return t;
}

// An int8 weight [K, N] with its multiplier behind the values, as the model file delivers it.
struct Weight {
  // The buffer owns the storage that W is bound over, so it is filled first and must not be
  // resized once W is bound.
  std::vector<int8_t> bytes;
  Tensor W;
  // Four bytes beyond the k * n values hold the multiplier. With n = 0 the buffer is those four
  // bytes alone, a case the split test uses.
  Weight(uint64_t k, uint64_t n, float mB, std::mt19937& rng) : bytes(k * n + 4) {
    std::uniform_int_distribution<int> d(-128, 127);
    for (uint64_t i = 0; i < k * n; ++i) bytes[i] = int8_t(d(rng));
    std::memcpy(bytes.data() + k * n, &mB, 4);
    bind_view(W, bytes.data(), ElementType::int8, Shape({k, n}), "W");
  }
};

// Values lie in [-3, 3). With a multiplier of 50, as in the split test, they can reach 150 in
// size, so the clamp at 127 is covered as well.
Tensor random_input(uint64_t m, uint64_t k, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-3.0f, 3.0f);
  std::vector<float> v(m * k);
  for (float& x : v) x = d(rng);
  return floats(v, Shape({m, k}));
}

// The formula of an int8 product with bias, from integer loops over the quantised input.
std::vector<float> expected_affine(const Tensor& A, const Tensor& W, const float* bias, float mA, float mB) {
  // The row count comes from the element count, so k must not be zero.
  const uint64_t k = A.dim(-1), m = A.elements() / k, n = W.dim(-1);
  std::vector<int8_t> q(m * k);
  // Quantising goes through the engine's own routine. This formula therefore checks the products
  // only; the rounding is pinned separately in the Quantisation test.
  quantize(A.as<float>(), m * k, mA, q.data());
  // The reciprocal is taken once and multiplied in. The tests compare floats for equality, and
  // dividing each sum by mA * mB could differ in the last bit.
  const float r = 1.0f / (mA * mB);
  std::vector<float> out(m * n);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      int64_t s = 0;
      // Although the shape reads [K, N], the k values of output j lie next to each other from byte
      // j * k on.
      for (uint64_t t = 0; t < k; ++t) s += int64_t(q[i * k + t]) * W.as<int8_t>()[j * k + t];
      // Narrowing to 32 bits loses nothing at the sizes used here: with k = 64 the sum is at most
      // 64 * 127 * 128 = 1040384 in size, which a float also holds exactly.
      out[i * n + j] = float(int32_t(s)) * r + (bias ? bias[j] : 0.0f);
    }
  return out;
}

std::vector<float> values(const Tensor& t) { return std::vector<float>(t.as<float>(), t.as<float>() + t.elements()); }

TEST(Quantisation, RoundsToNearestEvenAndClamps) {
  // Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. -127.5 would round to -128 and
  // is clamped to -127. 0.49999997 catches rounding done by adding 0.5 and truncating, because
  // that float sum is already 1.
  const float in[] = {2.5f, 3.5f, -2.5f, 200.0f, -200.0f, 0.49999997f, -127.5f, 126.5f};
  int8_t out[8];
  quantize(in, 8, 1.0f, out);
  EXPECT_EQ(std::vector<int>(out, out + 8), (std::vector<int>{2, 4, -2, 127, -127, 0, -127, 126}));
  Tensor zeros = floats({0, 0, 0}, Shape({3}));
  // An all-zero input has no largest value to divide by and gets 127. Otherwise the multiplier is
  // 127 over the largest absolute value, as below: 127 / 2 = 63.5.
  EXPECT_EQ(run_time_multiplier(zeros), 127.0f);
  Tensor x = floats({1.0f, -2.0f, 0.5f}, Shape({3}));
  EXPECT_EQ(run_time_multiplier(x), 63.5f);
}

TEST(Int8Products, AffineAndProductFollowTheFormulaExactly) {
  std::mt19937 rng(5);
  for (uint64_t m : {1, 3, 8}) {
    for (auto [k, n] : {std::pair<uint64_t, uint64_t>{16, 24}, {33, 7}, {64, 130}}) {
      Weight w(k, n, 37.0f, rng);
      Tensor a = random_input(m, k, rng);
      std::vector<float> bias(n);
      for (uint64_t j = 0; j < n; ++j) bias[j] = 0.25f * float(j) - 1.0f;
      Tensor b = floats(bias, Shape({n}), "b");
      const float mA = run_time_multiplier(a);
      Tensor y = int8_affine(a, w.W, b, "ffn1", mA, 37.0f);
      EXPECT_EQ(y.name, "ffn1_out");
      EXPECT_EQ(y.shape.dims, (std::vector<uint64_t>{m, n}));
      // Equality is exact, without a tolerance, so any change in the order of the float operations
      // shows up here.
      EXPECT_EQ(values(y), expected_affine(a, w.W, bias.data(), mA, 37.0f));
      PackedInt8 packed = pack_weight(w.W);
      // The same weight in its packed form must give the unbiased formula, so packing may change
      // the layout but not a single result.
      Tensor z = int8_product(a, w.W, "rnn_o", mA, 37.0f, &packed);
      EXPECT_EQ(z.name, "rnn_o_out");
      EXPECT_EQ(values(z), expected_affine(a, w.W, nullptr, mA, 37.0f));
    }
  }
}

TEST(Int8Products, AffineOfZeroRowsMakesAnEmptyResult) {
  std::mt19937 rng(1);
  Weight w(8, 5, 1.0f, rng);
  Tensor a = floats({}, Shape({0, 8}));
  Tensor b = floats(std::vector<float>(5), Shape({5}));
  Tensor y = int8_affine(a, w.W, b, "q", 1.0f, 1.0f);
  // No rows still leaves a known width: the result is [0, 5], not a tensor without a shape.
  EXPECT_EQ(y.shape.dims, (std::vector<uint64_t>{0, 5}));
}

TEST(Int8Products, ReluRequantiseRoundsHalvesAwayAndClamps) {
  // K = 1, input 1 with mA = 1 and mB = 1: the accumulator is the weight itself.
  std::vector<int8_t> bytes{-3, 2, 127, 1, 0, 0, 0, 0};
  const float one = 1.0f;
  // The four weights take the first four bytes and the multiplier 1.0 overwrites the four zeros
  // behind them.
  std::memcpy(bytes.data() + 4, &one, 4);
  Tensor W;
  bind_view(W, bytes.data(), ElementType::int8, Shape({1, 4}), "W");
  Tensor a = floats({1.0f}, Shape({1, 1}));
  Tensor b = floats({0.0f, 0.5f, 173.0f, 0.25f}, Shape({4}));
  // Halves go away from zero here, unlike in quantize, where 2.5 gives 2. The bias is added before
  // the negative values are cut to zero.
  Tensor h = int8_affine_relu_requantize(a, W, b, "ffn1", 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(h.type, ElementType::int8);
  EXPECT_EQ(h.name, "ffn1_out");
  // -3 -> 0; 2.5 -> 3 (half away from zero); 300 -> 127; 1.25 -> 1.
  EXPECT_EQ(std::vector<int>(h.as<int8_t>(), h.as<int8_t>() + 4), (std::vector<int>{0, 3, 127, 1}));

  // The int8 hidden layer feeds the next product directly.
  std::mt19937 rng(9);
  Weight w2(4, 3, 5.0f, rng);
  Tensor b2 = floats({1, 2, 3}, Shape({3}));
  Tensor y = int8_affine_from_int8(h, w2.W, b2, "ffn2", 1.0f, 5.0f);
  EXPECT_EQ(y.name, "ffn2_out");
  for (int j = 0; j < 3; ++j) {
    int32_t s = 0;
    for (int t = 0; t < 4; ++t) s += int32_t(h.as<int8_t>()[t]) * w2.bytes[j * 4 + t];
    // The hidden layer is already int8 with multiplier 1, so the scale is 1 / (1 * 5) and no input
    // is quantised again.
    EXPECT_EQ(y.as<float>()[j], float(s) * (1.0f / 5.0f) + float(j + 1));
  }
}

TEST(Int8Products, SplitGivesEachPartItsOwnMultiplierAndBias) {
  std::mt19937 rng(2);
  const uint64_t k = 20, m = 3;
  Weight parts[] = {Weight(k, 5, 10.0f, rng), Weight(k, 0, 20.0f, rng), Weight(k, 9, 30.0f, rng)};
  std::vector<int8_t> concat;
  // Each part's trailing multiplier is left out, so that the columns of all parts follow one
  // another without a gap: 5 + 0 + 9 = 14. The multipliers are passed separately instead.
  for (auto& p : parts) concat.insert(concat.end(), p.bytes.begin(), p.bytes.end() - 4);
  Tensor W;
  bind_view(W, concat.data(), ElementType::int8, Shape({k, 14}), "concat_W");
  std::vector<float> bias(14);
  for (int j = 0; j < 14; ++j) bias[j] = float(j);
  Tensor b = floats(bias, Shape({14}));
  Tensor a = random_input(m, k, rng);
  const float mbs[] = {10.0f, 20.0f, 30.0f};
  const uint64_t widths[] = {5, 0, 9};
  auto outs = int8_affine_split(a, W, b, mbs, widths, "qkv", 50.0f);
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].name, "qkv_out");
  EXPECT_EQ(outs[1].shape.dims, (std::vector<uint64_t>{m, 0}));
  EXPECT_EQ(values(outs[0]), expected_affine(a, parts[0].W, bias.data(), 50.0f, 10.0f));
  // The third part's bias starts at element 5, because the empty part in between takes up no
  // elements.
  EXPECT_EQ(values(outs[2]), expected_affine(a, parts[2].W, bias.data() + 5, 50.0f, 30.0f));
}

// The linear's tensors are views into this object's own members, so a Layer has to stay where it
// was built. Writing to its multiplier later changes what the linear sees.
struct Layer {
  Weight w;
  std::vector<float> bias;
  float multiplier;
  Linear linear;
  Layer(uint64_t k, uint64_t n, float mB, float mA, std::mt19937& rng) : w(k, n, mB, rng), bias(n), multiplier(mA) {
    for (uint64_t j = 0; j < n; ++j) bias[j] = 0.5f * float(j);
    bind_view(linear.W, w.bytes.data(), ElementType::int8, Shape({k, n}), "W");
    bind_view(linear.b, bias.data(), ElementType::float32, Shape({n}), "b");
    // An mA of zero leaves QuantMultA unbound, which makes the forward pass take the multiplier
    // from its input.
    if (mA > 0) bind_view(linear.QuantMultA, &multiplier, ElementType::float32, Shape(), "QuantMultA");
  }
};

TEST(Linear, PreparedAndUnpreparedForwardAgree) {
  std::mt19937 rng(4);
  Layer with(24, 40, 12.0f, 9.0f, rng);
  Tensor x = random_input(5, 24, rng);
  // The unprepared result has to be taken first, because prepare_linear changes the layer in
  // place.
  Tensor unprepared = linear_forward(x, with.linear, "o");
  prepare_linear(with.linear);
  EXPECT_TRUE(with.linear.prepared);
  EXPECT_EQ(with.linear.prepared_bias.name, "prepared_bias");
  Tensor prepared = linear_forward(x, with.linear, "o");
  EXPECT_EQ(values(prepared), values(unprepared));
  EXPECT_EQ(values(prepared), expected_affine(x, with.w.W, with.bias.data(), 9.0f, 12.0f));

  // Without QuantMultA the input's own multiplier is used.
  Layer without(24, 40, 12.0f, 0.0f, rng);
  prepare_linear(without.linear);
  Tensor y = linear_forward(x, without.linear, "o");
  EXPECT_EQ(values(y), expected_affine(x, without.w.W, without.bias.data(), run_time_multiplier(x), 12.0f));
}

TEST(FusedLinear, FusesOnlyPartsWithOneEqualMultiplier) {
  std::mt19937 rng(6);
  Layer q(16, 8, 3.0f, 5.0f, rng), k(16, 8, 4.0f, 5.0f, rng), v(16, 12, 6.0f, 5.0f, rng);
  // Preparing comes before fusing because the parts point at prepared_bias, which is filled only
  // by this step.
  for (Layer* l : {&q, &k, &v}) prepare_linear(l->linear);
  auto part = [](Layer& l) { return FusedPart{&l.linear.W, &l.linear.QuantMultA, &l.linear.prepared_bias}; };

  FusedLinear fused;
  std::vector<FusedPart> parts{part(q), part(k), part(v)};
  fuse_linears(fused, parts);
  ASSERT_TRUE(fused.fused);
  EXPECT_EQ(fused.widths, (std::vector<uint64_t>{8, 8, 12}));
  EXPECT_EQ(fused.b_multipliers, (std::vector<float>{3.0f, 4.0f, 6.0f}));
  EXPECT_EQ(fused.concat_W.shape.dims, (std::vector<uint64_t>{16, 28}));
  EXPECT_EQ(fused.concat_W.name, "concat_W");

  Tensor x = random_input(4, 16, rng);
  // The two numbers are the first part and the count of parts to run, so one fused weight serves
  // any consecutive range of its parts.
  auto all = fused_forward(fused, x, 0, 3, "qkv");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(values(all[0]), values(linear_forward(x, q.linear, "q")));
  EXPECT_EQ(values(all[2]), values(linear_forward(x, v.linear, "v")));
  // Parts 1 and 2 read the weight from byte K * w0 and the bias from element w0 on.
  auto kv = fused_forward(fused, x, 1, 2, "kv");
  ASSERT_EQ(kv.size(), 2u);
  EXPECT_EQ(values(kv[0]), values(linear_forward(x, k.linear, "k")));
  EXPECT_EQ(values(kv[1]), values(linear_forward(x, v.linear, "v")));

  // A part without bias contributes zeros.
  std::vector<FusedPart> no_bias{part(q), FusedPart{&k.linear.W, &k.linear.QuantMultA, nullptr}};
  fuse_linears(fused, no_bias);
  ASSERT_TRUE(fused.fused);
  auto nb = fused_forward(fused, x, 1, 1, "rnn");
  EXPECT_EQ(values(nb[0]), expected_affine(x, k.w.W, nullptr, 5.0f, 4.0f));

  // One unit in the last place apart, a NaN, or a missing multiplier: not fused.
  v.multiplier = std::nextafter(5.0f, 6.0f);
  // The parts hold pointers, so the same list now sees the changed multiplier. The failed attempt
  // must also clear the widths left by the previous successful one.
  fuse_linears(fused, parts);
  EXPECT_FALSE(fused.fused);
  EXPECT_TRUE(fused.widths.empty());
  v.multiplier = 5.0f;
  // A NaN is unequal even to itself, so three identical NaN multipliers must not count as equal.
  q.multiplier = k.multiplier = v.multiplier = NAN;
  fuse_linears(fused, parts);
  EXPECT_FALSE(fused.fused);
  q.multiplier = k.multiplier = v.multiplier = 5.0f;
  Tensor none;
  std::vector<FusedPart> missing{part(q), FusedPart{&k.linear.W, &none, &k.linear.prepared_bias}};
  fuse_linears(fused, missing);
  EXPECT_FALSE(fused.fused);
  fuse_linears(fused, parts);
  EXPECT_TRUE(fused.fused);
}

TEST(Int8Products, SelectColumnsCopiesTheChosenColumns) {
  std::mt19937 rng(8);
  Weight w(6, 10, 2.0f, rng);
  // A repeated column and a descending order show that the result follows the list and is neither
  // sorted nor made unique.
  const uint32_t ids[] = {5, 5, 0};
  Tensor s = select_columns(w.W, ids, "selected_W");
  // Selecting from the packed weight gives the packed selection.
  for (uint64_t k : {6u, 7u, 64u}) {
    Weight wide(k, 37, 2.0f, rng);
    const uint32_t picks[] = {36, 0, 17, 17, 5, 16, 31, 32, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11};
    PackedInt8 direct = select_packed_columns(pack_weight(wide.W), picks);
    PackedInt8 expected = pack_weight(select_columns(wide.W, picks, "selected_W"));
    ASSERT_EQ(direct.N, std::size(picks));
    ASSERT_EQ(direct.K, k);
    // The comparison spans the whole packed storage and not just the chosen values, so both routes
    // must fill any padding alike.
    EXPECT_EQ(std::memcmp(direct.data(), expected.data(), expected.storage.bytes()), 0) << "K " << k;
    const uint32_t outside[] = {37};
    EXPECT_THROW(select_packed_columns(pack_weight(wide.W), outside), std::runtime_error);
  }
  EXPECT_EQ(s.shape.dims, (std::vector<uint64_t>{6, 3}));
  // Column 5 of a weight with K = 6 starts at byte 5 * 6 = 30 and is six bytes long.
  EXPECT_EQ(std::memcmp(s.as<int8_t>(), w.bytes.data() + 30, 6), 0);
  EXPECT_EQ(std::memcmp(s.as<int8_t>() + 6, w.bytes.data() + 30, 6), 0);
  EXPECT_EQ(std::memcmp(s.as<int8_t>() + 12, w.bytes.data(), 6), 0);
  const uint32_t outside[] = {3, 10};
  EXPECT_THROW(select_columns(w.W, outside, "selected_W"), std::runtime_error);
}

TEST(FloatProducts, EveryTransposeAndAlpha) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  // Three different sizes make any mix-up of M, N and K visible, which equal sizes would hide.
  const uint64_t M = 5, N = 7, K = 9;
  std::vector<float> a(M * K), b(K * N);
  for (float& x : a) x = d(rng);
  for (float& x : b) x = d(rng);
  for (bool ta : {false, true})
    for (bool tb : {false, true})
      for (float alpha : {1.0f, 0.125f}) {
        std::vector<float> c(M * N);
        matmul_float(ta, tb, M, N, K, a.data(), alpha, b.data(), c.data());
        for (uint64_t i = 0; i < M; ++i)
          for (uint64_t j = 0; j < N; ++j) {
            double s = 0;
            for (uint64_t t = 0; t < K; ++t)
              s += double(ta ? a[t * M + i] : a[i * K + t]) * double(tb ? b[j * K + t] : b[t * N + j]);
            // The reference sums in double while the product works in float, hence a tolerance
            // here instead of equality.
            EXPECT_NEAR(c[i * N + j], alpha * s, 1e-5) << ta << tb << alpha;
          }
      }
  // Batches: consecutive matrices M*K, K*N and M*N apart.
  std::vector<float> a2(2 * M * K), b2(2 * K * N), c2(2 * M * N), c_one(M * N);
  for (float& x : a2) x = d(rng);
  for (float& x : b2) x = d(rng);
  batch_matmul_float(a2.data(), b2.data(), 2, M, N, K, 1.0f, false, false, c2.data());
  matmul_float(false, false, M, N, K, a2.data() + M * K, 1.0f, b2.data() + K * N, c_one.data());
  // Only the second matrix is compared, because it is the one that goes wrong if the steps between
  // matrices (45, 63 and 35 elements) are not kept.
  EXPECT_EQ(std::vector<float>(c2.begin() + M * N, c2.end()), c_one);
}

}  // namespace
}  // namespace mervane
