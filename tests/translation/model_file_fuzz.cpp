// Mutation fuzzing of the model file reader: valid and malformed files, mutated at random (bit flips,
// byte writes, truncations, overwritten counts, lengths, ranks and dimensions, inserted and removed
// runs), each parsed from an exact-size heap buffer. A file is either refused with a "[mervane] " error
// or parsed into items whose every byte lies inside the file or the item's own storage; any other
// outcome, or a read outside the buffer (caught by AddressSanitizer), fails.
//
// Runs MERVANE_FUZZ_SECONDS seconds (60 in sanitizer builds, 3 otherwise); the environment variables
// MERVANE_FUZZ_SECONDS and MERVANE_FUZZ_SEED override the duration and the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/model_file.h"
#include "model_writer.h"

#ifndef MERVANE_FUZZ_SECONDS
#define MERVANE_FUZZ_SECONDS 3
#endif

namespace mervane {
namespace {

using testing::quantised;
using testing::write_model;

struct Seed {
  std::vector<uint8_t> bytes;
  testing::Layout layout;
  size_t items = 0;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  auto add = [&](const std::vector<testing::WrittenItem>& items, uint64_t padding) {
    Seed s;
    s.bytes = write_model(items, padding, 1, &s.layout);
    s.items = items.size();
    out.push_back(std::move(s));
  };
  std::vector<int8_t> w(6 * 4);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(i * 37 - 128);
  add({{"Wemb", 0x4101, {6, 4}, quantised(w, 3.0f)},
       {"Wemb_QuantMultA", 0x4101, {1}, quantised({100}, 2.0f)},
       {"encoder_l1_self_Wq", 0x4101, {4, 4}, quantised(std::vector<int8_t>(16, -7), 5.0f)},
       {"encoder_l1_self_bq", 0x0404, {4}, testing::bytes_of(std::vector<float>{1, 2, 3, 4})},
       {"encoder_l1_self_Wq_QuantMultA", 0x0404, {}, testing::bytes_of(std::vector<float>{12.5f})},
       {"decoder_l1_rnn_W", 0x0101, {4, 4}, quantised(std::vector<int8_t>(16, 3), 1.0f)}},
      testing::kAlignData);
  add({{"encoder_Wemb", 0x4101, {3, 2}, quantised({1, 2, 3, 4, 5, 6}, 1.0f)},
       {"decoder_Wemb", 0x4101, {3, 2}, quantised({-1, -2, -3, -4, -5, -6}, 2.0f)},
       {"decoder_Wemb_QuantMultA", 0x4101, {1}, quantised({9}, 2.0f)},
       {"x", 0x0404, {1, 1, 2}, testing::bytes_of(std::vector<float>{0.5f, 1.5f})}},
      5);
  // Items of rank 0, 1 and 3 as well, so that mutated dimensions reach every branch of the conversions.
  add({{"decoder_Wemb", 0x4101, {1, 2, 2}, quantised({1, -2, 3, -4}, 2.0f)},
       {"Wemb", 0x4101, {2, 1, 2}, quantised({5, 6, 7, 8}, 4.0f)},
       {"encoder_l1_ffn_W1", 0x4101, {1, 2, 2}, quantised({9, 10, 11, 12}, 1.0f)},
       {"Wemb_QuantMultA", 0x4101, {}, quantised({50}, 2.0f)},
       {"scalar", 0x0404, {}, testing::bytes_of(std::vector<float>{3.0f})},
       {"cube", 0x0101, {2, 2, 2}, std::vector<uint8_t>(8, 7)}},
      testing::kAlignData);
  add({}, 0);
  add({{"only", 0x0101, {3}, {1, 2, 3}}}, 0);
  // The toy models committed beside the tests, when they are small enough to mutate quickly.
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  const std::filesystem::path fixtures =
      std::filesystem::path(source ? source : "") / "tests" / "fixtures" / "translation";
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures, ec)) {
    if (!entry.is_regular_file() || entry.file_size() > (1u << 20) || entry.file_size() < 16) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 16 || bytes[0] != 1 || std::any_of(bytes.begin() + 1, bytes.begin() + 8, [](uint8_t b) {
          return b != 0;
        })) {
      continue;
    }
    Seed s;
    s.bytes = std::move(bytes);
    s.items = 0;  // layout unknown: only the generic mutations apply
    out.push_back(std::move(s));
  }
  return out;
}

uint64_t interesting_u64(std::mt19937_64& rng, size_t file_size) {
  const uint64_t values[] = {0, 1, 2, 3, 4, 7, 8, 31, 32, 33, 255, 256, 4095, 65536, uint64_t(1) << 31,
                             uint64_t(1) << 32, (uint64_t(1) << 32) - 1, uint64_t(1) << 62, uint64_t(1) << 63,
                             ~uint64_t(0), ~uint64_t(0) - 1, file_size, file_size + 1, file_size / 2};
  if (rng() % 4 == 0) return rng();
  return values[rng() % std::size(values)];
}

void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8 && at + i < f.size(); ++i) f[at + i] = uint8_t(v >> (8 * i));
}

void mutate(std::vector<uint8_t>& f, const Seed& seed, std::mt19937_64& rng) {
  const int rounds = 1 + int(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const size_t n = f.size();
    switch (rng() % 9) {
      case 0:  // bit flip
        if (n) f[rng() % n] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:  // byte write
        if (n) f[rng() % n] = uint8_t(rng());
        break;
      case 2:  // truncation
        f.resize(n ? rng() % n : 0);
        break;
      case 3: {  // a header field: name length, type code, rank or data length
        if (seed.items == 0) break;
        const size_t at = 16 + 32 * (rng() % seed.items) + 8 * (rng() % 4);
        put_u64(f, at, interesting_u64(rng, n));
        break;
      }
      case 4:  // the item count or the padding length
        put_u64(f, rng() % 2 ? 8 : seed.layout.padding_length, interesting_u64(rng, n));
        break;
      case 5: {  // a dimension
        if (seed.layout.padding_length <= seed.layout.shapes) break;
        const size_t dims = (seed.layout.padding_length - seed.layout.shapes) / 4;
        const size_t at = seed.layout.shapes + 4 * (rng() % dims);
        const int32_t values[] = {-1, 0, 1, 2, 3, 1 << 30, 2147483647, -2147483647 - 1, int32_t(rng())};
        const int32_t v = values[rng() % std::size(values)];
        if (at + 4 <= f.size()) std::memcpy(&f[at], &v, 4);
        break;
      }
      case 6: {  // insert a run
        const size_t at = n ? rng() % (n + 1) : 0;
        f.insert(f.begin() + long(at), 1 + rng() % 16, uint8_t(rng()));
        break;
      }
      case 7: {  // remove a run
        if (!n) break;
        const size_t at = rng() % n;
        f.erase(f.begin() + long(at), f.begin() + long(std::min(n, at + 1 + rng() % 16)));
        break;
      }
      case 8:  // any aligned u64
        if (n >= 8) put_u64(f, (rng() % (n / 8)) * 8, interesting_u64(rng, n));
        break;
    }
  }
}

// Every item's bytes lie inside the file or inside its own storage; reading them all lets the
// sanitizer see any that do not.
void check_items(const std::vector<ModelItem>& items, const std::vector<uint8_t>& buffer) {
  const auto* begin = buffer.data();
  const auto* end = buffer.data() + buffer.size();
  unsigned sum = 0;
  for (const ModelItem& item : items) {
    if (item.name.empty() && !item.data) continue;
    const auto* p = static_cast<const uint8_t*>(item.data);
    ASSERT_LE(item.shape.elements * element_size(item.type), item.size) << item.name;
    if (item.size == 0) continue;
    if (item.storage.empty()) {
      ASSERT_TRUE(p >= begin && p <= end && item.size <= uint64_t(end - p)) << item.name;
    } else {
      ASSERT_LE(item.size, item.storage.bytes()) << item.name;
    }
    for (uint64_t i = 0; i < item.size; ++i) sum += p[i];
  }
  volatile unsigned sink = sum;
  (void)sink;
}

TEST(ModelFileFuzz, MutatedFilesAreRefusedOrParsedWithinBounds) {
  int seconds = MERVANE_FUZZ_SECONDS;
  if (const char* s = std::getenv("MERVANE_FUZZ_SECONDS")) seconds = std::atoi(s);
  uint64_t seed_value = 20261217;
  if (const char* s = std::getenv("MERVANE_FUZZ_SEED")) seed_value = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed_value);
  const std::vector<Seed> corpus = seeds();
  ASSERT_GE(corpus.size(), 4u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0, refused = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 64; ++batch) {
      const Seed& seed = corpus[rng() % corpus.size()];
      std::vector<uint8_t> file = seed.bytes;
      mutate(file, seed, rng);
      std::vector<uint8_t> exact(file.begin(), file.end());  // capacity == size
      ++runs;
      try {
        auto items = read_model_items(exact.data(), exact.size());
        check_items(items, exact);
        if (::testing::Test::HasFatalFailure()) {
          FAIL() << "run " << runs << " of seed " << seed_value;
        }
      } catch (const std::runtime_error& e) {
        ++refused;
        ASSERT_EQ(std::string(e.what()).rfind("[mervane] ", 0), 0u) << e.what();
      }
    }
  }
  std::printf("fuzzed %llu files in %d s (%llu refused), seed %llu\n", (unsigned long long)runs, seconds,
              (unsigned long long)refused, (unsigned long long)seed_value);
  EXPECT_GT(runs, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, runs);
}

}  // namespace
}  // namespace mervane
