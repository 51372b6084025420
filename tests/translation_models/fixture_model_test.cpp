// The engine's model file reader on the committed toy model (tests/fixtures/translation, built by
// tools/models): every parameter of its layers is there with the element type and shape the layers
// expect, and the output layer's int8 weights are derived from the shared embedding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/mapped_file.h"
#include "engine/model_file.h"

namespace mervane {
namespace {

// Without the environment variable the path is relative to the current directory.
std::string fixture(const std::string& name) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/fixtures/translation/" + name;
}

// Counts one piece per line. A missing file gives 0, which then shows up as a mismatch with the
// embedding's first dimension.
size_t vocabulary_size() {
  std::ifstream in(fixture("vocab.fren.vocab"));
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// For int8 items only: the multiplier is a float directly after the elements, and since each
// element is one byte, the element count is also its byte offset. With 96 elements it occupies
// bytes 96 to 99. The copy avoids reading a float from an address that may not be aligned.
float multiplier_behind(const ModelItem& item) {
  float m;
  std::memcpy(&m, static_cast<const unsigned char*>(item.data) + item.shape.elements, sizeof m);
  return m;
}

TEST(FixtureModelTest, ToyModelParsesWithEveryParameterOfItsLayers) {
  MappedFile file = MappedFile::open(fixture("model.fren.intgemm8.bin"));
  std::vector<ModelItem> items = read_model_items(file);
  // The map points into items, so that vector must not change while the map is in use. Unnamed
  // entries are skipped, and a repeated name would take a single slot, which the size comparison
  // below would reveal.
  std::map<std::string, const ModelItem*> by_name;
  for (const ModelItem& item : items) {
    if (!item.name.empty()) by_name[item.name] = &item;
  }

  const size_t vocabulary = vocabulary_size();
  ASSERT_TRUE(by_name.count("Wemb"));
  const ModelItem& wemb = *by_name["Wemb"];
  EXPECT_EQ(wemb.type, ElementType::float32);
  ASSERT_EQ(wemb.shape.rank(), 2u);
  EXPECT_EQ(wemb.shape.dim(0), vocabulary);
  const uint64_t width = wemb.shape.dim(1);

  // The derived output weight: [D, V], int8, the embedding's values re-quantised with its multiplier.
  ASSERT_EQ(items.size(), by_name.size() + 1);  // the unused "decoder_Wemb_intgemm8" entry stays empty
  EXPECT_TRUE(items.back().name.empty());
  const ModelItem& output = items[items.size() - 2];
  ASSERT_EQ(output.name, "Wemb_intgemm8");
  EXPECT_EQ(output.type, ElementType::int8);
  // The dimensions are those of Wemb swapped, but the values are not: the loop below compares both
  // arrays at the same flat index.
  EXPECT_EQ(output.shape.dims, (std::vector<uint64_t>{width, vocabulary}));
  const float m = multiplier_behind(output);
  ASSERT_GT(m, 0.0f);
  const auto* q = static_cast<const int8_t*>(output.data);
  const auto* e = static_cast<const float*>(wemb.data);
  for (uint64_t i = 0; i < width * vocabulary; ++i) {
    // The expected value is rounded but not clamped, so a product outside the int8 range would
    // fail here. In the default rounding mode ties go to the even number: 0.5 with a multiplier of
    // 25 gives 12.5 and must be stored as 12.
    ASSERT_EQ(std::nearbyint(e[i] * m), float(q[i])) << "element " << i;
  }

  int encoder_layers = 0, decoder_layers = 0;
  for (const auto& [name, item] : by_name) {
    // The prefix is 9 characters long and atoi stops at the first non-digit, so
    // "encoder_l2_self_Wq" gives 2. The highest number is taken as the layer count; a gap in the
    // numbering is caught later, when the names of each layer are looked up.
    if (name.rfind("encoder_l", 0) == 0) encoder_layers = std::max(encoder_layers, std::atoi(name.c_str() + 9));
    if (name.rfind("decoder_l", 0) == 0) decoder_layers = std::max(decoder_layers, std::atoi(name.c_str() + 9));
  }
  ASSERT_GE(encoder_layers, 1);
  ASSERT_GE(decoder_layers, 1);

  // Every name the layers bind, with the element type and shape each slot expects.
  std::map<std::string, std::vector<uint64_t>> weights, floats;
  // The hidden width is read from the model itself, then required of every other feed-forward
  // weight and bias. The count check matters because operator[] on a missing name would insert a
  // null pointer and also alter the map size compared below.
  const uint64_t hidden = by_name.count("encoder_l1_ffn_W1") ? by_name["encoder_l1_ffn_W1"]->shape.dim(1) : 0;
  // Each call expects 14 items: a weight, a bias and a multiplier for each of the four products,
  // plus one scale and one bias for the normalisation.
  auto attention = [&](const std::string& p) {
    for (const char* x : {"q", "k", "v", "o"}) {
      weights[p + "_W" + x] = {width, width};
      floats[p + "_b" + x] = {width};
      floats[p + "_W" + x + "_QuantMultA"] = {1};
    }
    floats[p + "_Wo_ln_scale"] = floats[p + "_Wo_ln_bias"] = {width};
  };
  auto ffn = [&](const std::string& p) {
    weights[p + "_ffn_W1"] = {width, hidden};
    weights[p + "_ffn_W2"] = {hidden, width};
    floats[p + "_ffn_b1"] = {hidden};
    floats[p + "_ffn_b2"] = {width};
    floats[p + "_ffn_W1_QuantMultA"] = floats[p + "_ffn_W2_QuantMultA"] = {1};
    floats[p + "_ffn_ffn_ln_scale"] = floats[p + "_ffn_ffn_ln_bias"] = {width};
  };
  for (int n = 1; n <= encoder_layers; ++n) {
    attention("encoder_l" + std::to_string(n) + "_self");
    ffn("encoder_l" + std::to_string(n));
  }
  for (int n = 1; n <= decoder_layers; ++n) {
    const std::string p = "decoder_l" + std::to_string(n);
    // _rnn_W has no bias, so only _rnn_bf is listed.
    weights[p + "_rnn_W"] = weights[p + "_rnn_Wf"] = {width, width};
    floats[p + "_rnn_bf"] = {width};
    floats[p + "_rnn_W_QuantMultA"] = floats[p + "_rnn_Wf_QuantMultA"] = {1};
    floats[p + "_rnn_ffn_ln_scale"] = floats[p + "_rnn_ffn_ln_bias"] = {width};
    attention(p + "_context");
    ffn(p);
  }
  floats["decoder_ff_logit_out_b"] = {vocabulary};
  floats["none_QuantMultA"] = {1};
  // Together with the lookups below, this equality also rules out extra parameters: a named item
  // that no layer expects makes the totals differ. One encoder and one decoder layer would give 53
  // expected names, 55 with the two embeddings.
  EXPECT_EQ(weights.size() + floats.size() + 2, by_name.size());  // + Wemb and Wemb_intgemm8

  for (const auto& [name, dims] : weights) {
    SCOPED_TRACE(name);
    // Has to stop the test, not just record a failure, because the next lookup would yield a null
    // pointer for a missing name.
    ASSERT_TRUE(by_name.count(name));
    const ModelItem& item = *by_name[name];
    EXPECT_EQ(item.type, ElementType::int8);
    EXPECT_EQ(item.shape.dims, dims);
    // The extra 4 bytes hold the multiplier. An item may be larger than this minimum.
    EXPECT_GE(item.size, item.shape.elements + 4);
    EXPECT_GT(multiplier_behind(item), 0.0f);
  }
  for (const auto& [name, dims] : floats) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(by_name.count(name));
    const ModelItem& item = *by_name[name];
    EXPECT_EQ(item.type, ElementType::float32);
    EXPECT_EQ(item.shape.dims, dims);
    EXPECT_GE(item.size, item.shape.elements * 4);
  }
  // Products that read the same input carry the same activation multiplier, so they can be fused.
  auto scalar = [&](const std::string& name) { return *static_cast<const float*>(by_name[name]->data); };
  for (int n = 1; n <= encoder_layers; ++n) {
    const std::string p = "encoder_l" + std::to_string(n) + "_self_W";
    EXPECT_EQ(scalar(p + "q_QuantMultA"), scalar(p + "k_QuantMultA"));
    EXPECT_EQ(scalar(p + "q_QuantMultA"), scalar(p + "v_QuantMultA"));
  }
  // In the context attention only the key and value multipliers must agree; the query's is not
  // compared, unlike in the encoder's self-attention.
  for (int n = 1; n <= decoder_layers; ++n) {
    const std::string p = "decoder_l" + std::to_string(n);
    EXPECT_EQ(scalar(p + "_rnn_W_QuantMultA"), scalar(p + "_rnn_Wf_QuantMultA"));
    EXPECT_EQ(scalar(p + "_context_Wk_QuantMultA"), scalar(p + "_context_Wv_QuantMultA"));
  }
}

}  // namespace
}  // namespace mervane
