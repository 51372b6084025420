// Vocabularies and text segmentation: loading from bytes, pieces with their source ranges, the wrap into
// segments, decoding with ranges, and the MarkedText that records both sides.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "engine/vocabulary.h"
#include "text_files_writer.h"

namespace mervane {
namespace {

std::filesystem::path fixtures() {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return std::filesystem::path(source ? source : "") / "tests" / "fixtures" / "translation";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const Vocabulary& fixture_vocabulary() {
  static const Vocabulary* v = [] {
    static const std::string bytes = read_file(fixtures() / "vocab.fren.spm");
    auto* vocabulary = new Vocabulary;
    vocabulary->load(bytes.data(), bytes.size());
    return vocabulary;
  }();
  return *v;
}

const nlohmann::json& golden() {
  static const nlohmann::json g = nlohmann::json::parse(read_file(fixtures() / "golden.json"));
  return g;
}

// The tokens tile the text, every sentence's words cover exactly the bytes of its pieces, and the
// end-of-sentence token of each sentence is empty and sits at the end of its last piece.
void expect_well_formed(const MarkedText& m, const std::vector<Segment>& segments) {
  ASSERT_EQ(m.offsets.front(), 0u);
  ASSERT_EQ(m.offsets.back(), m.text.size());
  ASSERT_TRUE(std::is_sorted(m.offsets.begin(), m.offsets.end()));
  ASSERT_EQ(m.gaps.size(), segments.size() + 1);
  ASSERT_EQ(m.gaps.front(), 0u);
  ASSERT_EQ(m.gaps.back(), m.token_count() - 1);
  for (size_t i = 0; i < segments.size(); ++i) {
    // One word per id, the end-of-sentence id included.
    ASSERT_EQ(m.gaps[i + 1] - m.gaps[i] - 1, segments[i].size());
    EXPECT_TRUE(m.token(m.gaps[i + 1] - 1).empty());
  }
}

TEST(Vocabulary, FixtureEncodesTheGoldenSourceIds) {
  const Vocabulary& v = fixture_vocabulary();
  EXPECT_EQ(v.size(), 800u);
  EXPECT_EQ(v.eos_id(), 1u);
  EXPECT_EQ(v.piece(1), "</s>");
  EXPECT_EQ(v.piece(800), "");
  for (const auto& sentence : golden()["sentences"]) {
    const std::string text = sentence["source"];
    const EncodedText e = encode_with_ranges(v, text, true);
    ASSERT_EQ(e.ids, sentence["source_ids"].get<std::vector<uint32_t>>()) << text;
    ASSERT_EQ(e.ranges.size() + 1, e.ids.size());
    // The ranges point into the text, in order, and cover every byte but the spaces between words.
    std::string joined;
    for (const Range& r : e.ranges) {
      ASSERT_GE(r.data(), text.data());
      ASSERT_LE(r.data() + r.size(), text.data() + text.size());
      joined += r;
    }
    std::string no_spaces = text;
    std::erase(no_spaces, ' ');
    std::erase(joined, ' ');
    EXPECT_EQ(joined, no_spaces);

    const SegmentedText s = segment_text(v, text, 128);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0], e.ids);
    EXPECT_EQ(s.source.text, text);
    expect_well_formed(s.source, s.segments);
    EXPECT_EQ(s.source.sentence(0), text);
  }
}

TEST(Vocabulary, SegmentsWrapAtTheWrapLength) {
  const Vocabulary& v = fixture_vocabulary();
  const std::string sentence = "Il y a les grenouilles sous la maison .";  // 13 pieces
  const size_t pieces = encode_with_ranges(v, sentence, false).ids.size();
  ASSERT_EQ(pieces, 13u);
  struct Case {
    std::string text;
    size_t wrap;
    std::vector<size_t> sizes;  // ids per segment, end-of-sentence included
  };
  std::string long_text;
  for (int i = 0; i < 23; ++i) long_text += sentence + " ";  // 299 pieces …
  long_text += "Il";                                         // … and one more: 300
  const std::vector<Case> cases{
      {sentence, 14, {14}},      // exactly L − 1 pieces: one segment of L ids
      {sentence, 13, {13, 2}},   // one piece more: a second segment of one piece and the end
      {sentence, 2, std::vector<size_t>(13, 2)},
      {sentence, 128, {14}},
      {long_text, 128, {128, 128, 47}},
  };
  for (const Case& c : cases) {
    const SegmentedText s = segment_text(v, c.text, c.wrap);
    std::vector<size_t> sizes;
    for (const Segment& seg : s.segments) {
      sizes.push_back(seg.size());
      EXPECT_EQ(seg.back(), v.eos_id());
    }
    EXPECT_EQ(sizes, c.sizes) << c.text.size() << " / " << c.wrap;
    expect_well_formed(s.source, s.segments);
    // Every byte is in a gap or a sentence; a cut leaves the space between two segments in the gap.
    std::string rebuilt;
    for (size_t i = 0; i < s.segments.size(); ++i) rebuilt += std::string(s.source.gap(i)) + std::string(s.source.sentence(i));
    rebuilt += s.source.gap(s.segments.size());
    EXPECT_EQ(rebuilt, c.text);
  }
  EXPECT_THROW(segment_text(v, sentence, 1), std::invalid_argument);
}

TEST(Vocabulary, TextAroundThePiecesStaysInTheGaps) {
  const Vocabulary& v = fixture_vocabulary();
  struct Case {
    std::string text;
    size_t sentences;
    std::string first_gap, last_gap;
  };
  const std::vector<Case> cases{
      {"", 0, "", ""},
      {" \t\n ", 0, " \t\n ", " \t\n "},
      {"  Il y a  \n", 1, "  ", "  \n"},
      {"la maison", 1, "", ""},
  };
  for (const Case& c : cases) {
    const SegmentedText s = segment_text(v, c.text, 128);
    ASSERT_EQ(s.segments.size(), c.sentences) << c.text;
    expect_well_formed(s.source, s.segments);
    EXPECT_EQ(s.source.gap(0), c.first_gap);
    EXPECT_EQ(s.source.gap(c.sentences), c.last_gap);
  }
  // An empty text: no sentence, one empty gap.
  const SegmentedText empty = segment_text(v, "", 128);
  EXPECT_EQ(empty.source.offsets, (std::vector<size_t>{0, 0}));
  EXPECT_EQ(empty.source.gaps, (std::vector<size_t>{0}));
}

TEST(Vocabulary, DecodingGivesTheGoldenTextsAndPieceRanges) {
  const Vocabulary& v = fixture_vocabulary();
  for (const auto& sentence : golden()["sentences"]) {
    const auto ids = sentence["greedy"].get<std::vector<uint32_t>>();
    std::string text;
    const auto ranges = decode_with_ranges(v, ids, text, false);
    ASSERT_EQ(text, sentence["greedy_text"].get<std::string>());
    ASSERT_EQ(ranges.size(), ids.size());  // one range per piece, the end-of-sentence one included
    std::string joined;
    for (const Range& r : ranges) joined += r;
    EXPECT_EQ(joined, text);
    std::string again;
    EXPECT_EQ(decode_with_ranges(v, ids, again, true).size(), ids.size() - 1);
  }
  // Ids outside the vocabulary decode to nothing rather than failing; nothing decoded, nothing dropped.
  std::string out = "stale";
  EXPECT_TRUE(decode_with_ranges(v, std::vector<uint32_t>{}, out, true).empty());
  EXPECT_EQ(out, "");
  const std::vector<uint32_t> hostile{5, 800, 0xFFFFFFFFu, 0x80000000u};
  const auto ranges = decode_with_ranges(v, hostile, out, false);
  for (const Range& r : ranges) {
    EXPECT_GE(r.data(), out.data());
    EXPECT_LE(r.data() + r.size(), out.data() + out.size());
  }
}

TEST(Vocabulary, HostileVocabularyBytesAreLoadErrors) {
  using testing::PieceType;
  using testing::WrittenPiece;
  const std::string fixture = read_file(fixtures() / "vocab.fren.spm");
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "\x0a\xff\xff\xff\x0f";  // nested lengths past the end
  const std::vector<Case> cases{
      {"empty", ""},
      {"not a vocabulary", "this is not a vocabulary file"},
      {"truncated", fixture.substr(0, fixture.size() / 2)},
      {"first byte only", fixture.substr(0, 1)},
      {"huge length", std::string("\x0a\xff\xff\xff\xff\x0f", 6)},
      {"deep nesting", deep},
      {"no pieces", testing::vocabulary_bytes({})},
      {"no unknown piece", testing::vocabulary_bytes({{"<pad>", 0, PieceType::control}, {"</s>", 0, PieceType::control}, {"a", -1}})},
      {"duplicate piece", testing::vocabulary_bytes(testing::pieces_with_specials({"a", "a"}))},
      {"no end of sentence", testing::vocabulary_bytes({{"<pad>", 0, PieceType::control}, {"x", 0}, {"<unk>", 0, PieceType::unknown}})},
      {"empty piece", testing::vocabulary_bytes(testing::pieces_with_specials({"a", ""}))},
  };
  for (const Case& c : cases) {
    Vocabulary v;
    try {
      v.load(c.bytes.data(), c.bytes.size());
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("[mervane] vocabulary: ", 0), 0u) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(v.loaded()) << c.name;
    // An unloaded vocabulary refuses to be used instead of translating with half a processor.
    EXPECT_THROW(encode_with_ranges(v, "la maison", true), std::logic_error) << c.name;
  }
  // A vocabulary written here loads and encodes.
  // (A piece of invalid UTF-8 only never matches.)
  const std::string made = testing::vocabulary_bytes(testing::pieces_with_specials(
      {"\u2581la", "\u2581maison", "a", "l", "m", "i", "s", "o", "n", "\u2581", "\xff\xfe"}));
  Vocabulary v;
  v.load(made.data(), made.size());
  EXPECT_EQ(v.size(), 14u);
  EXPECT_EQ(encode_with_ranges(v, "la maison", true).ids, (std::vector<uint32_t>{3, 4, 1}));
  EXPECT_NO_THROW(encode_with_ranges(v, "\xff\xfe", false));
}

TEST(MarkedText, AppendAndRecordKeepTheTokensTiled) {
  // The empty text, one sentence of one 5-byte word after an empty gap, then an empty ending.
  MarkedText target;
  const std::string decoded = "hello";
  const std::vector<std::string_view> words{std::string_view(decoded)};
  target.append_sentence("", words);
  target.append_ending("");
  EXPECT_EQ(target.text, "hello");
  EXPECT_EQ(target.offsets, (std::vector<size_t>{0, 0, 5, 5}));
  EXPECT_EQ(target.gaps, (std::vector<size_t>{0, 2}));

  // Two sentences with gaps before, between and after them.
  MarkedText t;
  const std::string one = "The cat";
  const std::string two = "Hi";
  const std::vector<std::string_view> w1{std::string_view(one).substr(0, 3), std::string_view(one).substr(3, 4),
                                         std::string_view(one).substr(7, 0)};
  const std::vector<std::string_view> w2{std::string_view(two), std::string_view(two).substr(2, 0)};
  t.append_sentence("  ", w1);
  t.append_sentence(" | ", w2);
  t.append_ending("\n");
  EXPECT_EQ(t.text, "  The cat | Hi\n");
  EXPECT_EQ(t.sentence_count(), 2u);
  EXPECT_EQ(t.gap(0), "  ");
  EXPECT_EQ(t.sentence(0), "The cat");
  EXPECT_EQ(t.gap(1), " | ");
  EXPECT_EQ(t.sentence(1), "Hi");
  EXPECT_EQ(t.gap(2), "\n");
  EXPECT_EQ(t.offsets.back(), t.text.size());

  // Recording a word that is not inside the text is refused.
  MarkedText s(std::string("abc"));
  const std::string elsewhere = "xyz";
  const std::vector<std::string_view> outside{std::string_view(elsewhere)};
  EXPECT_THROW(s.record_sentence(outside, 0), std::out_of_range);
}

}  // namespace
}  // namespace mervane
