// Mutation fuzzing of the network's assembly: the tiny model of the network tests, with items dropped,
// renamed, retyped, reshaped or cut short and the configuration changed, is either refused with a
// "[mervane] " error or builds into a network that then encodes and decodes a small batch without
// reading outside any tensor (caught by AddressSanitizer).
//
// Runs MERVANE_NETWORK_FUZZ_SECONDS seconds (20 in sanitizer builds, 2 otherwise); MERVANE_FUZZ_SECONDS
// and MERVANE_FUZZ_SEED override the duration and the seed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/greedy.h"
#include "engine/transformer.h"
#include "tiny_network.h"

#ifndef MERVANE_NETWORK_FUZZ_SECONDS
#define MERVANE_NETWORK_FUZZ_SECONDS 2
#endif

namespace mervane {
namespace {

using testing::TinyNetwork;
using testing::WrittenItem;

std::vector<int32_t> random_dims(std::mt19937_64& rng) {
  const int32_t values[] = {0, 1, 2, 3, 4, 8, 12, 16, 7};
  std::vector<int32_t> dims(rng() % 4);
  for (int32_t& d : dims) d = values[rng() % std::size(values)];
  return dims;
}

void mutate(TinyNetwork& tiny, ModelConfig& config, std::mt19937_64& rng) {
  const int rounds = 1 + int(rng() % 3);
  for (int r = 0; r < rounds && !tiny.items.empty(); ++r) {
    WrittenItem& item = tiny.items[rng() % tiny.items.size()];
    switch (rng() % 8) {
      case 0:  // drop an item
        tiny.remove(item.name);
        break;
      case 1: {  // another type
        const uint64_t types[] = {0x0101, 0x0404, 0x4101};
        item.type_code = types[rng() % 3];
        break;
      }
      case 2:  // another shape
        item.dims = random_dims(rng);
        break;
      case 3:  // data cut short or grown
        item.data.resize(rng() % (item.data.size() + 8), 0x41);
        break;
      case 4: {  // the name of another item, or of a slot nothing fills
        const char* names[] = {"Wemb_intgemm8", "decoder_Wemb", "encoder_Wemb", "decoder_Wemb_QuantMultA",
                               "encoder_l1_ffn_W3", "encoder_l2_self_Wq", "decoder_l9_rnn_W"};
        item.name = rng() % 2 ? names[rng() % std::size(names)] : tiny.items[rng() % tiny.items.size()].name;
        break;
      }
      case 5:  // a copy of an item under the name of another
        tiny.items.push_back({tiny.items[rng() % tiny.items.size()].name, item.type_code, item.dims, item.data});
        break;
      case 6: {  // the configuration
        const uint64_t small[] = {0, 1, 2, 3, 8};
        switch (rng() % 4) {
          case 0: config.heads = small[rng() % 5]; break;
          case 1: config.ffn_depth = small[rng() % 5]; break;
          case 2: config.encoder_layers = small[rng() % 5]; break;
          default: config.decoder_layers = small[rng() % 5]; break;
        }
        break;
      }
      default: {  // a value of a float item: a NaN, an infinity, a huge or tiny multiplier
        if (item.data.size() >= 4) {
          const float values[] = {NAN, INFINITY, -INFINITY, 1e30f, 0.0f, -1.0f, 1e-30f};
          const float v = values[rng() % std::size(values)];
          std::memcpy(item.data.data() + 4 * (rng() % (item.data.size() / 4)), &v, 4);
        }
        break;
      }
    }
  }
}

// Encodes and decodes two short sentences with ids the embedding holds.
void translate(const Transformer& net, std::mt19937_64& rng) {
  const uint64_t rows = net.source_embedding.dim(0);
  Tensor ids = make_tensor(ElementType::int32, Shape({2, 3}), "batch");
  Tensor mask = make_tensor(ElementType::float32, Shape({2, 3}), "mask");
  for (int i = 0; i < 6; ++i) {
    ids.as<int32_t>()[i] = rows ? int32_t(rng() % rows) : 0;
    mask.as<float>()[i] = i == 5 ? -1e8f : 0.0f;
  }
  ScratchArena arena(1 << 16);
  Tensor encoded = encode_batch(net, ids, mask, arena);
  TargetVocabulary vocabulary;
  vocabulary.eos_id = 1;
  auto list = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{0, 1, 2});
  greedy_decode(net, vocabulary, encoded, mask, {list, nullptr}, {3, 2}, 0.5f, arena, nullptr);
}

TEST(NetworkFuzz, DamagedModelsAreRefusedOrTranslateWithinBounds) {
  int seconds = MERVANE_NETWORK_FUZZ_SECONDS;
  if (const char* s = std::getenv("MERVANE_FUZZ_SECONDS")) seconds = std::atoi(s);
  uint64_t seed = 20261218;
  if (const char* s = std::getenv("MERVANE_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);

  // The load warnings of thousands of damaged models would flood the log: standard error goes to
  // /dev/null for the loop.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);

  uint64_t runs = 0, refused = 0, translated = 0;
  std::string failure;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (failure.empty() && std::chrono::steady_clock::now() < deadline) {
    TinyNetwork tiny(uint32_t(rng() % 4));
    ModelConfig config;
    config.encoder_layers = config.decoder_layers = 1;
    config.heads = 2;
    mutate(tiny, config, rng);
    const std::vector<uint8_t> file = tiny.file();
    ++runs;
    try {
      Transformer net(file.data(), file.size(), config);
      translate(net, rng);
      ++translated;
    } catch (const std::runtime_error& e) {
      ++refused;
      if (std::string(e.what()).rfind("[mervane] ", 0) != 0) failure = e.what();
    }
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  EXPECT_EQ(failure, "") << "seed " << seed << ", run " << runs;
  std::printf("built %llu damaged networks in %d s (%llu refused, %llu translated), seed %llu\n",
              (unsigned long long)runs, seconds, (unsigned long long)refused, (unsigned long long)translated,
              (unsigned long long)seed);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(translated, 0u);
}

}  // namespace
}  // namespace mervane
