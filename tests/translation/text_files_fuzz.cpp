// Mutation fuzzing of the vocabulary and shortlist loaders: the committed fixtures and files written
// here, mutated at random (bit flips, byte writes, truncations, overwritten header words, counts and
// offsets, inserted and removed runs), each loaded from an exact-size heap buffer. A file is either
// refused with a "[mervane] " error or loads into something that then encodes, decodes and gives allowed
// target ids inside its bounds; any other outcome, or a read outside the buffer (caught by
// AddressSanitizer), fails.
//
// Runs MERVANE_TEXT_FUZZ_SECONDS seconds (30 in sanitizer builds, 3 otherwise); MERVANE_FUZZ_SECONDS and
// MERVANE_FUZZ_SEED override the duration and the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/shortlist.h"
#include "engine/vocabulary.h"
#include "text_files_writer.h"

#ifndef MERVANE_TEXT_FUZZ_SECONDS
#define MERVANE_TEXT_FUZZ_SECONDS 3
#endif

namespace mervane {
namespace {

std::vector<uint8_t> read_fixture(const char* name) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(source ? source : "") / "tests" / "fixtures" / "translation" / name,
                   std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> as_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) {
  for (int i = 0; i < 8 && at + i < f.size(); ++i) f[at + i] = uint8_t(v >> (8 * i));
}

uint64_t interesting_u64(std::mt19937_64& rng, size_t file_size) {
  const uint64_t values[] = {0, 1, 2, 3, 7, 8, 99, 100, 799, 800, 801, 65536, uint64_t(1) << 31, uint64_t(1) << 32,
                             uint64_t(1) << 61, uint64_t(1) << 62, (uint64_t(1) << 62) + 1, uint64_t(1) << 63,
                             ~uint64_t(0), file_size, file_size / 4, file_size / 8};
  if (rng() % 4 == 0) return rng();
  return values[rng() % std::size(values)];
}

// Generic byte mutations, plus (for shortlists) words of the header and the offset table.
void mutate(std::vector<uint8_t>& f, bool shortlist, std::mt19937_64& rng) {
  const int rounds = 1 + int(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    const size_t n = f.size();
    switch (rng() % (shortlist ? 8 : 6)) {
      case 0:
        if (n) f[rng() % n] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (n) f[rng() % n] = uint8_t(rng());
        break;
      case 2:
        f.resize(n ? rng() % n : 0);
        break;
      case 3: {
        const size_t at = n ? rng() % (n + 1) : 0;
        f.insert(f.begin() + long(at), 1 + rng() % 16, uint8_t(rng()));
        break;
      }
      case 4: {
        if (!n) break;
        const size_t at = rng() % n;
        f.erase(f.begin() + long(at), f.begin() + long(std::min(n, at + 1 + rng() % 16)));
        break;
      }
      case 5:  // a run of bytes copied from elsewhere in the file (repeats protocol buffer fields)
        if (n > 8) {
          const size_t from = rng() % n, len = std::min<size_t>(1 + rng() % 64, n - from);
          const size_t to = rng() % n;
          std::vector<uint8_t> run(f.begin() + long(from), f.begin() + long(from + len));
          f.insert(f.begin() + long(to), run.begin(), run.end());
        }
        break;
      case 6:  // a header word: first, best, W or S
        put_u64(f, 16 + 8 * (rng() % 4), interesting_u64(rng, n));
        break;
      case 7:  // an offset
        if (n >= 56) put_u64(f, 48 + 8 * (rng() % ((n - 48) / 8)), interesting_u64(rng, n));
        break;
    }
  }
}

void check_vocabulary(const Vocabulary& v, std::mt19937_64& rng) {
  ASSERT_GT(v.size(), 0u);
  ASSERT_LT(v.eos_id(), v.size());
  const std::string texts[] = {"", "la maison", "  Il y a 12 grenouilles .  ", "\xe2\x96\x81\xe2\x96\x81 x",
                               std::string(300, 'a')};
  for (const std::string& text : texts) {
    const SegmentedText s = segment_text(v, text, 2 + rng() % 8);
    ASSERT_EQ(s.source.text, text);
    ASSERT_EQ(s.source.gaps.size(), s.segments.size() + 1);
    ASSERT_EQ(s.source.offsets.back(), text.size());
    ASSERT_TRUE(std::is_sorted(s.source.offsets.begin(), s.source.offsets.end()));
  }
  std::vector<uint32_t> ids(1 + rng() % 12);
  for (uint32_t& id : ids) id = uint32_t(rng() % (v.size() + 4));
  std::string out;
  for (const Range& r : decode_with_ranges(v, ids, out, rng() % 2 == 0)) {
    ASSERT_TRUE(r.data() >= out.data() && r.data() + r.size() <= out.data() + out.size());
  }
}

TEST(TextFilesFuzz, MutatedVocabulariesAndShortlistsAreRefusedOrUsedWithinBounds) {
  int seconds = MERVANE_TEXT_FUZZ_SECONDS;
  if (const char* s = std::getenv("MERVANE_FUZZ_SECONDS")) seconds = std::atoi(s);
  uint64_t seed_value = 20261217;
  if (const char* s = std::getenv("MERVANE_FUZZ_SEED")) seed_value = std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed_value);

  using testing::pieces_with_specials;
  using testing::vocabulary_bytes;
  std::vector<std::vector<uint8_t>> vocabularies{read_fixture("vocab.fren.spm")};
  const std::vector<std::string> pieces{"\u2581la", "\u2581maison", "a", "l", "m", "\u258112", "1", "2", "\u2581"};
  for (int type = 1; type <= 4; ++type) vocabularies.push_back(as_bytes(vocabulary_bytes(pieces_with_specials(pieces), type)));
  ASSERT_GT(vocabularies[0].size(), 1000u);

  Vocabulary fixture_vocabulary;
  fixture_vocabulary.load(vocabularies[0].data(), vocabularies[0].size());
  Vocabulary small;
  small.load(vocabularies[1].data(), vocabularies[1].size());
  struct ShortlistSeed {
    std::vector<uint8_t> bytes;
    const Vocabulary* vocabulary;
  };
  std::vector<ShortlistSeed> shortlists{{read_fixture("lex.fren.s2t.bin"), &fixture_vocabulary},
                                        {testing::shortlist_bytes(4, {{5, 6}, {}, {7, 3, 11}, {}}), &small},
                                        {testing::shortlist_bytes(0, {{}}), &small}};
  ASSERT_GT(shortlists[0].bytes.size(), 48u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0, refused = 0, vocabulary_runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 16; ++batch) {
      ++runs;
      // One vocabulary in eight: the fixture takes most of the time, so the small ones come more often.
      if (rng() % 8 == 0) {
        ++vocabulary_runs;
        const auto& seed = vocabularies[rng() % 16 == 0 ? 0 : 1 + rng() % (vocabularies.size() - 1)];
        std::vector<uint8_t> file = seed;
        mutate(file, false, rng);
        std::vector<uint8_t> exact(file.begin(), file.end());
        Vocabulary v;
        try {
          v.load(exact.data(), exact.size());
        } catch (const std::runtime_error& e) {
          ++refused;
          ASSERT_EQ(std::string(e.what()).rfind("[mervane] ", 0), 0u) << e.what();
          continue;
        }
        check_vocabulary(v, rng);
        if (::testing::Test::HasFatalFailure()) FAIL() << "run " << runs << " of seed " << seed_value;
        continue;
      }
      const ShortlistSeed& seed = shortlists[rng() % shortlists.size()];
      std::vector<uint8_t> file = seed.bytes;
      mutate(file, true, rng);
      std::vector<uint8_t> exact(file.begin(), file.end());
      const Vocabulary* vocabulary = seed.vocabulary;
      try {
        Shortlist s(exact.data(), exact.size(), vocabulary, vocabulary, rng() % 2 == 0, rng() % 2 == 0);
        std::vector<uint32_t> source(rng() % 40);
        for (uint32_t& id : source) id = rng() % 3 == 0 ? uint32_t(rng()) : uint32_t(rng() % (vocabulary->size() + 2));
        const auto allowed = s.allowed_targets(source, rng() % 2 ? 1000 : rng() % 70);
        ASSERT_TRUE(std::adjacent_find(allowed.begin(), allowed.end(), std::greater_equal<uint32_t>()) == allowed.end());
        if (!allowed.empty()) ASSERT_LT(allowed.back(), vocabulary->size());
      } catch (const std::runtime_error& e) {
        ++refused;
        ASSERT_EQ(std::string(e.what()).rfind("[mervane] ", 0), 0u) << e.what();
      }
    }
  }
  std::printf("fuzzed %llu files (%llu vocabularies) in %d s (%llu refused), seed %llu\n", (unsigned long long)runs,
              (unsigned long long)vocabulary_runs, seconds, (unsigned long long)refused,
              (unsigned long long)seed_value);
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, runs);
}

}  // namespace
}  // namespace mervane
