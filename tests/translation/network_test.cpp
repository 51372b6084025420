// The network's pieces on a tiny model written by the test: attention and its masks, the layers' paths,
// binding and its refusals, greedy search's limits, groups and row dropping, and the decoding dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/arithmetic.h"
#include "engine/greedy.h"
#include "engine/transformer.h"
#include "tiny_network.h"

namespace mervane {
namespace {

using testing::TinyNetwork;

// The copy takes its length from values and is not checked against shape, so both must have the
// same number of elements. An empty vector skips the memcpy, since its data pointer may be null.
Tensor floats(const std::vector<float>& values, Shape shape, const char* name = "x") {
  Tensor t = make_tensor(ElementType::float32, std::move(shape), name);
  if (!values.empty()) std::memcpy(t.data, values.data(), values.size() * 4);
  return t;
}

std::vector<float> values(const Tensor& t) { return std::vector<float>(t.as<float>(), t.as<float>() + t.elements()); }

// The generator is taken by reference and moves on with each draw, so tensors made one after
// another differ, while the fixed seeds in the tests make every run repeat the same numbers.
Tensor random_floats(Shape shape, std::mt19937& rng, const char* name = "x") {
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  Tensor t = make_tensor(ElementType::float32, std::move(shape), name);
  for (uint64_t i = 0; i < t.elements(); ++i) t.as<float>()[i] = d(rng);
  return t;
}

// A loaded tiny model; the file's bytes live as long as the network.
struct Loaded {
  // Declared before net, so it is built first and destroyed last. Items that are used in place
  // point into this buffer.
  std::vector<uint8_t> bytes;
  std::unique_ptr<Transformer> net;
  Loaded(const TinyNetwork& tiny, ModelConfig config) : bytes(tiny.file()) {
    net = std::make_unique<Transformer>(bytes.data(), bytes.size(), config);
  }
};

ModelConfig tiny_config(uint64_t encoder = 1, uint64_t decoder = 1) {
  ModelConfig c;
  c.encoder_layers = encoder;
  c.decoder_layers = decoder;
  // The tiny model is 8 wide, so two heads give 4 values per head.
  c.heads = 2;
  return c;
}

// ---- Attention

TEST(Attention, TheMaskOnlyMarksTrailingKeysAsPadding) {
  // The real keys are the ones up to and including the last zero in the mask. For {0, -1e8, 0,
  // -1e8} the last zero is at index 2, so three keys count, the masked one between them included.
  struct Case {
    const char* what;
    std::vector<float> mask;
    uint64_t real;  // leading keys that take part in the softmax
  };
  const Case cases[] = {
      {"two padding keys", {0, 0, -1e8f, -1e8f}, 2},
      {"padding between real keys counts", {0, -1e8f, 0, -1e8f}, 3},
      {"no real key", {-1e8f, -1e8f, -1e8f, -1e8f}, 0},
      {"negative zeros are real", {-0.0f, -0.0f, -0.0f, -0.0f}, 4},
      {"only the last zero matters", {5, 7, 0, 3}, 3},
      {"a NaN is padding", {0, 0, 0, NAN}, 3},
  };
  std::mt19937 rng(3);
  const uint64_t H = 2, Tq = 3, Tk = 4;
  for (uint64_t dh : {4u, 64u}) {
    Tensor Q = random_floats(Shape({1, H, Tq, dh}), rng, "q_out");
    Tensor K = random_floats(Shape({1, H, Tk, dh}), rng);
    Tensor V = random_floats(Shape({1, H, Tk, dh}), rng);
    // The usual attention scale: 0.5 for a head width of 4 and 0.125 for 64.
    const float alpha = float(1.0 / std::sqrt(double(dh)));
    for (const Case& c : cases) {
      Tensor mask = floats(c.mask, Shape({1, Tk}), "mask");
      AttentionResult r = scaled_dot_product_attention(Q, K, V, mask);
      ASSERT_EQ(r.weights.shape.dims, (std::vector<uint64_t>{1, H, Tq, Tk})) << c.what;
      EXPECT_EQ(r.weights.name, "sdpa_attn");
      EXPECT_EQ(r.output.name, "sdpa_out");
      // Rows run through the queries of one head after the other. With Tq = 3, row 4 belongs to
      // head 1, query 1. The batch has one sentence, so row * dh is already the offset into Q.
      for (uint64_t row = 0; row < H * Tq; ++row) {
        const uint64_t h = row / Tq;
        std::vector<double> scores(c.real);
        double top = -1e30, sum = 0;
        for (uint64_t j = 0; j < c.real; ++j) {
          float dot = 0;
          // Keys are stored per head, so the head must be recovered from the row to find its
          // block: key j of head h starts at (h * Tk + j) * dh.
          for (uint64_t e = 0; e < dh; ++e) dot += Q.as<float>()[row * dh + e] * K.as<float>()[(h * Tk + j) * dh + e];
          scores[j] = double(dot * alpha);
          // Subtracting the largest score before exp keeps the largest term at 1. The terms cannot
          // overflow, and with at least one real key the sum is at least 1.
          top = std::max(top, scores[j]);
        }
        // Each score is replaced by its unnormalised weight while the sum builds up, so from here
        // on scores[j] / sum is the expected softmax weight.
        for (double& s : scores) sum += (s = std::exp(s - top));
        const float* w = r.weights.as<float>() + row * Tk;
        for (uint64_t j = 0; j < Tk; ++j) {
          if (j < c.real) {
            EXPECT_NEAR(w[j], scores[j] / sum, 1e-5) << c.what << " dh " << dh << " row " << row << " key " << j;
          } else {
            // Padding must get a weight of exactly zero, not merely a tiny one. With no real key,
            // every weight takes this branch and the zero sum is never used as a divisor.
            EXPECT_EQ(w[j], 0.0f) << c.what << " key " << j;
          }
        }
        // The output row is the weighted sum of the value rows of the same head. With no real key
        // the inner loop does not run and zeros are expected.
        for (uint64_t e = 0; e < dh; ++e) {
          double expected = 0;
          for (uint64_t j = 0; j < c.real; ++j) expected += scores[j] / sum * V.as<float>()[(h * Tk + j) * dh + e];
          EXPECT_NEAR(r.output.as<float>()[row * dh + e], expected, 1e-4) << c.what;
        }
      }
    }
  }
}

// Four heads on a width of 8 leave 2 values each, so [2, 3, 8] becomes [2, 4, 3, 2] with the time
// axis behind the head axis. The single element compared checks batch 1, head 2, time 1, element
// 1: offset 39 in the split tensor and 37 in the original.
TEST(Attention, HeadsSplitAndJoinAsInverses) {
  std::mt19937 rng(1);
  Tensor x = random_floats(Shape({2, 3, 8}), rng, "q_out");
  Tensor s = split_heads(x, 4);
  EXPECT_EQ(s.shape.dims, (std::vector<uint64_t>{2, 4, 3, 2}));
  EXPECT_EQ(s.name, "q_out");
  // (b, h, t, e) = x[b][t][h * dh + e]
  EXPECT_EQ(s.as<float>()[((1 * 4 + 2) * 3 + 1) * 2 + 1], x.as<float>()[(1 * 3 + 1) * 8 + 2 * 2 + 1]);
  Tensor j = join_heads(s);
  EXPECT_EQ(j.name, "concat");
  EXPECT_EQ(values(j), values(x));
  // A width of 8 does not divide by 3, which must be refused rather than rounded.
  EXPECT_THROW(split_heads(x, 3), std::runtime_error);
}

// With equal input multipliers, query, key and value share one fused product and the key-value
// pair is not fused separately. If the query's multiplier differs, the record falls back to fusing
// just keys and values.
TEST(Attention, FusionFollowsTheMultipliersAndKeysValuesTheInputs) {
  {
    Loaded m(TinyNetwork(), tiny_config());
    const Attention& a = m.net->encoder[0].attention;
    EXPECT_TRUE(a.qkv.fused);
    EXPECT_FALSE(a.kv.fused);
    std::mt19937 rng(2);
    Tensor x = random_floats(Shape({1, 3, 8}), rng);
    Tensor y = random_floats(Shape({1, 3, 8}), rng);
    // One input: the k and v parts of the fused product; two inputs: the separate projections.
    EXPECT_EQ(keys_values(a, x, x).first.name, "kv_out");
    auto separate = keys_values(a, x, y);
    EXPECT_EQ(separate.first.name, "k_out");
    EXPECT_EQ(separate.second.name, "v_out");
    // The values depend on the last argument alone, so the fused route (x, x) and the separate
    // route (y, x) must give identical numbers.
    EXPECT_EQ(values(keys_values(a, x, x).second), values(keys_values(a, y, x).second));
  }
  TinyNetwork unequal;
  // Changes the query's multiplier in the first encoder layer and nothing else: keys and values
  // still agree there, and the decoder's layer keeps its full fusion.
  unequal.find("encoder_l1_self_Wq_QuantMultA")->data = TinyNetwork::floats({31.0f});
  Loaded m(unequal, tiny_config());
  EXPECT_FALSE(m.net->encoder[0].attention.qkv.fused);
  EXPECT_TRUE(m.net->encoder[0].attention.kv.fused);
  EXPECT_TRUE(m.net->decoder.layers[0].attention.qkv.fused);
}

// ---- Layers

TEST(Layers, TheSelectedOutputLayerScoresItsIdsLikeTheFullOne) {
  // The second round removes the output multiplier, which shows as a_multiplier 0. Both products
  // must agree in that case too.
  for (bool multiplier : {true, false}) {
    TinyNetwork tiny;
    if (!multiplier) tiny.remove("none_QuantMultA");
    Loaded m(tiny, tiny_config());
    std::mt19937 rng(5);
    Tensor hidden = random_floats(Shape({3, 1, 8}), rng);
    // The ids are deliberately out of order. Column 0 of the selected product is id 7 and column 1
    // is id 3, so the columns follow the list and are not sorted.
    const uint32_t ids[] = {7, 3};
    OutputSelection s = select_output_layer(m.net->decoder.output, ids);
    EXPECT_EQ(s.a_multiplier, multiplier ? 25.0f : 0.0f);
    Tensor full = linear_forward(hidden, m.net->decoder.output, "logits");
    Tensor part = output_product(hidden, s, "logits");
    EXPECT_EQ(part.name, "logits_out");
    ASSERT_EQ(part.shape.dims, (std::vector<uint64_t>{3, 1, 2}));
    for (uint64_t r = 0; r < 3; ++r) {
      // The full product has 12 scores per row and the selected one has 2, hence the different
      // strides. The comparison is exact: selecting columns must not change a score.
      EXPECT_EQ(part.as<float>()[r * 2], full.as<float>()[r * 12 + 7]);
      EXPECT_EQ(part.as<float>()[r * 2 + 1], full.as<float>()[r * 12 + 3]);
    }
    // The vocabulary has ids 0 to 11, so 12 is the first one outside it.
    const uint32_t outside[] = {12};
    EXPECT_THROW(select_output_layer(m.net->decoder.output, outside), std::runtime_error);
  }
}

// Works out the gate and the candidate with the plain products and compares the state left by
// ssru_forward with (1 - s) * t, where s is the sigmoid of the gate. The start state is zero, so
// no earlier state contributes.
TEST(Layers, RecurrentUnitStartsFromZeroAndKeepsItsState) {
  Loaded m(TinyNetwork(), tiny_config());
  const Ssru& ssru = m.net->decoder.layers[0].ssru;
  EXPECT_TRUE(ssru.rnn.fused);
  std::mt19937 rng(7);
  Tensor x = random_floats(Shape({2, 1, 8}), rng);
  // Two rows of width 8 give the 16 zeros compared below. ssru_forward writes the new state back
  // into this tensor, so every run needs a fresh one.
  Tensor state = ssru_start_state(ssru, 2);
  EXPECT_EQ(state.name, "start");
  EXPECT_EQ(values(state), std::vector<float>(16, 0.0f));
  Tensor g = linear_forward(x, ssru.gate, "rnn_f");
  // The input multiplier is passed by hand here, so the fused unit is checked against the value it
  // should have taken from the model.
  Tensor t = int8_product(x, ssru.W, "rnn_o", 20.0f, ssru.W_multiplier, &ssru.W_packed);
  Tensor out = ssru_forward(ssru, x, state);
  EXPECT_EQ(out.shape.dims, (std::vector<uint64_t>{2, 1, 8}));
  for (uint64_t i = 0; i < 16; ++i) {
    const float s = 1.0f / (1.0f + std::exp(-g.as<float>()[i]));
    EXPECT_NEAR(state.as<float>()[i], (1.0f - s) * t.as<float>()[i], 1e-6f) << i;
  }
  // Without multipliers the two products run apart, each with the input's own multiplier.
  TinyNetwork tiny;
  tiny.remove("decoder_l1_rnn_W_QuantMultA");
  Loaded apart(tiny, tiny_config());
  const Ssru& unfused = apart.net->decoder.layers[0].ssru;
  EXPECT_FALSE(unfused.rnn.fused);
  Tensor s2 = ssru_start_state(unfused, 2);
  ssru_forward(unfused, x, s2);
  // With the stored multiplier gone, the expected product takes its multiplier from x itself, as
  // the unfused unit does.
  Tensor t2 = int8_product(x, unfused.W, "rnn_o", run_time_multiplier(x), unfused.W_multiplier, &unfused.W_packed);
  Tensor g2 = linear_forward(x, unfused.gate, "rnn_f");
  for (uint64_t i = 0; i < 16; ++i) {
    const float s = 1.0f / (1.0f + std::exp(-g2.as<float>()[i]));
    EXPECT_NEAR(s2.as<float>()[i], (1.0f - s) * t2.as<float>()[i], 1e-6f) << i;
  }
}

// Removes the multiplier of the first product and keeps that of the second. With one of the two
// absent, the result must equal the path through float values.
TEST(Layers, FeedForwardIsInt8BetweenItsProductsOnlyWhenBothHaveMultipliers) {
  TinyNetwork tiny;
  tiny.remove("encoder_l1_ffn_W1_QuantMultA");
  Loaded m(tiny, tiny_config());
  const EncoderLayer& layer = m.net->encoder[0];
  std::mt19937 rng(9);
  Tensor x = random_floats(Shape({1, 4, 8}), rng);
  Tensor y = ffn_forward(layer.ffn[0], layer.ffn[1], x);
  // The expected path goes back to float after the first product, applies relu there and feeds the
  // second product. Equality is exact, so the layer must take the same steps.
  Tensor expected = linear_forward(relu(linear_forward(x, layer.ffn[0].linear, "ffn1")), layer.ffn[1].linear, "ffn2");
  EXPECT_EQ(y.name, "ffn2_out");
  EXPECT_EQ(values(y), values(expected));
}

// ---- Binding

std::string load_warnings(const TinyNetwork& tiny, ModelConfig config) {
  ::testing::internal::CaptureStderr();
  // googletest allows one stderr capture at a time. If loading throws, the capture has to be
  // closed before the exception goes on, or the next capture would abort the test program.
  try {
    Loaded m(tiny, config);
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(Binding, SharedAndSeparateEmbeddings) {
  TinyNetwork shared;
  // An extra multiplier item for the embedding has to be accepted quietly, which the empty warning
  // text shows. The model is then loaded again, since load_warnings does not keep its network.
  shared.items.push_back({"Wemb_QuantMultA", 0x4101, {1}, testing::quantised({10}, 2.0f)});
  EXPECT_EQ(load_warnings(shared, tiny_config()), "");
  Loaded s(shared, tiny_config());
  EXPECT_TRUE(s.net->shared_embeddings());
  // Equal data pointers show that one table serves both sides, rather than two copies with the
  // same content.
  EXPECT_EQ(s.net->target_embedding.data, s.net->source_embedding.data);
  EXPECT_EQ(s.net->decoder.output.W.name, "Wemb_intgemm8");
  // The decoder holds a pointer into the Transformer itself. Loaded keeps that object on the heap,
  // so its address does not change.
  EXPECT_EQ(s.net->decoder.embedding, &s.net->target_embedding);

  // The second and third arguments are the numbers of encoder and decoder layers. The last one,
  // false, gives each side its own embedding table.
  Loaded apart(TinyNetwork(1, 1, 1, false), tiny_config());
  EXPECT_FALSE(apart.net->shared_embeddings());
  EXPECT_NE(apart.net->target_embedding.data, apart.net->source_embedding.data);
  EXPECT_EQ(apart.net->source_embedding.name, "encoder_Wemb");
  // With separate tables the output layer is tied to the decoder's table, not to the encoder's.
  EXPECT_EQ(apart.net->decoder.output.W.name, "decoder_Wemb_intgemm8");

  // Float embeddings on the source side, used as stored.
  TinyNetwork floating(1, 1, 1, false);
  std::vector<float> table(12 * 8);
  // Each cell gets its own value, from 0 to 0.95, so a shifted or transposed table would not
  // compare equal.
  for (size_t i = 0; i < table.size(); ++i) table[i] = 0.01f * float(i);
  *floating.find("encoder_Wemb") = {"encoder_Wemb", 0x0404, {12, 8}, TinyNetwork::floats(table)};
  Loaded f(floating, tiny_config());
  EXPECT_EQ(values(f.net->source_embedding), table);
}

TEST(Binding, UnexpectedAndMissingNamesWarnButLoad) {
  TinyNetwork tiny;
  tiny.items.push_back({"mystery", 0x0404, {1}, TinyNetwork::floats({1.0f})});
  // The whole captured text is compared, so this also shows that no other item of the tiny model
  // gives a warning.
  EXPECT_EQ(load_warnings(tiny, tiny_config()), "[warn] Failed to ingest expected load of mystery\n");

  // Three feed-forward entries configured, two in the file: the third's names are reported.
  ModelConfig three = tiny_config();
  three.ffn_depth = 3;
  const std::string warnings = load_warnings(TinyNetwork(), three);
  for (const char* name : {"encoder_l1_ffn_W3", "encoder_l1_ffn_b3", "encoder_l1_ffn_W3_QuantMultA",
                           "decoder_l1_ffn_W3", "decoder_l1_ffn_b3", "decoder_l1_ffn_W3_QuantMultA"}) {
    EXPECT_NE(warnings.find(std::string("[warn] Failed to complete expected load of ") + name + "\n"),
              std::string::npos)
        << name;
  }
  // The embedding is present, so none of its names may appear among the reported ones.
  EXPECT_EQ(warnings.find("Wemb"), std::string::npos);
}

TEST(Binding, LayerCountsComeFromTheHighestNumbers) {
  // The items carry names and nothing else, so the counts cannot depend on shapes or data.
  auto counts = [](std::vector<std::string> names) {
    std::vector<ModelItem> items(names.size());
    for (size_t i = 0; i < names.size(); ++i) items[i].name = names[i];
    return infer_layer_counts(items);
  };
  using Counts = std::pair<uint64_t, uint64_t>;
  // The highest number counts, not how many layers are present: encoder layers 6 and 1 give 6.
  EXPECT_EQ(counts({"encoder_l6_ffn_W1", "encoder_l1_self_Wq", "decoder_l2_rnn_W", "Wemb"}), Counts(6, 2));
  // Names without a digit directly after the layer prefix are passed over, so "decoder_l_7" does
  // not count as layer 7.
  EXPECT_EQ(counts({"encoder_lx_ffn_W1", "encoder_l", "decoder_l_7", "Wemb"}), Counts(0, 0));
  // Numbers are compared by value, whatever their order in the file: 12 followed by 3 gives 12.
  EXPECT_EQ(counts({"encoder_l12_ffn_W1", "encoder_l3_x"}), Counts(12, 0));
  // 256 is the largest layer number accepted, and 257 below is already refused.
  EXPECT_EQ(counts({"decoder_l256_x"}), Counts(0, 256));
  EXPECT_THROW(counts({"encoder_l257_x"}), std::runtime_error);
  // This number does not fit in 64 bits. It must be refused, not wrapped into a small count that
  // looks valid.
  EXPECT_THROW(counts({"decoder_l99999999999999999999999_x"}), std::runtime_error);

  TinyNetwork deep(1, 3, 2);
  const std::vector<uint8_t> file = deep.file();
  EXPECT_EQ(infer_layer_counts(read_model_items(file.data(), file.size())), Counts(3, 2));
}

TEST(Binding, ParametersTheLayersUseMustBePresentAndOfTheirShape) {
  struct Case {
    const char* what;
    // Applied to a fresh model and configuration before loading. Some cases spoil the file, others
    // ask for a configuration that the intact file cannot satisfy.
    std::function<void(TinyNetwork&, ModelConfig&)> damage;
    // A part of the error text that must appear. It names the item or the setting at fault, so a
    // load that fails for another reason does not pass.
    const char* message;
  };
  const Case cases[] = {
      {"missing weight", [](TinyNetwork& t, ModelConfig&) { t.remove("encoder_l1_self_Wq"); },
       "needs the item \"encoder_l1_self_Wq\", which is missing"},
      {"missing bias", [](TinyNetwork& t, ModelConfig&) { t.remove("decoder_l1_rnn_bf"); },
       "\"decoder_l1_rnn_bf\", which is missing"},
      {"missing normalisation", [](TinyNetwork& t, ModelConfig&) { t.remove("decoder_l1_ffn_ffn_ln_scale"); },
       "\"decoder_l1_ffn_ffn_ln_scale\""},
      {"missing output bias", [](TinyNetwork& t, ModelConfig&) { t.remove("decoder_ff_logit_out_b"); },
       "\"decoder_ff_logit_out_b\""},
      {"no embedding", [](TinyNetwork& t, ModelConfig&) { t.remove("Wemb"); }, "\"Wemb\", which is missing"},
      {"float embedding leaves no output weight",
       [](TinyNetwork& t, ModelConfig&) {
         *t.find("Wemb") = {"Wemb", 0x0404, {12, 8}, std::vector<uint8_t>(12 * 8 * 4)};
       },
       "\"Wemb_intgemm8\", which is missing"},
      {"bias of the wrong length",
       [](TinyNetwork& t, ModelConfig&) { *t.find("encoder_l1_self_bk") = {"encoder_l1_self_bk", 0x0404, {4}, std::vector<uint8_t>(16)}; },
       "\"encoder_l1_self_bk\" has the shape [4], the network needs [8]"},
      {"weight of the wrong shape",
       [](TinyNetwork& t, ModelConfig&) {
         *t.find("encoder_l1_ffn_W2") = {"encoder_l1_ffn_W2", 0x4101, {8, 8}, testing::quantised(std::vector<int8_t>(64), 1)};
       },
       "\"encoder_l1_ffn_W2\" has the shape [8, 8], the network needs [16, 8]"},
      {"float weight",
       [](TinyNetwork& t, ModelConfig&) {
         *t.find("decoder_l1_context_Wo") = {"decoder_l1_context_Wo", 0x0404, {8, 8}, std::vector<uint8_t>(256)};
       },
       "\"decoder_l1_context_Wo\" is float32, the network needs int8"},
      {"int8 weight without its multiplier",
       [](TinyNetwork& t, ModelConfig&) {
         *t.find("decoder_l1_rnn_W") = {"decoder_l1_rnn_W", 0x0101, {8, 8}, std::vector<uint8_t>(64)};
       },
       "\"decoder_l1_rnn_W\" has no room for its multiplier"},
      {"multiplier of two values",
       [](TinyNetwork& t, ModelConfig&) { t.find("none_QuantMultA")->data = TinyNetwork::floats({1, 2}); t.find("none_QuantMultA")->dims = {2}; },
       "\"none_QuantMultA\" has the shape [2], the network needs one value"},
      {"an item of rank 0 in the output weight's place",
       [](TinyNetwork& t, ModelConfig&) {
         t.items.insert(t.items.begin(), {"Wemb_intgemm8", 0x0101, {}, std::vector<uint8_t>(8)});
       },
       "\"Wemb_intgemm8\" has the shape [], the network needs [8, 0]"},
      {"an unused third feed-forward weight of rank 0",
       [](TinyNetwork& t, ModelConfig& c) {
         // A depth of 3 makes the third weight an expected name. The test above shows that its
         // absence gives just a warning, but once present its shape is checked, even though the
         // layers do not use it.
         c.ffn_depth = 3;
         t.items.push_back({"encoder_l1_ffn_W3", 0x0101, {}, std::vector<uint8_t>(8)});
       },
       "\"encoder_l1_ffn_W3\" has the shape []"},
      {"a scalar bias", [](TinyNetwork& t, ModelConfig&) { *t.find("decoder_l1_ffn_b2") = {"decoder_l1_ffn_b2", 0x0404, {}, TinyNetwork::floats({1})}; },
       "\"decoder_l1_ffn_b2\" has the shape [], the network needs [8]"},
      {"width not a multiple of the heads", [](TinyNetwork&, ModelConfig& c) { c.heads = 3; },
       "a width of 8 cannot be split into 3 heads"},
      {"one feed-forward entry", [](TinyNetwork&, ModelConfig& c) { c.ffn_depth = 1; }, "need 2 to 16 entries"},
      {"no decoder layer", [](TinyNetwork&, ModelConfig& c) { c.decoder_layers = 0; }, "1 to 256 encoder and decoder"},
      {"too many layers", [](TinyNetwork&, ModelConfig& c) { c.encoder_layers = 257; }, "1 to 256 encoder and decoder"},
      {"too many heads", [](TinyNetwork&, ModelConfig& c) { c.heads = 2048; }, "1 to 1024 heads"},
      {"configured layer missing from the file", [](TinyNetwork&, ModelConfig& c) { c.encoder_layers = 2; },
       "\"encoder_l2_self_Wq\", which is missing"},
  };
  for (const Case& c : cases) {
    TinyNetwork tiny;
    ModelConfig config = tiny_config();
    c.damage(tiny, config);
    // Damaged models can print warnings before they fail, so stderr is captured to keep the test's
    // output readable. Both the normal path and the handler close the capture.
    try {
      ::testing::internal::CaptureStderr();
      Loaded m(tiny, config);
      ::testing::internal::GetCapturedStderr();
      // Reached if loading succeeds, which none of these cases may do.
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::runtime_error& e) {
      ::testing::internal::GetCapturedStderr();
      const std::string text = e.what();
      // rfind with position 0 can match at the start alone, so this checks that the message begins
      // with the prefix.
      EXPECT_EQ(text.rfind("[mervane] ", 0), 0u) << c.what << ": " << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    }
  }
}

TEST(Binding, EachWeightIsHeldOnceAfterPreparation) {
  TinyNetwork tiny;
  tiny.find("encoder_l1_ffn_W2")->type_code = 0x0101;  // used in place, in the file's bytes
  Loaded m(tiny, tiny_config());
  const Transformer& net = *m.net;
  // Weights are read through their packed forms only: the converted copies are gone, views cleared.
  EXPECT_EQ(net.encoder[0].attention.q.W.data, nullptr);
  EXPECT_FALSE(net.encoder[0].attention.q.packed.empty());
  EXPECT_EQ(net.decoder.output.W.data, nullptr);
  // The cleared view keeps its shape, width 8 by 12 ids, so the dimensions can still be read after
  // the data pointer is gone.
  EXPECT_EQ(net.decoder.output.W.shape.dims, (std::vector<uint64_t>{8, 12}));
  EXPECT_EQ(net.decoder.layers[0].ssru.W.data, nullptr);
  for (const ModelItem& item : net.items) {
    // Picks the weights by name. "Wemb" has no underscore before its W, so the embedding table
    // stays out of this check, and the weight used in place in the file is excluded by name.
    if (item.name.find("_W") != std::string::npos && item.name.find("QuantMultA") == std::string::npos &&
        item.name != "encoder_l1_ffn_W2") {
      EXPECT_TRUE(item.storage.empty()) << item.name;
    }
  }
  // Fused records borrow the parts' packed weights.
  EXPECT_EQ(net.encoder[0].attention.qkv.packed[1].data(), net.encoder[0].attention.k.packed.data());
  // Entry 1 is the candidate weight W here, while in the attention record above it is the key's
  // weight. Equal pointers mean the record owns no copy, so the parts must live as long as it
  // does.
  EXPECT_EQ(net.decoder.layers[0].ssru.rnn.packed[1].data(), net.decoder.layers[0].ssru.W_packed.data());
}

TEST(Binding, InPlaceInt8WeightsTranslateLikeConvertedOnes) {
  // The same bytes as a 0x0101 item used in place and as a 0x4101 item converted at load.
  TinyNetwork converted;
  TinyNetwork in_place;
  for (const char* name : {"encoder_l1_self_Wq", "encoder_l1_ffn_W2", "decoder_l1_rnn_W"})
    in_place.find(name)->type_code = 0x0101;
  Loaded a(converted, tiny_config());
  Loaded b(in_place, tiny_config());
  std::mt19937 rng(4);
  Tensor x = random_floats(Shape({1, 5, 8}), rng);
  // An all-zero mask marks all five positions as real.
  Tensor mask = floats(std::vector<float>(5, 0.0f), Shape({1, 5}));
  // Exact equality, because the way a weight is stored must not change the arithmetic.
  EXPECT_EQ(values(encode(a.net->encoder, x, mask)), values(encode(b.net->encoder, x, mask)));
}

// ---- Greedy search

struct Search {
  Loaded model;
  TargetVocabulary vocabulary;
  ScratchArena arena{1 << 16};
  explicit Search(const TinyNetwork& tiny) : model(tiny, tiny_config()) {
    // Id 1 is the end of sentence in all searches here, and the size matches the 12 entries of the
    // tiny model's embedding. Tests make the end certain or impossible through element 1 of the
    // output bias.
    vocabulary.eos_id = 1;
    vocabulary.size = 12;
  }
  // Pads the sentences to a common length, encodes them as one batch and decodes them greedily. An
  // empty lists argument means no shortlist for any sentence. If statistic is given, it is passed
  // on to greedy_decode, which fills in one number per sentence.
  Histories run(const std::vector<std::vector<int32_t>>& sentences, std::vector<TargetList> lists = {},
                std::vector<double>* statistic = nullptr) {
    uint64_t L = 0;
    for (const auto& s : sentences) L = std::max<uint64_t>(L, s.size());
    const uint64_t B = sentences.size();
    Tensor ids = make_tensor(ElementType::int32, Shape({B, L}), "batch");
    Tensor mask = make_tensor(ElementType::float32, Shape({B, L}), "mask");
    std::vector<uint64_t> lengths;
    for (uint64_t i = 0; i < B; ++i) {
      for (uint64_t t = 0; t < L; ++t) {
        // Short sentences are filled with id 0 and masked with -1e8. For {{4}, {5, 6}} the first
        // row has ids 4, 0 and mask 0, -1e8, so the filler is told apart by the mask and not by
        // its id.
        ids.as<int32_t>()[i * L + t] = t < sentences[i].size() ? sentences[i][t] : 0;
        mask.as<float>()[i * L + t] = t < sentences[i].size() ? 0.0f : -1e8f;
      }
      lengths.push_back(sentences[i].size());
    }
    // greedy_decode refuses a list count that differs from the batch, so a null entry is made for
    // each sentence.
    if (lists.empty()) lists.assign(B, nullptr);
    Tensor encoded = encode_batch(*model.net, ids, mask, arena);
    return greedy_decode(*model.net, vocabulary, encoded, mask, lists, lengths, 1.5f, arena, statistic);
  }
};

std::string stats_line(Search& search, const std::vector<std::vector<int32_t>>& sentences,
                       std::vector<TargetList> lists = {}) {
  // The variable is set to an empty string, which is enough to turn the line on. It is removed
  // again after the run so that later searches stay quiet.
  setenv("MERVANE_DECODE_STATS", "", 1);
  ::testing::internal::CaptureStderr();
  search.run(sentences, std::move(lists));
  unsetenv("MERVANE_DECODE_STATS");
  return ::testing::internal::GetCapturedStderr();
}

TEST(Greedy, SentencesStopAtTheirLimitWhenTheEndNeverComes) {
  TinyNetwork tiny;
  tiny.set_float("decoder_ff_logit_out_b", 1, -1e4f);  // the end-of-sentence id never wins
  Search search(tiny);
  Histories h = search.run({{4}, {5, 6}});
  EXPECT_EQ(h[0]->target.size(), 9u);  // (size_t)(1 * 1.5 + 8)
  EXPECT_EQ(h[1]->target.size(), 11u);  // (size_t)(2 * 1.5 + 8)
  for (const auto& hyp : h) {
    // A sentence cut off by its limit gets no end id appended. The target holds just the tokens
    // chosen, with one alignment row for each.
    EXPECT_EQ(std::count(hyp->target.begin(), hyp->target.end(), 1u), 0);
    EXPECT_EQ(hyp->alignment.size(), hyp->target.size());
  }
  // An alignment row is as long as its own sentence, not as the padded batch: 1 for the first
  // sentence although both rows were padded to 2.
  EXPECT_EQ(h[0]->alignment[0].size(), 1u);
  EXPECT_EQ(h[1]->alignment[0].size(), 2u);
  // The first sentence leaves after 9 steps, so the decoder runs 9 steps with two rows and 2 steps
  // with one: 9 * 2 + 2 = 20 rows, as many as there are tokens. The batch's limit is that of its
  // longest sentence, 11.
  EXPECT_EQ(stats_line(search, {{4}, {5, 6}}),
            "[decode-stats] batch=2 src_len=2 steps=11 rows=20 target_tokens=20 wasted_rows=0 limit=11 groups=1 "
            "shortlisted_groups=0\n");
}

TEST(Greedy, AnEndAtTheFirstStepEndsTheSearch) {
  TinyNetwork tiny;
  tiny.set_float("decoder_ff_logit_out_b", 1, 1e4f);
  Search search(tiny);
  Histories h = search.run({{4, 5}, {6}});
  for (const auto& hyp : h) {
    // The end id itself is kept in the target and has its own alignment row.
    EXPECT_EQ(hyp->target, std::vector<uint32_t>{1});
    EXPECT_EQ(hyp->alignment.size(), 1u);
  }
  EXPECT_EQ(stats_line(search, {{4, 5}, {6}}),
            "[decode-stats] batch=2 src_len=2 steps=1 rows=2 target_tokens=2 wasted_rows=0 limit=11 groups=1 "
            "shortlisted_groups=0\n");
  ::testing::internal::CaptureStderr();
  // With the variable unset again, a search must write nothing to stderr.
  search.run({{4}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Greedy, RowsLeavingTheBatchDoNotDisturbTheOthers) {
  // Sentences of different lengths finish at different steps; each must come out as it does alone, with
  // and without a shortlist, and however the batch's groups interleave.
  TinyNetwork tiny(11);
  // The end cannot win, so each sentence runs to its own limit. Lengths 3, 1, 5 and 2 give 12, 9,
  // 15 and 11 steps, and rows leave the batch at four different times.
  tiny.set_float("decoder_ff_logit_out_b", 1, -1e4f);
  Search search(tiny);
  const std::vector<std::vector<int32_t>> sentences = {{4, 7, 9}, {5}, {3, 8, 2, 10, 6}, {11, 4}};
  // Kept in ascending order, which the binary_search below relies on.
  auto first = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{0, 1, 2, 4, 5, 7, 9, 11});
  auto second = std::make_shared<std::vector<uint32_t>>(*first);  // equal, but another request's list
  // Sentences 0 and 3 share a list and form one group that is not contiguous in the batch. The
  // null entry and the second list form a group each.
  const std::vector<TargetList> lists = {first, nullptr, second, first};
  std::vector<double> statistic;
  Histories batch = search.run(sentences, lists, &statistic);
  ASSERT_EQ(statistic.size(), 4u);
  for (size_t i = 0; i < sentences.size(); ++i) {
    std::vector<double> alone_statistic;
    // Run without neighbours, the sentence has no padding and a single group. Tokens, alignment
    // and statistic must still be exactly equal, so nothing may leak from one row into another.
    Histories alone = search.run({sentences[i]}, {lists[i]}, &alone_statistic);
    EXPECT_EQ(batch[i]->target, alone[0]->target) << "sentence " << i;
    EXPECT_EQ(batch[i]->alignment, alone[0]->alignment) << "sentence " << i;
    EXPECT_EQ(statistic[i], alone_statistic[0]) << "sentence " << i;
    EXPECT_GE(statistic[i], 0.0);
    if (lists[i]) {
      // Checking against first also covers the sentence that uses second, because the two lists
      // have equal content.
      for (uint32_t id : batch[i]->target) EXPECT_TRUE(std::binary_search(first->begin(), first->end(), id)) << id;
    }
  }
  const std::string line = stats_line(search, sentences, lists);
  // Lists are grouped by identity, not by content. Otherwise first and second would merge, giving
  // two groups instead of three.
  EXPECT_NE(line.find(" groups=3 shortlisted_groups=2\n"), std::string::npos) << line;
}

TEST(Greedy, RefusesABatchItsArgumentsDoNotDescribe) {
  // Braces are needed: with parentheses this line would declare a function instead of a variable.
  Search search{TinyNetwork()};
  Tensor encoded = make_tensor(ElementType::float32, Shape({1, 2, 8}), "encoder_out");
  // Fills the encoder output so that the call gets defined values, whatever make_tensor leaves in
  // the memory.
  std::memset(encoded.data, 0, encoded.size);
  Tensor mask = floats({0, 0}, Shape({1, 2}), "mask");
  // The sentence claims 3 source tokens, but the encoder output and the mask have room for 2.
  EXPECT_THROW(greedy_decode(*search.model.net, search.vocabulary, encoded, mask, {nullptr}, {3}, 1.5f, search.arena,
                             nullptr),
               std::runtime_error);
  // One sentence in the batch but no entry in the list of shortlists. A null entry is required
  // even when no shortlist is wanted.
  EXPECT_THROW(greedy_decode(*search.model.net, search.vocabulary, encoded, mask, {}, {2}, 1.5f, search.arena,
                             nullptr),
               std::runtime_error);
  auto outside = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{1, 12});
  // The shortlist contains id 12, one past the last id of the vocabulary.
  EXPECT_THROW(greedy_decode(*search.model.net, search.vocabulary, encoded, mask, {outside}, {2}, 1.5f, search.arena,
                             nullptr),
               std::runtime_error);
}

TEST(Greedy, PositionsPastThePreparedTableAreComputed) {
  // A decoder step at a position beyond the table gives what the table's row would have given.
  Loaded m(TinyNetwork(), tiny_config());
  Decoder& decoder = m.net->decoder;
  std::mt19937 rng(13);
  Tensor encoded = random_floats(Shape({1, 3, 8}), rng, "encoder_out");
  Tensor mask = floats({0, 0, 0}, Shape({1, 3}), "mask");
  // States and caches are built anew on each call, because a decoder step writes into the states.
  // Both calls then differ in nothing but the source of the position values.
  auto step_at = [&](uint64_t position) {
    std::vector<Tensor> states = decoder_start_states(decoder.layers, 1);
    auto caches = cross_attention_caches(decoder.layers, encoded);
    return values(decoder_step(decoder, mask, states, caches, {5}, position).hidden);
  };
  const std::vector<float> from_table = step_at(40);
  // Only the recorded shape shrinks and the data stays where it is, so restoring the shape at the
  // end brings the whole table back.
  decoder.positions.shape = Shape({16, 8});  // the table now ends at position 15
  EXPECT_EQ(step_at(40), from_table);
  decoder.positions.shape = Shape({kDecoderPositions, 8});
}

TEST(Greedy, AnEmptyBatchGivesNoHypotheses) {
  Search search{TinyNetwork()};
  Tensor encoded = make_tensor(ElementType::float32, Shape({0, 2, 8}), "encoder_out");
  Tensor mask = make_tensor(ElementType::float32, Shape({0, 2}), "mask");
  // Tensors without rows and empty lists agree with each other, so this is a valid call with an
  // empty result, unlike the mismatches refused above.
  EXPECT_TRUE(greedy_decode(*search.model.net, search.vocabulary, encoded, mask, {}, {}, 1.5f, search.arena, nullptr)
                  .empty());
}

// The limit is length * factor + 8 with the fraction cut off: 1 * 1.5 + 8 = 9.5 gives 9, and 128
// gives 200. An empty source still has 8 steps.
TEST(Greedy, StepLimitsTruncateInSinglePrecision) {
  EXPECT_EQ(step_limit(0, 1.5f), 8u);
  EXPECT_EQ(step_limit(1, 1.5f), 9u);
  EXPECT_EQ(step_limit(2, 1.5f), 11u);
  EXPECT_EQ(step_limit(128, 1.5f), 200u);
}

// ---- Diagnostics

TEST(Diagnostics, SettingsFollowTheirVariables) {
  struct Case {
    const char* inspect;
    const char* top_k;
    const char* threshold;
    InspectSettings expected;
  };
  // An unset, empty or "0" switch means off, while any other text here, even "00" or "false",
  // means on. Numbers are read from their leading digits, so "12x" is 12. A count of zero or
  // without digits falls back to 5, but a threshold without digits becomes 0 and not the default
  // 0.5.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, {false, 5, 0.5}},
      {"0", "3", "0.25", {false, 3, 0.25}},
      {"", "0", "abc", {false, 5, 0.0}},
      {"00", "12x", "0.7y", {true, 12, 0.7}},
      {"false", "none", "1e-1", {true, 5, 0.1}},
  };
  for (const Case& c : cases) {
    // A null value removes the variable instead of setting it empty, because unset and empty
    // differ for the threshold and count cases. It also clears what the previous case left behind.
    auto put = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    put("MERVANE_INSPECT", c.inspect);
    put("MERVANE_INSPECT_TOPK", c.top_k);
    put("MERVANE_INSPECT_THRESHOLD", c.threshold);
    const InspectSettings s = read_inspect_settings();
    EXPECT_EQ(s.enabled, c.expected.enabled) << (c.inspect ? c.inspect : "(unset)");
    EXPECT_EQ(s.top_k, c.expected.top_k) << (c.top_k ? c.top_k : "(unset)");
    EXPECT_DOUBLE_EQ(s.threshold, c.expected.threshold) << (c.threshold ? c.threshold : "(unset)");
  }
  // The environment belongs to the whole process, so the variables are removed for the tests that
  // follow.
  unsetenv("MERVANE_INSPECT");
  unsetenv("MERVANE_INSPECT_TOPK");
  unsetenv("MERVANE_INSPECT_THRESHOLD");
}

TEST(Diagnostics, DumpShowsTheBestPieceItsContendersAndAlternatives) {
  TargetVocabulary vocabulary;
  vocabulary.eos_id = 0;
  vocabulary.decode = [](std::span<const uint32_t> ids) {
    return ids[0] == 0 ? std::string() : "p" + std::to_string(ids[0]);  // the end decodes to nothing
  };
  const InspectSettings on{true, 2, 0.5};
  // The counter outlives a single call. Starting it at 4 shows that the dump carries on from it:
  // the three rows are numbered 4, 5 and 6.
  dump_counter() = 4;
  // Row 0: a tie between columns 2 and 3; the token is the first, the dump shows the last.
  // Row 1: two equal columns give p = 0.5 exactly, which is not below the threshold.
  // Row 2: the end of sentence wins: the counter is shown, then starts again.
  Tensor logits = floats({1, 2, 3, 3, -1e30f, 0, 0, -1e30f, 9, 5, 0, 0}, Shape({3, 4}), "logits_out");
  ::testing::internal::CaptureStderr();
  std::vector<uint32_t> tokens = argmax_with_dump(logits, vocabulary, 3, nullptr, on);
  const std::string out = ::testing::internal::GetCapturedStderr();
  // On a tie the token is the first of the equal columns, so row 0 gives 2 although the dump names
  // p3. The dump must not alter the choice.
  EXPECT_EQ(tokens, (std::vector<uint32_t>{2, 1, 0}));
  // Softmax of row 0 relative to its top score 3: the scores 1, 2, 3, 3 give exp(-2) + exp(-1) +
  // 2, so p is about 0.400. That is below the threshold of 0.5, hence the LOW mark. p1 is one
  // lower in score, which multiplies p by exp(-1).
  const double p0 = 1.0 / (std::exp(-2.0) + std::exp(-1.0) + 2.0);
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "step  4  'p3'             p=%.3f   4 contender(s)  *LOW* | alts: p2(%.3f) p1(%.3f)\n"
                "step  5  'p2'             p=0.500   2 contender(s) | alts: p1(0.500) p3(0.000)\n"
                "step  6  ''               p=0.982   2 contender(s) | alts: p1(0.018) p3(0.000)\n",
                p0, p0, p0 * std::exp(-1.0));
  EXPECT_EQ(out, expected);
  // Row 2 chose the end id, so the counter is back at zero for the next sentence.
  EXPECT_EQ(dump_counter(), 0u);

  // Through a one-entry shortlist: one contender and no alternatives.
  const std::vector<uint32_t> one{7};
  Tensor single = floats({0.25f}, Shape({1, 1}), "logits_out");
  ::testing::internal::CaptureStderr();
  // Column 0 stands for entry 0 of the shortlist, so both the token and the dump must show id 7. A
  // single column has a probability of 1, and no alternatives are left, although up to 5 are
  // allowed.
  EXPECT_EQ(argmax_with_dump(single, vocabulary, 1, &one, InspectSettings{true, 5, 0.5}), std::vector<uint32_t>{7});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "step  0  'p7'             p=1.000   1 contender(s) | alts:\n");

  // Off: nothing written, same tokens.
  ::testing::internal::CaptureStderr();
  // Default settings are disabled. The tokens must match those of the first call, ties included.
  EXPECT_EQ(argmax_with_dump(logits, vocabulary, 3, nullptr, InspectSettings{}), tokens);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace mervane
