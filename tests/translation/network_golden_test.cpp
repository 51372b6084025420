// The network against the reference decoder's golden files of the two toy models (the trained one, and its
// variant with separate and float embeddings, in-place int8 weights, unfused products and run-time
// multipliers): the intermediate values of two sentences layer by layer, and the greedy ids of all 400
// held-out sentences.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "engine/greedy.h"
#include "engine/mapped_file.h"
#include "engine/shortlist.h"
#include "engine/transformer.h"
#include "engine/vocabulary.h"

namespace mervane {
namespace {

std::filesystem::path fixtures() {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "translation";
}

nlohmann::json read_json(const std::string& name) {
  std::ifstream in(fixtures() / name);
  return nlohmann::json::parse(in);
}

// A toy model, its vocabulary and shortlist.
struct Toy {
  MappedFile file, vocabulary_file, shortlist_file;
  std::unique_ptr<Transformer> transformer;
  Vocabulary pieces;
  std::unique_ptr<Shortlist> shortlist;
  TargetVocabulary vocabulary;
  explicit Toy(const std::string& model_name) {
    vocabulary_file = MappedFile::open((fixtures() / "vocab.fren.spm").string());
    pieces.load(vocabulary_file.bytes(), vocabulary_file.length());
    shortlist_file = MappedFile::open((fixtures() / "lex.fren.s2t.bin").string());
    shortlist = std::make_unique<Shortlist>(shortlist_file.bytes(), shortlist_file.length(), &pieces, &pieces, false,
                                            false);
    file = MappedFile::open((fixtures() / model_name).string());
    ModelConfig config;
    auto [encoder, decoder] = infer_layer_counts(read_model_items(file));
    config.encoder_layers = encoder;
    config.decoder_layers = decoder;
    transformer = std::make_unique<Transformer>(file.bytes(), file.length(), config);
    vocabulary.eos_id = pieces.eos_id();
    vocabulary.size = pieces.size();
    vocabulary.decode = [this](std::span<const uint32_t> ids) {
      std::string text;
      decode_with_ranges(pieces, ids, text, false);
      return text;
    };
  }
};

// Each fixture: its model, the suffix of its golden files, and the batch sizes its results do not depend
// on. The variant's run-time multipliers are taken over a whole batch, and the reference decodes one
// sentence at a time, so it is compared one sentence at a time.
struct Fixture {
  const char* model;
  const char* suffix;
  std::vector<uint64_t> batch_sizes;
};

const Fixture kFixtures[] = {
    {"model.fren.intgemm8.bin", "", {1, 16}},
    {"model.variant.intgemm8.bin", ".variant", {1}},
};

const Toy& toy(const Fixture& fixture = kFixtures[0]) {
  static Toy trained(kFixtures[0].model);
  static Toy variant(kFixtures[1].model);
  return &fixture == &kFixtures[0] ? trained : variant;
}

class NetworkGolden : public ::testing::TestWithParam<size_t> {
 protected:
  const Fixture& fixture() const { return kFixtures[GetParam()]; }
  const Toy& model() const { return toy(fixture()); }
  std::string file(const char* stem, const char* extension) const {
    return std::string(stem) + fixture().suffix + extension;
  }
};

// A padded batch of sentences: ids [B, L] and the mask, -1e8 after each sentence's end.
struct Batch {
  Tensor ids;
  Tensor mask;
  std::vector<uint64_t> lengths;
};

Batch make_batch(const std::vector<std::vector<uint32_t>>& sentences) {
  Batch b;
  uint64_t L = 0;
  for (const auto& s : sentences) L = std::max<uint64_t>(L, s.size());
  const uint64_t B = sentences.size();
  b.ids = make_tensor(ElementType::int32, Shape({B, L}), "batch");
  b.mask = make_tensor(ElementType::float32, Shape({B, L}), "mask");
  for (uint64_t i = 0; i < B; ++i) {
    for (uint64_t t = 0; t < L; ++t) {
      const bool real = t < sentences[i].size();
      b.ids.as<int32_t>()[i * L + t] = real ? int32_t(sentences[i][t]) : 0;
      b.mask.as<float>()[i * L + t] = real ? 0.0f : -1e8f;
    }
    b.lengths.push_back(sentences[i].size());
  }
  return b;
}

// Values computed here and by the reference differ by the last bits of exp, sin and sqrt, which are not
// identical across libraries, and by summation order in the float products. Those differences stay
// within a few units in the last place (the committed fixtures differ by at most 2e-6); the int8
// quantisation can turn one of them into one quantisation step of a single input (1/127 of the row's
// largest value), which moves a product's output by at most about 1e-3 at these magnitudes. 2e-3 holds
// both with margin while still catching any wrong formula, whose errors are of order 0.1 and more.
constexpr float kLayerTolerance = 2e-3f;

void expect_close(const float* got, const nlohmann::json& expected, const std::string& what) {
  ASSERT_TRUE(expected.is_array()) << what;
  float worst = 0.0f;
  size_t at = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const float e = expected[i].get<float>();
    const float diff = std::fabs(got[i] - e) / std::max(1.0f, std::fabs(e));
    if (diff > worst) {
      worst = diff;
      at = i;
    }
  }
  EXPECT_LE(worst, kLayerTolerance) << what << ": value " << at << " is " << got[at] << ", expected "
                                    << expected[at].get<float>();
}

TEST_P(NetworkGolden, LayersMatchTheReferenceStepByStep) {
  const Toy& model = this->model();
  const nlohmann::json golden = read_json(file("golden_layers", ".json"));
  ScratchArena arena(1 << 20);
  for (const auto& sentence : golden["sentences"]) {
    const auto ids = sentence["source_ids"].get<std::vector<uint32_t>>();
    const std::string label = sentence["source"].get<std::string>();
    Batch batch = make_batch({ids});
    {
      ScratchScope scope(&arena);
      Tensor x = gather_rows(model.transformer->source_embedding, batch.ids, "word_embedding");
      add_positions(x, 0);
      expect_close(x.as<float>(), sentence["embedded"], label + ": embedded source");
    }
    Tensor encoded = encode_batch(*model.transformer, batch.ids, batch.mask, arena);
    expect_close(encoded.as<float>(), sentence["encoder_out"], label + ": encoder output");

    const Decoder& decoder = model.transformer->decoder;
    std::vector<Tensor> states = decoder_start_states(decoder.layers, 1);
    auto caches = cross_attention_caches(decoder.layers, encoded);
    for (const auto& step : sentence["steps"]) {
      const uint64_t position = step["position"].get<uint64_t>();
      std::vector<uint32_t> tokens;
      if (!step["previous"].is_null()) tokens.push_back(step["previous"].get<uint32_t>());
      arena.reset();
      ScratchScope scope(&arena);
      StepOutput out = decoder_step(decoder, batch.mask, states, caches, tokens, position);
      const std::string at = label + ": step " + std::to_string(position);
      expect_close(out.hidden.as<float>(), step["hidden"], at + " decoder output");
      expect_close(out.attention.as<float>(), step["alignment"], at + " alignment");
      Tensor logits = linear_forward(out.hidden, decoder.output, "logits");
      expect_close(logits.as<float>(), step["logits"], at + " scores");
    }
  }
}

struct Golden {
  std::vector<std::vector<uint32_t>> sources;
  std::vector<std::vector<uint32_t>> full, greedy, tight;
  std::vector<std::string> full_text, greedy_text, tight_text;
  std::vector<uint64_t> tight_allowed;
  std::vector<double> low_confidence;
  uint64_t service_minimum = 0, tight_minimum = 0;
};

Golden read_golden(const std::string& name) {
  const nlohmann::json golden = read_json(name);
  Golden g;
  g.service_minimum = golden["service_minimum"].get<uint64_t>();
  g.tight_minimum = golden["tight_minimum"].get<uint64_t>();
  for (const auto& s : golden["sentences"]) {
    g.sources.push_back(s["source_ids"].get<std::vector<uint32_t>>());
    g.full.push_back(s["full"].get<std::vector<uint32_t>>());
    g.greedy.push_back(s["greedy"].get<std::vector<uint32_t>>());
    g.tight.push_back(s["tight"].get<std::vector<uint32_t>>());
    g.full_text.push_back(s["full_text"].get<std::string>());
    g.greedy_text.push_back(s["greedy_text"].get<std::string>());
    g.tight_text.push_back(s["tight_text"].get<std::string>());
    g.tight_allowed.push_back(s["tight_allowed"].get<uint64_t>());
    g.low_confidence.push_back(s["low_confidence"].get<double>());
  }
  return g;
}

// Decodes every sentence in batches of `size`, sentence i with shortlists[i] (none when empty).
std::vector<Histories> decode_all(const Toy& model, const Golden& g, uint64_t size,
                                  const std::vector<TargetList>& shortlists, std::vector<double>* statistic) {
  ScratchArena arena(1 << 20);
  std::vector<Histories> out;
  for (size_t first = 0; first < g.sources.size(); first += size) {
    std::vector<std::vector<uint32_t>> sentences(g.sources.begin() + long(first),
                                                 g.sources.begin() + long(std::min(g.sources.size(), first + size)));
    Batch batch = make_batch(sentences);
    Tensor encoded = encode_batch(*model.transformer, batch.ids, batch.mask, arena);
    std::vector<double> stats;
    std::vector<TargetList> lists(sentences.size());
    if (!shortlists.empty()) lists.assign(shortlists.begin() + long(first), shortlists.begin() + long(first + lists.size()));
    out.push_back(greedy_decode(*model.transformer, model.vocabulary, encoded, batch.mask, lists, batch.lengths, 1.5f,
                                arena, statistic ? &stats : nullptr));
    if (statistic) statistic->insert(statistic->end(), stats.begin(), stats.end());
  }
  return out;
}

// The statistic sums logs of probabilities computed from the scores, which agree with the reference's to a
// few units in the last place; the committed fixtures' statistics differ by at most 2e-7. The fixtures'
// own check of the reference holds them to four decimals, and so does this one.
constexpr double kStatisticTolerance = 1e-4;

std::string text_of(const std::vector<uint32_t>& ids) {
  // Both fixtures share the vocabulary.
  std::string text;
  decode_with_ranges(toy().pieces, ids, text, false);
  return text;
}

TEST_P(NetworkGolden, GreedyIdsMatchForEveryHeldOutSentence) {
  const Golden g = read_golden(file("golden", ".json"));
  ASSERT_EQ(g.sources.size(), 400u);
  // No shortlist, one sentence at a time and in padded batches of 16 (rows leave as they finish).
  for (uint64_t size : fixture().batch_sizes) {
    std::vector<double> statistic;
    auto batches = decode_all(model(), g, size, {}, &statistic);
    size_t i = 0;
    for (const Histories& histories : batches) {
      for (const auto& h : histories) {
        EXPECT_EQ(h->target, g.full[i]) << "sentence " << i << " in batches of " << size;
        EXPECT_EQ(text_of(h->target), g.full_text[i]) << "sentence " << i;
        EXPECT_EQ(h->alignment.size(), h->target.size());
        for (const auto& row : h->alignment) EXPECT_EQ(row.size(), g.sources[i].size());
        EXPECT_NEAR(statistic[i], g.low_confidence[i], kStatisticTolerance) << "sentence " << i;
        ++i;
      }
    }
  }
}

TEST_P(NetworkGolden, GreedyIdsMatchWithTheServiceAndTightShortlists) {
  // Each sentence with its own allowed ids, as the service gives each request its own list, so a batch
  // of 16 is scored in 16 groups. The service's minimum (1000) is above the toy vocabulary's 800 pieces:
  // it allows every id, through the selected output layer. The tight minimum (64) really restricts.
  const Golden g = read_golden(file("golden", ".json"));
  const Toy& model = this->model();
  std::vector<TargetList> service, tight;
  for (size_t i = 0; i < g.sources.size(); ++i) {
    service.push_back(std::make_shared<std::vector<uint32_t>>(
        model.shortlist->allowed_targets(g.sources[i], g.service_minimum)));
    tight.push_back(std::make_shared<std::vector<uint32_t>>(
        model.shortlist->allowed_targets(g.sources[i], g.tight_minimum)));
    ASSERT_EQ(tight.back()->size(), g.tight_allowed[i]) << "sentence " << i;
  }
  const uint64_t size = fixture().batch_sizes.back();
  auto with_service = decode_all(model, g, size, service, nullptr);
  auto with_tight = decode_all(model, g, size, tight, nullptr);
  size_t i = 0;
  for (size_t b = 0; b < with_service.size(); ++b) {
    for (size_t k = 0; k < with_service[b].size(); ++k, ++i) {
      EXPECT_EQ(with_service[b][k]->target, g.greedy[i]) << "sentence " << i;
      EXPECT_EQ(text_of(with_service[b][k]->target), g.greedy_text[i]) << "sentence " << i;
      EXPECT_EQ(with_tight[b][k]->target, g.tight[i]) << "sentence " << i;
      EXPECT_EQ(text_of(with_tight[b][k]->target), g.tight_text[i]) << "sentence " << i;
    }
  }
  EXPECT_EQ(i, 400u);
}

TEST(NetworkGoldenDump, TheDumpNamesTheChosenPieces) {
  // One sentence's dump: one line per target token, the last one the end of sentence (counter reset).
  const Golden g = read_golden("golden.json");
  const Toy& model = toy();
  Batch batch = make_batch({g.sources[0]});
  ScratchArena arena(1 << 20);
  Tensor encoded = encode_batch(*model.transformer, batch.ids, batch.mask, arena);
  const Decoder& decoder = model.transformer->decoder;
  std::vector<Tensor> states = decoder_start_states(decoder.layers, 1);
  auto caches = cross_attention_caches(decoder.layers, encoded);
  dump_counter() = 0;
  std::string lines;
  std::vector<uint32_t> tokens;
  for (uint64_t t = 0; t < g.full[0].size(); ++t) {
    arena.reset();
    ScratchScope scope(&arena);
    StepOutput out = decoder_step(decoder, batch.mask, states, caches, tokens, t);
    Tensor logits = linear_forward(out.hidden, decoder.output, "logits");
    ::testing::internal::CaptureStderr();
    tokens = argmax_with_dump(logits, model.vocabulary, 1, nullptr, InspectSettings{true, 3, 0.5});
    lines += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tokens[0], g.full[0][t]);
  }
  EXPECT_EQ(dump_counter(), 0u);
  const std::string first = "step  0  '" + text_of({g.full[0][0], 1}) + "'";
  EXPECT_EQ(lines.rfind(first, 0), 0u) << lines;
  // The last line is the end of sentence, numbered after all the pieces before it.
  const std::string last = "step " + std::to_string(g.full[0].size() - 1) + "  ''";
  EXPECT_NE(lines.find(last), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), long(g.full[0].size()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NetworkGolden, ::testing::Values(0, 1), [](const auto& info) {
  return info.param == 0 ? std::string("Trained") : std::string("Variant");
});

TEST(NetworkGoldenVariant, TheVariantTakesTheOtherPaths) {
  const Transformer& net = *toy(kFixtures[1]).transformer;
  EXPECT_FALSE(net.shared_embeddings());
  EXPECT_EQ(net.source_embedding.name, "encoder_Wemb");
  EXPECT_EQ(net.decoder.output.W.name, "decoder_Wemb_intgemm8");
  EXPECT_FALSE(net.encoder[0].attention.qkv.fused);
  EXPECT_TRUE(net.encoder[0].attention.kv.fused);
  EXPECT_FALSE(net.encoder[1].attention.qkv.fused);
  EXPECT_FALSE(net.encoder[1].attention.kv.fused);
  EXPECT_EQ(net.decoder.layers[0].attention.q.QuantMultA.data, nullptr);
  EXPECT_FALSE(net.decoder.layers[0].ssru.rnn.fused);
  EXPECT_EQ(net.decoder.layers[1].ffn[0].linear.QuantMultA.data, nullptr);
  EXPECT_EQ(net.decoder.output.QuantMultA.data, nullptr);
  // The first encoder layer's weights are used in place: the items have no storage of their own.
  for (const ModelItem& item : net.items) {
    if (item.name.rfind("encoder_l1_", 0) == 0 && item.type == ElementType::int8) {
      EXPECT_TRUE(item.storage.empty()) << item.name;
      EXPECT_NE(item.data, nullptr) << item.name;
    }
  }
}

}  // namespace
}  // namespace mervane
