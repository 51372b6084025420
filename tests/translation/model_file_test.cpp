// The model file reader: well-formed files, the conversions of quantised items, and a table of
// malformed files that must be refused with a "[mervane] " error before anything outside them is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/mapped_file.h"
#include "engine/model_file.h"
#include "model_writer.h"

namespace mervane {
namespace {

using testing::quantised;
using testing::WrittenItem;
using testing::write_model;

// Parses from an exact-size heap copy, so that a read past the end is caught by AddressSanitizer.
std::vector<ModelItem> parse(const std::vector<uint8_t>& file, std::vector<uint8_t>& keep) {
  // Items read in place point into keep, so the caller must hold it for as long as it uses the
  // result. A second call with the same vector replaces the bytes under the items of the first.
  keep = file;
  // The assignment can leave spare capacity from an earlier, larger file, and a short read past
  // the end would land there unnoticed.
  keep.shrink_to_fit();
  return read_model_items(keep.data(), keep.size());
}

// Gives the message of the refusal, or "(no error)" when the file is accepted. That text lacks the
// "[mervane] " prefix, so an accepted file fails the prefix check of the malformed table.
std::string parse_error(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> keep;
  try {
    parse(file, keep);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Overwrites eight bytes in little-endian order, as put_u64 writes them: v = 3 becomes 03 and
// seven zero bytes. Nothing is resized, so at + 8 must not exceed the file's size.
void put_u64_at(std::vector<uint8_t>& file, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) file[at + i] = uint8_t(v >> (8 * i));
}

// Copies the bytes because a multiplier stands directly behind int8 values, for example at offset
// 6, where a float pointer would be misaligned.
float f32_at(const void* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

TEST(ModelFile, NoItemsGivesTheTwoEmptyDerivedEntries) {
  std::vector<uint8_t> keep;
  auto items = parse(write_model({}, 3), keep);
  // The reader appends two entries behind the items of the file, so the exact counts in these
  // tests are the written items plus two.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].name.empty());
  EXPECT_TRUE(items[1].name.empty());
  EXPECT_EQ(items[0].data, nullptr);
}

TEST(ModelFile, PlainItemsAreUsedInPlaceAndTheCursorFollowsDataLengths) {
  std::vector<float> values{1.5f, -2.0f, 3.25f};
  auto fdata = testing::bytes_of(values);
  // The three floats need 12 bytes and are stored with 20. The reader has to step 20 bytes to the
  // next item; a step of 12 would land in the 0xEE filling.
  fdata.resize(fdata.size() + 8, 0xEE);  // more bytes than the values need
  std::vector<int8_t> ints{1, -2, 3, -4};
  std::vector<uint8_t> keep;
  // With the data section at a multiple of 64, the items start 0, 20 and 24 bytes into it. These
  // are multiples of 4, so the floats can stay where they are.
  auto items = parse(write_model({{"decoder_ff_logit_out_b", 0x0404, {3}, fdata},
                                  {"scalar", 0x0404, {}, testing::bytes_of(std::vector<float>{7.0f})},
                                  {"w8", 0x0101, {2, 2}, quantised(ints, 2.0f)}},
                                 testing::kAlignData),
                     keep);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "decoder_ff_logit_out_b");
  EXPECT_EQ(items[0].type, ElementType::float32);
  EXPECT_EQ(items[0].shape.dims, (std::vector<uint64_t>{3}));
  // The size of an item used in place is its stored data length, not the 12 bytes its shape needs.
  EXPECT_EQ(items[0].size, 20u);
  // Empty storage means that the item owns no copy; the two range checks below confirm that data
  // points into the parsed bytes.
  EXPECT_TRUE(items[0].storage.empty());
  const auto* base = keep.data();
  EXPECT_GE(static_cast<const uint8_t*>(items[0].data), base);
  EXPECT_LT(static_cast<const uint8_t*>(items[0].data), base + keep.size());
  EXPECT_EQ(f32_at(static_cast<const char*>(items[0].data) + 8), 3.25f);
  // Rank 0 holds one element, found right after the 20 bytes of the first item.
  EXPECT_EQ(items[1].shape.elements, 1u);
  EXPECT_EQ(f32_at(items[1].data), 7.0f);
  EXPECT_EQ(items[2].type, ElementType::int8);
  EXPECT_EQ(static_cast<const int8_t*>(items[2].data)[3], -4);
  // The item was written with its multiplier behind the four values, and its length of 8 covers
  // both.
  EXPECT_EQ(f32_at(static_cast<const int8_t*>(items[2].data) + 4), 2.0f);
}

TEST(ModelFile, FloatsAtAnOddPlaceAreCopiedToAlignedMemory) {
  // A 3-byte name puts the data of the second item at an odd offset.
  std::vector<float> values{0.5f, 0.25f};
  std::vector<uint8_t> keep;
  // Headers, names, shapes and padding length take 16 + 64 + 6 + 8 + 8 = 102 bytes. The three int8
  // values of the first item then push the floats to offset 105.
  auto items = parse(write_model({{"odd", 0x0101, {3}, {1, 2, 3}}, {"f", 0x0404, {2}, testing::bytes_of(values)}}),
                     keep);
  ASSERT_EQ(items[1].name, "f");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(items[1].data) % 4, 0u);
  EXPECT_EQ(static_cast<const float*>(items[1].data)[1], 0.25f);

  // An empty float item at an odd place has nothing to copy.
  auto empty = parse(write_model({{"odd", 0x0101, {3}, {1, 2, 3}}, {"f", 0x0404, {0}, {}}}), keep);
  // Since keep now holds the second file, the in-place items of the first parse must not be read
  // any more.
  EXPECT_EQ(empty[1].size, 0u);
}

TEST(ModelFile, QuantisedEmbeddingBecomesFloatAndGivesTheOutputWeight) {
  // Wemb [V=2, D=3]: the derived weight is [3, 2] with the same bytes, -128 clamped to -127.
  std::vector<int8_t> q{-128, 4, 8, 127, -4, 0};
  std::vector<uint8_t> keep;
  auto items = parse(write_model({{"Wemb", 0x4101, {2, 3}, quantised(q, 4.0f)}}), keep);
  ASSERT_EQ(items.size(), 3u);
  const ModelItem& emb = items[0];
  EXPECT_EQ(emb.type, ElementType::float32);
  EXPECT_EQ(emb.size, 24u);
  const float* v = static_cast<const float*>(emb.data);
  // The float values come from the unclamped bytes: -128 / 4 = -32, where a clamped -127 would
  // give -31.75. Only the int8 weight is clamped.
  EXPECT_EQ(v[0], -32.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[3], 31.75f);
  const ModelItem& out = items[1];
  EXPECT_EQ(out.name, "Wemb_intgemm8");
  EXPECT_EQ(out.type, ElementType::int8);
  EXPECT_EQ(out.shape.dims, (std::vector<uint64_t>{3, 2}));
  // Six values plus the four bytes of the multiplier. The dimensions are swapped but the values
  // keep their order, so nothing is transposed.
  EXPECT_EQ(out.size, 10u);
  const int8_t* w = static_cast<const int8_t*>(out.data);
  EXPECT_EQ(std::vector<int8_t>(w, w + 6), (std::vector<int8_t>{-127, 4, 8, 127, -4, 0}));
  EXPECT_EQ(f32_at(w + 6), 4.0f);
  EXPECT_TRUE(items[2].name.empty());
}

TEST(ModelFile, EncoderAndDecoderEmbeddingsFillOnlyTheDecoderEntry) {
  std::vector<int8_t> q{1, 2, 3, 4};
  std::vector<uint8_t> keep;
  // Three items are written, so the derived entries stand at 3 and 4. The multiplier item is
  // itself quantised and is divided by its own factor: -90 / 3 = -30, stored as one float.
  auto items = parse(write_model({{"encoder_Wemb", 0x4101, {2, 2}, quantised(q, 2.0f)},
                                  {"decoder_Wemb", 0x4101, {2, 2}, quantised(q, 2.0f)},
                                  {"decoder_Wemb_QuantMultA", 0x4101, {1}, quantised({-90}, 3.0f)}}),
                     keep);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].type, ElementType::float32);
  EXPECT_EQ(items[2].type, ElementType::float32);
  EXPECT_EQ(items[2].size, 4u);
  EXPECT_EQ(f32_at(items[2].data), -30.0f);
  // The first derived entry belongs to the name "Wemb", which this file lacks. An encoder
  // embedding does not fill it.
  EXPECT_TRUE(items[3].name.empty());
  EXPECT_EQ(items[4].name, "decoder_Wemb_intgemm8");
}

TEST(ModelFile, FloatEmbeddingIsUsedInPlaceWithoutDerivedEntry) {
  std::vector<uint8_t> keep;
  auto items = parse(
      write_model({{"Wemb", 0x0404, {1, 2}, testing::bytes_of(std::vector<float>{1, 2})}}, testing::kAlignData), keep);
  EXPECT_TRUE(items[0].storage.empty());
  // An output weight is derived from quantised embeddings only; a float one leaves the entry
  // unnamed.
  EXPECT_TRUE(items[1].name.empty());
}

TEST(ModelFile, OtherQuantisedWeightsBecomeInt8WithTheMultiplierBehind) {
  std::vector<int8_t> q{1, -2, 3, -4, 5, -6};
  auto data = quantised(q, 8.0f);
  // The item now has 6 + 4 + 5 = 15 bytes. Its converted form has size 10, but the next item must
  // still be looked for 15 bytes further on.
  data.resize(data.size() + 5, 0);  // the data length may exceed what the weight needs
  std::vector<uint8_t> keep;
  // The leading 1 in the shape is accepted because just two dimensions differ from one.
  auto items = parse(write_model({{"encoder_l1_ffn_W1", 0x4101, {1, 2, 3}, data}, {"x", 0x0101, {1}, {9}}}), keep);
  EXPECT_EQ(items[0].type, ElementType::int8);
  EXPECT_EQ(items[0].size, 10u);
  // The file is written without padding and its data starts at offset 124, so the 64-byte
  // alignment comes from the memory the reader converts into.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(items[0].data) % 64, 0u);
  EXPECT_EQ(f32_at(static_cast<const int8_t*>(items[0].data) + 6), 8.0f);
  EXPECT_EQ(static_cast<const int8_t*>(items[1].data)[0], 9);
}

TEST(ModelFile, MalformedFilesAreRefused) {
  testing::Layout layout;
  // The first item's header starts at 16: name length at 16, type at 24, rank at 32, data length
  // at 40. The cases overwrite these offsets in copies of this file, and take the padding's place
  // from layout.
  const std::vector<uint8_t> good = write_model(
      {{"encoder_l1_self_Wq", 0x4101, {2, 2}, quantised({1, 2, 3, 4}, 1.0f)}, {"b", 0x0404, {2}, std::vector<uint8_t>(8)}},
      2, 1, &layout);
  // The expected text is a part of the message. A std::function holds both the makers that capture
  // the good file and those that capture nothing.
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    const char* expected;
  };
  // Several values are chosen to defeat unchecked arithmetic. A rank of 2^62 times 4 bytes wraps
  // to 0 in 64 bits, and three dimensions of 2147483647 multiply to about 2^93. The shape {0, 4,
  // 4} has no elements, so its dimensions must be checked rather than their product. With an item
  // count of 3, name bytes are read as a header, and only the common prefix is expected.
  const Case cases[] = {
      {"empty", [] { return std::vector<uint8_t>{}; }, "truncated version field"},
      {"seven bytes", [] { return std::vector<uint8_t>(7, 0); }, "truncated version field"},
      {"version 2", [] { return write_model({}, 0, 2); },
       "[mervane] model file binary version mismatch: file is v2, mervane expects v1 (re-download or regenerate the model)"},
      {"no item count", [] { return std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}; }, "truncated item count"},
      {"huge item count", [&] { auto f = good; put_u64_at(f, 8, ~uint64_t(0)); return f; }, "does not fit in the file"},
      {"item count one too many", [&] { auto f = good; put_u64_at(f, 8, 3); return f; }, "[mervane] model file"},
      {"unknown type", [] { return write_model({{"x", 0x0204, {1}, {0}}}); },
       "[mervane] model file contains an incompatible tensor type (516)"},
      {"name length 0", [&] { auto f = good; put_u64_at(f, 16, 0); return f; }, "name length of 0"},
      {"name past the end", [&] { auto f = good; put_u64_at(f, 16, ~uint64_t(0)); return f; }, "truncated item name"},
      {"rank past the end", [&] { auto f = good; put_u64_at(f, 16 + 16, uint64_t(1) << 62); return f; },
       "rank beyond the file"},
      {"negative dimension", [] { return write_model({{"x", 0x0101, {-1}, {0}}}); }, "negative dimension"},
      {"element count overflow",
       [] { return write_model({{"x", 0x0101, {2147483647, 2147483647, 2147483647}, {0}}}); }, "overflows"},
      {"padding past the end", [&] { auto f = good; put_u64_at(f, layout.padding_length, 1u << 30); return f; },
       "truncated padding"},
      {"data length past the end", [&] { auto f = good; put_u64_at(f, 16 + 24, 1u << 20); return f; },
       "truncated data section"},
      {"truncated data", [&] { auto f = good; f.resize(f.size() - 1); return f; }, "truncated data section"},
      {"floats shorter than the shape", [] { return write_model({{"b", 0x0404, {3}, std::vector<uint8_t>(11)}}); },
       "fewer bytes than its shape needs"},
      {"int8 shorter than the shape", [] { return write_model({{"w", 0x0101, {2, 3}, std::vector<uint8_t>(5)}}); },
       "fewer bytes than its shape needs"},
      {"quantised weight of rank 1", [] { return write_model({{"w", 0x4101, {4}, quantised({1, 2, 3, 4}, 1)}}); },
       "rank below 2"},
      {"quantised weight without multiplier",
       [] { return write_model({{"w", 0x4101, {2, 2}, std::vector<uint8_t>(6)}}); }, "too short"},
      {"quantised weight of three real dimensions",
       [] { return write_model({{"w", 0x4101, {2, 2, 2}, quantised(std::vector<int8_t>(8), 1)}}); },
       "more than two non-unit dimensions"},
      {"embedding without multiplier", [] { return write_model({{"Wemb", 0x4101, {2, 2}, std::vector<uint8_t>(4)}}); },
       "too short"},
      {"embedding of no rows with a third dimension",
       [] { return write_model({{"Wemb", 0x4101, {0, 4, 4}, quantised({}, 1)}}); }, "more than two non-unit"},
      {"target embedding of three real dimensions",
       [] { return write_model({{"decoder_Wemb", 0x4101, {2, 2, 2}, quantised(std::vector<int8_t>(8), 1)}}); },
       "more than two non-unit"},
      {"embedding multiplier without value",
       [] { return write_model({{"Wemb_QuantMultA", 0x4101, {0}, quantised({}, 1)}}); }, "exactly one value"},
      // Found by the fuzz loop: converted to one float, a shape of two values would promise 8 bytes.
      {"embedding multiplier of two values",
       [] { return write_model({{"decoder_Wemb_QuantMultA", 0x4101, {2}, quantised({3, 4}, 1)}}); },
       "exactly one value"},
  };
  for (const Case& c : cases) {
    const std::string error = parse_error(c.make());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error.rfind("[mervane] ", 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
  }
}

// The model files the project's model tools write (tests/fixtures/translation) are read whole.
TEST(ModelFile, CommittedModelFixturesParse) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "BRELO_SOURCE_DIR is not set";
  const std::filesystem::path fixtures = std::filesystem::path(source) / "tests" / "fixtures" / "translation";
  std::error_code ec;
  int parsed = 0;
  // With an error code, a missing directory gives an empty loop instead of an exception, and the
  // test ends as skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.find("intgemm8.bin") == std::string::npos) continue;
    // The mapping must outlive the items, which may point into it; both end with the loop's pass.
    MappedFile file = MappedFile::open(entry.path().string());
    auto items = read_model_items(file);
    // The two derived entries are there even for an empty file, so more than two means that real
    // items were read.
    EXPECT_GT(items.size(), 2u) << name;
    ++parsed;
  }
  if (parsed == 0) GTEST_SKIP() << "no model fixture in " << fixtures;
}

TEST(MappedFile, MapsAWholeFileAndReportsFailuresWithThePath) {
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("mervane-mapped-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "model.bin").string();
  const std::vector<uint8_t> file = write_model({{"b", 0x0404, {1}, testing::bytes_of(std::vector<float>{2})}});
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before it is mapped.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

  MappedFile mapped = MappedFile::open(path);
  EXPECT_EQ(mapped.length(), file.size());
  EXPECT_GE(mapped.descriptor(), 0);
  auto items = read_model_items(mapped);
  EXPECT_EQ(f32_at(items[0].data), 2.0f);

  MappedFile moved = std::move(mapped);
  // The source of a move must give up its address and descriptor, or two objects would release the
  // same mapping.
  EXPECT_EQ(mapped.address(), nullptr);
  EXPECT_EQ(mapped.descriptor(), -1);
  EXPECT_EQ(mapped.length(), 0u);
  EXPECT_NE(moved.address(), nullptr);

  const std::string empty = (dir / "empty.bin").string();
  // This leaves a file of length zero, which opens normally but cannot be mapped, so the mmap
  // message is expected.
  std::ofstream(empty, std::ios::binary).close();
  try {
    MappedFile::open(empty);
    ADD_FAILURE() << "an empty file was mapped";
  } catch (const std::runtime_error& e) {
    // The comparison is exact: these system failures carry the path and no "[mervane] " prefix.
    EXPECT_EQ(std::string(e.what()), "Failed to mmap file: " + empty);
  }
  const std::string missing = (dir / "missing.bin").string();
  try {
    MappedFile::open(missing);
    ADD_FAILURE() << "a missing file was mapped";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + missing);
  }
  MappedFile none;
  EXPECT_EQ(none.descriptor(), -1);
  EXPECT_EQ(none.address(), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mervane
