// A language pair assembled from its files: slots, vocabularies, shortlist, ids, and one translation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "engine/model.h"

namespace mervane {
namespace {

// Without the variable the path starts at the working directory, so the tests then need to run
// from the source root.
std::string fixture(const char* name) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return (std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "translation" / name).string();
}

ModelConfig toy_config() {
  ModelConfig c;
  c.encoder_layers = 2;
  c.decoder_layers = 2;
  return c;
}

// No target vocabulary is named, so one vocabulary object serves both sides, which the first test
// checks by comparing addresses.
ModelPackage toy_package() {
  ModelPackage p;
  p.model = fixture("model.fren.intgemm8.bin");
  p.vocabulary = fixture("vocab.fren.spm");
  p.shortlist = fixture("lex.fren.s2t.bin");
  return p;
}

TEST(Model, AssemblesAPairAndTranslatesWithIt) {
  Model model(toy_config(), toy_package());
  ASSERT_NE(model.shortlist(), nullptr);
  EXPECT_EQ(&model.decoding_vocabulary(), &model.encoding_vocabulary());
  EXPECT_EQ(model.target_side().eos_id, 1u);
  EXPECT_EQ(model.target_side().size, 800u);
  EXPECT_NE(model.view(0).address, nullptr);
  // A slot whose file was not given has a null address and zero length.
  EXPECT_EQ(model.view(2).address, nullptr);
  EXPECT_EQ(model.view(4).length, 0u);

  // The first held-out sentence, through the model's own vocabulary, shortlist and network.
  std::ifstream in(fixture("golden.json"));
  const auto first = nlohmann::json::parse(in)["sentences"][0];
  const EncodedText encoded = encode_with_ranges(model.encoding_vocabulary(), first["source"].get<std::string>(), true);
  // Checking the ids first separates a vocabulary fault from one in the network, which would show
  // only in the final text.
  EXPECT_EQ(encoded.ids, first["source_ids"].get<std::vector<uint32_t>>());
  const uint64_t L = encoded.ids.size();
  Tensor ids = make_tensor(ElementType::int32, Shape({1, L}), "batch");
  Tensor mask = make_tensor(ElementType::float32, Shape({1, L}), "mask");
  for (uint64_t t = 0; t < L; ++t) {
    ids.as<int32_t>()[t] = int32_t(encoded.ids[t]);
    // Zero marks a real token. A single sentence has no padding, so no position is masked out.
    mask.as<float>()[t] = 0.0f;
  }
  ScratchArena arena(1 << 20);
  Tensor encoder_out = encode_batch(model.transformer(), ids, mask, arena);
  // The minimum of 1000 exceeds the 800 pieces, so the list restricts nothing, but decoding still
  // goes through the shortlist path.
  auto allowed = std::make_shared<std::vector<uint32_t>>(model.shortlist()->allowed_targets(encoded.ids, 1000));
  // The lists and lengths have one entry for each row of the batch, here one. The null pointer
  // asks for no confidence statistic.
  Histories out = greedy_decode(model, encoder_out, mask, {allowed}, {L}, 1.5f, arena, nullptr);
  std::string text;
  decode_with_ranges(model.decoding_vocabulary(), out[0]->target, text, false);
  EXPECT_EQ(text, first["greedy_text"].get<std::string>());
}

TEST(Model, OptionalSlotsAndFailures) {
  ModelPackage package = toy_package();
  package.shortlist.clear();
  package.target_vocabulary = fixture("vocab.fren.spm");
  Model without(toy_config(), package);
  EXPECT_EQ(without.shortlist(), nullptr);
  // Naming the same file as target vocabulary still loads a second object: the model does not
  // compare paths.
  EXPECT_NE(&without.decoding_vocabulary(), &without.encoding_vocabulary());
  EXPECT_EQ(without.decoding_vocabulary().size(), 800u);

  // Ids grow by one for every construction begun, failed ones included.
  const uint64_t before = without.id();
  const auto dir = std::filesystem::temp_directory_path() / ("mervane-model-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string empty = (dir / "lex.empty.bin").string();
  std::ofstream(empty).close();
  // The message is an owned string because some cases build it from the temporary path; it is
  // compared as a prefix.
  struct Case {
    const char* what;
    ModelPackage package;
    std::string message;
  };
  // Each package below differs from the working one in a single path, so the failure can be put
  // down to that path.
  ModelPackage empty_shortlist = toy_package();
  empty_shortlist.shortlist = empty;
  ModelPackage no_model = toy_package();
  no_model.model.clear();
  ModelPackage no_vocabulary = toy_package();
  no_vocabulary.vocabulary.clear();
  ModelPackage missing_extra = toy_package();
  // The extra file may be left out, but once it is named it has to open.
  missing_extra.extra = (dir / "absent").string();
  ModelPackage model_as_vocabulary = toy_package();
  // This file exists and maps, so the refusal has to come from reading it as a vocabulary. Only
  // the common prefix is expected.
  model_as_vocabulary.vocabulary = toy_package().model;
  const Case cases[] = {
      {"empty shortlist file", empty_shortlist, "Failed to mmap file: " + empty},
      {"no model path", no_model, "[mervane] no model file was given"},
      {"no vocabulary path", no_vocabulary, "[mervane] no vocabulary file was given"},
      {"absent extra file", missing_extra, "Failed to open file: " + (dir / "absent").string()},
      {"a model file as vocabulary", model_as_vocabulary, "[mervane] "},
  };
  for (const Case& c : cases) {
    try {
      Model m(toy_config(), c.package);
      ADD_FAILURE() << c.what << ": built";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.what << ": " << e.what();
    }
  }
  Model after(toy_config(), toy_package());
  // Five failed constructions and this one give before + 6. Another Model built between the two
  // readings would break the count.
  EXPECT_EQ(after.id(), before + std::size(cases) + 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mervane
