// The lexical shortlist: the file's checks and their messages, and the allowed target ids of a request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

#include "engine/shortlist.h"
#include "text_files_writer.h"

namespace mervane {
namespace {

using testing::pieces_with_specials;
using testing::shortlist_bytes;
using testing::vocabulary_bytes;

std::filesystem::path fixtures() {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return std::filesystem::path(source ? source : "") / "tests" / "fixtures" / "translation";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A vocabulary of `size` pieces: the three specials, then "▁w<i>", with the given pieces placed at
// their ids.
std::unique_ptr<Vocabulary> make_vocabulary(size_t size, const std::vector<std::pair<size_t, std::string>>& placed = {}) {
  std::vector<std::string> rest;
  for (size_t i = 3; i < size; ++i) rest.push_back("\u2581w" + std::to_string(i));
  for (const auto& [id, piece] : placed) rest.at(id - 3) = piece;
  const std::string bytes = vocabulary_bytes(pieces_with_specials(rest));
  auto v = std::make_unique<Vocabulary>();
  v->load(bytes.data(), bytes.size());
  return v;
}

std::string load_error(const std::vector<uint8_t>& file, const Vocabulary& vocabulary, bool verify) {
  try {
    Shortlist s(file.data(), file.size(), &vocabulary, &vocabulary, false, verify);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(&f[at], &v, 8); }

TEST(Shortlist, MalformedFilesAreRefusedWithTheirMessage) {
  const auto vocabulary = make_vocabulary(40);
  const auto good = shortlist_bytes(4, {{5, 6}, {}, {7}});
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool verify;
    std::string error;  // empty: loads
  };
  std::vector<Case> cases;
  cases.push_back({"47 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 47), false,
                   "[mervane] shortlist file too short to contain a header (size 47); re-download lex.*.s2t.bin"});
  cases.push_back({"empty", {}, false,
                   "[mervane] shortlist file too short to contain a header (size 0); re-download lex.*.s2t.bin"});
  {
    auto f = good;
    f[0] ^= 1;
    cases.push_back({"magic", f, false,
                     "[mervane] shortlist file: wrong magic number (not a mervane lex.*.s2t.bin, or corrupt)"});
  }
  {
    std::vector<uint8_t> f(200, 0);
    put_u64(f, 0, kShortlistMagic);
    put_u64(f, 32, 10);
    put_u64(f, 40, 20);
    cases.push_back({"W 10 S 20 in 200 bytes", f, false,
                     "[mervane] shortlist file size mismatch: header claims 208 bytes but file is 200 (truncated or "
                     "corrupt)"});
  }
  {
    // 48 + 8W + 4S wraps around 2^64 to exactly the file's length.
    auto f = good;
    ASSERT_EQ(f.size(), 92u);
    put_u64(f, 32, 5);
    put_u64(f, 40, (uint64_t(1) << 62) + 1);
    cases.push_back({"counts that wrap to the length", f, false,
                     "[mervane] shortlist file size mismatch: header claims 18446744073709551708 bytes but file is 92 "
                     "(truncated or corrupt)"});
  }
  {
    const uint64_t wrong = 12345;
    cases.push_back({"checksum, verified", shortlist_bytes(4, {{5, 6}, {}, {7}}, &wrong), true,
                     "[mervane] shortlist file: checksum mismatch (corrupt lex.*.s2t.bin); re-download the model"});
    cases.push_back({"checksum, not verified", shortlist_bytes(4, {{5, 6}, {}, {7}}, &wrong), false, ""});
  }
  cases.push_back({"valid, verified", good, true, ""});
  // The tables are checked with or without verification: nothing reads them unchecked.
  for (bool verify : {false, true}) {
    auto f = good;
    put_u64(f, 48 + 8, 3);  // offsets[1] = S: the strict rule of verification; unverified, it lists nothing
    testing::reseal(f);
    cases.push_back({"offset at S", f, verify,
                     verify ? "[mervane] shortlist file: offset table not within shortlist size (corrupt lex.*.s2t.bin)"
                            : ""});
    f = good;
    put_u64(f, 48 + 8, 4);  // past S
    testing::reseal(f);
    cases.push_back({"offset past S", f, verify,
                     "[mervane] shortlist file: offset table not within shortlist size (corrupt lex.*.s2t.bin)"});
    f = good;
    put_u64(f, 48 + 8, ~uint64_t(0));
    testing::reseal(f);
    cases.push_back({"offset huge", f, verify,
                     "[mervane] shortlist file: offset table not within shortlist size (corrupt lex.*.s2t.bin)"});
    f = good;
    put_u64(f, 48 + 24, 2);  // last offset below S
    testing::reseal(f);
    cases.push_back({"last offset", f, verify,
                     "[mervane] shortlist file: word_to_offset != shortlist_size (corrupt lex.*.s2t.bin)"});
    f = good;
    const uint32_t big = 40;  // the vocabulary's size
    std::memcpy(&f[48 + 32 + 4], &big, 4);
    testing::reseal(f);
    cases.push_back({"id past the vocabulary", f, verify,
                     "[mervane] shortlist file: indices out of bounds (corrupt lex.*.s2t.bin or wrong vocab)"});
  }
  {
    std::vector<uint8_t> f(48, 0);
    put_u64(f, 0, kShortlistMagic);
    cases.push_back({"no offset table", f, false, "[mervane] shortlist file: empty offset table (corrupt lex.*.s2t.bin)"});
  }
  {
    // One offset and no ids: a valid file that lists nothing.
    std::vector<uint8_t> f(56, 0);
    put_u64(f, 0, kShortlistMagic);
    put_u64(f, 32, 1);
    cases.push_back({"one offset, no ids", f, false, ""});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(c.file, *vocabulary, c.verify), c.error) << c.name;
  }
}

TEST(Shortlist, HeaderFieldsAndNumericTargets) {
  const auto vocabulary = make_vocabulary(
      20, {{3, "7"}, {4, "\u258112"}, {5, "\u2581"}, {6, "1a"}, {7, "-3"}, {8, "\u2581\u2581"}, {9, "0042"},
           {10, "\u25817x"}, {11, "\u2581\u25811"}});
  const auto file = shortlist_bytes(7, {{1}, {2}}, nullptr, 9);
  Shortlist s(file.data(), file.size(), vocabulary.get(), vocabulary.get(), false, true);
  EXPECT_EQ(s.first(), 7u);
  EXPECT_EQ(s.best(), 9u);
  EXPECT_EQ(s.offset_count(), 3u);
  EXPECT_EQ(s.id_count(), 2u);
  // Digits alone, or one leading mark then digits; not the mark alone, mixed pieces, signs, two marks.
  EXPECT_EQ(s.numeric_targets(), (std::vector<uint32_t>{3, 4, 9}));
}

struct AllowedFixture {
  std::unique_ptr<Vocabulary> vocabulary;
  std::vector<uint8_t> file;
  std::unique_ptr<Shortlist> shortlist;

  AllowedFixture(size_t size, uint64_t first, std::vector<std::vector<uint32_t>> lists,
                 std::vector<std::pair<size_t, std::string>> placed = {}, bool shared = false)
      : vocabulary(make_vocabulary(size, placed)), file(shortlist_bytes(first, lists)) {
    // Unverified, as models load them: trailing empty lists end at S.
    shortlist = std::make_unique<Shortlist>(file.data(), file.size(), vocabulary.get(), vocabulary.get(), shared, false);
  }
};

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> out;
  for (uint32_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::vector<uint32_t> sorted_union(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

TEST(Shortlist, AllowedTargetsFillToTheMinimumAndAMultipleOfEight) {
  // 150 listed ids above 100, spread so that the padding from 100 upward has to skip some of them.
  std::vector<uint32_t> listed;
  for (uint32_t i = 0; i < 150; ++i) listed.push_back(105 + 7 * i);
  std::vector<std::vector<uint32_t>> lists(40);
  lists[30] = std::vector<uint32_t>(listed.begin(), listed.begin() + 100);
  lists[31] = std::vector<uint32_t>(listed.begin() + 100, listed.end());
  AllowedFixture f(32000, 100, lists);
  const std::vector<uint32_t> source{30, 31, 1};

  // 100 + 150 = 250 ids, then the smallest free ids from 100 up until there are 1000.
  auto allowed = f.shortlist->allowed_targets(source, 1000);
  ASSERT_EQ(allowed.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));
  auto expected = sorted_union(range(0, 100), listed);
  for (uint32_t k = 100; expected.size() < 1000; ++k) {
    if (!std::binary_search(expected.begin(), expected.end(), k)) expected = sorted_union(expected, {k});
  }
  EXPECT_EQ(allowed, expected);

  // 1003 ids after the lists: five more from 100 upward, 1008 in all.
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 903; ++i) many.push_back(200 + 3 * i);
  lists[32] = many;
  AllowedFixture g(32000, 100, lists);
  allowed = g.shortlist->allowed_targets(std::vector<uint32_t>{32}, 1000);
  ASSERT_EQ(allowed.size(), 1008u);
  expected = sorted_union(range(0, 100), many);
  expected = sorted_union(expected, {100, 101, 102, 103, 104});
  EXPECT_EQ(allowed, expected);

  // The same source id several times, in any order, gives the same result.
  EXPECT_EQ(g.shortlist->allowed_targets(std::vector<uint32_t>{32, 32, 1, 32}, 1000), allowed);
}

TEST(Shortlist, AllowedTargetsEdgeCases) {
  // A target vocabulary smaller than the minimum: every id.
  {
    AllowedFixture f(600, 100, std::vector<std::vector<uint32_t>>(600, std::vector<uint32_t>{}));
    EXPECT_EQ(f.shortlist->allowed_targets(std::vector<uint32_t>{5, 1}, 1000), range(0, 600));
  }
  // `first` beyond the vocabulary: capped, no padding ids past the end.
  {
    AllowedFixture f(30, 1000, {{}});
    EXPECT_EQ(f.shortlist->allowed_targets(std::vector<uint32_t>{}, 8), range(0, 30));
  }
  // A numeric source piece brings every numeric target piece, then padding to a multiple of 8.
  {
    std::vector<std::vector<uint32_t>> lists(60);
    lists[20] = {50};
    AllowedFixture f(60, 8, lists, {{20, "\u258112"}, {40, "3"}, {41, "\u25814"}, {55, "\u25819"}});
    const auto with_number = f.shortlist->allowed_targets(std::vector<uint32_t>{20, 1}, 8);
    // 0…7 and 50 from the list: 9 ids, padded to 16 with 8…14; then the numeric pieces 20, 40, 41 and
    // 55 make 20, padded to 24 with 15…18.
    EXPECT_EQ(with_number, sorted_union(range(0, 19), {20, 40, 41, 50, 55}));
    EXPECT_EQ(with_number.size() % 8, 0u);
    const auto without = f.shortlist->allowed_targets(std::vector<uint32_t>{21, 1}, 8);
    EXPECT_EQ(without, range(0, 8));
  }
  // Shared vocabularies: the source ids themselves are allowed.
  {
    AllowedFixture f(100, 4, std::vector<std::vector<uint32_t>>(100), {}, true);
    EXPECT_EQ(f.shortlist->allowed_targets(std::vector<uint32_t>{90, 91, 92, 93}, 8), sorted_union(range(0, 4), {90, 91, 92, 93}));
  }
  // Source ids past the offset table or the source vocabulary list nothing and read nothing.
  {
    AllowedFixture f(50, 4, {{9}, {10}});
    EXPECT_EQ(f.shortlist->allowed_targets(std::vector<uint32_t>{1, 2, 3, 49, 50, 0xFFFFFFFFu}, 8),
              sorted_union(range(0, 4), {4, 5, 6, 10}));
  }
}

TEST(Shortlist, FixtureGivesTheReferenceAllowedSizes) {
  const std::string vocab_bytes = read_file(fixtures() / "vocab.fren.spm");
  const std::string lex = read_file(fixtures() / "lex.fren.s2t.bin");
  ASSERT_FALSE(vocab_bytes.empty());
  Vocabulary vocabulary;
  vocabulary.load(vocab_bytes.data(), vocab_bytes.size());
  Shortlist shortlist(reinterpret_cast<const unsigned char*>(lex.data()), lex.size(), &vocabulary, &vocabulary, false,
                      true);
  const auto golden = nlohmann::json::parse(read_file(fixtures() / "golden.json"));
  const size_t tight = golden["tight_minimum"];
  const size_t service = golden["service_minimum"];
  for (const auto& sentence : golden["sentences"]) {
    const std::vector<uint32_t> ids = sentence["source_ids"].get<std::vector<uint32_t>>();
    const auto allowed = shortlist.allowed_targets(ids, tight);
    ASSERT_EQ(allowed.size(), sentence["tight_allowed"].get<size_t>()) << sentence["source"];
    for (uint32_t t : sentence["tight"].get<std::vector<uint32_t>>()) {
      ASSERT_TRUE(std::binary_search(allowed.begin(), allowed.end(), t)) << sentence["source"] << " " << t;
    }
    ASSERT_EQ(shortlist.allowed_targets(ids, service).size(), vocabulary.size());
  }
}

}  // namespace
}  // namespace mervane
