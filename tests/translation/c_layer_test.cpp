// The engine's C layer (records, alignment pairs, reports and the per-thread last error) and the exported
// interface's text rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "interface/mervane_wrapper.h"
#include "interface/text_rules.h"

namespace {

// Drives the translation engine through its exported C functions and checks what a C caller gets
// back. The CLayer tests share one service and one model, built from files under BRELO_SOURCE_DIR
// or the current directory, and pass arrays of C strings to mervane_service_translate. Results
// arrive as an array in input order, released with mervane_responses_free and its count; null
// means that the call failed or was cancelled, and mervane_last_error holds the calling thread's
// last failure. The TextRules tests need no engine and hand byte strings straight to the helper
// functions.
std::string fixture(const char* name) {
  const char* source = std::getenv("BRELO_SOURCE_DIR");
  return (std::filesystem::path(source ? source : ".") / "tests" / "fixtures" / "translation" / name).string();
}

struct CLayer : ::testing::Test {
  static mervane_service* service;
  static mervane_model* model;
  // Runs once before the first test of the suite, so the model is loaded a single time. Nothing is
  // asserted here; the first test checks that both pointers are set.
  static void SetUpTestSuite() {
    service = mervane_service_new(0, 0);
    model = mervane_model_new(fixture("model.fren.intgemm8.bin").c_str(), fixture("vocab.fren.spm").c_str(),
                              fixture("lex.fren.s2t.bin").c_str(), nullptr, 0, 0, 0, 0, nullptr);
  }
};
mervane_service* CLayer::service = nullptr;
mervane_model* CLayer::model = nullptr;

TEST_F(CLayer, TranslatesWithAlignmentPairsInsideBothTexts) {
  ASSERT_NE(service, nullptr);
  ASSERT_NE(model, nullptr);
  // The null sits between two real texts to show that it keeps its place: result 1 is empty and
  // result 2 still belongs to "la maison". The outer spaces of the first text must survive in both
  // source and target.
  const char* texts[] = {" Il y a les grenouilles sous la maison . ", nullptr, "la maison"};
  mervane_response* r = mervane_service_translate(service, model, texts, 3, 1, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r[0].source, texts[0]);
  EXPECT_STREQ(r[0].target, " There are the frogs under the house . ");
  EXPECT_STREQ(r[1].source, "");
  EXPECT_STREQ(r[1].target, "");
  EXPECT_EQ(r[1].alignment_count, 0u);
  // Index 1 is left out because the null input has no pairs, as checked above.
  for (int i : {0, 2}) {
    EXPECT_GT(r[i].alignment_count, 0u);
    const size_t s = std::strlen(r[i].source), t = std::strlen(r[i].target);
    for (size_t k = 0; k < r[i].alignment_count; ++k) {
      const mervane_alignment& a = r[i].alignments[k];
      // Offsets are half-open byte ranges, so an end may equal the text length: in "la maison" the
      // last word may end at 9. An empty range fails.
      EXPECT_TRUE(a.source_begin < a.source_end && a.source_end <= s);
      EXPECT_TRUE(a.target_begin < a.target_end && a.target_end <= t);
    }
    EXPECT_EQ(r[i].candidates, nullptr);
  }
  mervane_responses_free(r, 3);
  // Releasing null must be harmless even when the count is not zero.
  mervane_responses_free(nullptr, 3);

  // Without alignment, no pairs; no input at all gives an empty array.
  r = mervane_service_translate(service, model, texts, 1, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[0].alignments, nullptr);
  EXPECT_EQ(r[0].alignment_count, 0u);
  mervane_responses_free(r, 1);
  r = mervane_service_translate(service, model, nullptr, 0, 0, nullptr, nullptr, nullptr);
  // Non-null matters here because null is how a failed call is told apart from one with nothing to
  // do.
  EXPECT_NE(r, nullptr);
  mervane_responses_free(r, 0);
}

TEST_F(CLayer, HostileTextsComeBackWithTheirSourceWhole) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "la maison ";  // 400 pieces: 4 segments
  std::string mixed;
  // 37 and 255 share no factor, so the values run through 1 to 255 before repeating (1, 38, 75,
  // ...). Adding 1 keeps out the zero byte, which would end the C string early.
  for (int i = 0; i < 600; ++i) mixed += char(1 + (i * 37) % 255);  // control bytes, invalid UTF-8
  const std::string cases[] = {long_text, mixed, "\xff\xfe\xfd", std::string(5000, ' ') + "la", "\t\r\n\x01",
                               "\xe2\x96\x81\xe2\x96\x81 12 \xe2\x96\x81", std::string(2000, 'a')};
  for (const std::string& text : cases) {
    const char* texts[] = {text.c_str()};
    mervane_response* r = mervane_service_translate(service, model, texts, 1, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(r, nullptr) << text.size();
    // Compares bytes, so even ill-formed UTF-8 has to come back unchanged and not repaired.
    EXPECT_EQ(std::string(r[0].source), text);
    const size_t s = std::strlen(r[0].source), t = std::strlen(r[0].target);
    for (size_t k = 0; k < r[0].alignment_count; ++k) {
      EXPECT_LE(r[0].alignments[k].source_end, s);
      EXPECT_LE(r[0].alignments[k].target_end, t);
    }
    mervane_responses_free(r, 1);
  }
}

// Inputs past the size bounds are refused before anything is queued: the call answers null and says
// which input; at the bounds, they are translated.
TEST_F(CLayer, InputsPastTheBoundsAreRefused) {
  std::string words;
  while (words.size() + 10 <= MERVANE_MAX_INPUT_BYTES) words += "la maison ";
  // The loop adds 10 bytes at a time and stops at 8190 of 8192; two spaces fill the rest without
  // lengthening a word. One more byte, as in the "x" case below, then crosses the bound.
  words.resize(MERVANE_MAX_INPUT_BYTES, ' ');
  const std::string word(MERVANE_MAX_WORD_BYTES, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    const char* error;  // null: translated
  } cases[] = {
      {"a text at the bound", {words}, nullptr},
      {"a word at the bound", {"la " + word + " maison"}, nullptr},
      {"a word at the bound between other white space", {"\u3000" + word + "\u00a0" + word}, nullptr},
      {"a text past the bound", {words + "x"}, "mervane_service_translate: input[0] is longer than 8192 bytes"},
      {"a word past the bound", {"la " + word + "a"}, "mervane_service_translate: input[0] holds a word longer than 2048 bytes"},
      {"ill-formed bytes are part of a word", {word + "\xff"}, "mervane_service_translate: input[0] holds a word longer than 2048 bytes"},
      {"the second of two inputs", {"la maison", word + word}, "mervane_service_translate: input[1] holds a word longer than 2048 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> texts;
    // The pointers borrow from the strings in c.texts, which outlive the call.
    for (const auto& t : c.texts) texts.push_back(t.c_str());
    ::testing::internal::CaptureStderr();
    mervane_response* r = mervane_service_translate(service, model, texts.data(), texts.size(), 0, nullptr, nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    if (c.error) {
      // One bad input refuses the whole call: "la maison" at index 0 gets no result when input[1]
      // is too long.
      EXPECT_EQ(r, nullptr) << c.what;
      EXPECT_STREQ(mervane_last_error(), c.error) << c.what;
    } else {
      ASSERT_NE(r, nullptr) << c.what << ": " << mervane_last_error();
      EXPECT_EQ(std::string(r[0].source), c.texts[0]) << c.what;
    }
    // A refused call leaves r null, so the count passed with it is 0.
    mervane_responses_free(r, r ? texts.size() : 0);
  }
}

// Adds to the counter instead of setting it, so a second call for the same input would show up as
// a doubled length. The counters are atomic, so the sums hold whichever thread makes the call.
void count_call(void* user_data, size_t bytes, size_t index) {
  static_cast<std::atomic<size_t>*>(user_data)[index] += bytes;
}

TEST_F(CLayer, CallbackGetsEachInputsLength) {
  const char* texts[] = {"la maison", "Il y a les grenouilles sous la maison ."};
  std::atomic<size_t> seen[2] = {0, 0};
  mervane_response* r = mervane_service_translate(service, model, texts, 2, 0, count_call, seen, nullptr);
  ASSERT_NE(r, nullptr);
  // The callback reports bytes of the input: 9 for the first text and 39 for the second.
  EXPECT_EQ(seen[0].load(), std::strlen(texts[0]));
  EXPECT_EQ(seen[1].load(), std::strlen(texts[1]));
  mervane_responses_free(r, 2);
}

TEST_F(CLayer, FailuresReportByIndexWithoutTheUsersTextAndPerThread) {
  const char* texts[] = {"mon secret", nullptr};
  ::testing::internal::CaptureStderr();
  // The null model forces the failure. The report may give each input's index and byte length,
  // here 10 for "mon secret", but not its text.
  EXPECT_EQ(mervane_service_translate(service, nullptr, texts, 2, 0, nullptr, nullptr, nullptr), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[mervane_wrapper] mervane_service_translate: no service or no model"
            "[mervane_wrapper] input[0]: 10 bytes[mervane_wrapper] input[1]: <null>");
  EXPECT_EQ(err.find("secret"), std::string::npos);
  EXPECT_STREQ(mervane_last_error(), "mervane_service_translate: no service or no model");

  // A cancelled call returns null without a report and keeps the last error.
  const char cancel = 1;
  ::testing::internal::CaptureStderr();
  // The model is null again, which would normally be reported; the silence shows that a set cancel
  // flag takes precedence over that error.
  EXPECT_EQ(mervane_service_translate(service, nullptr, texts, 1, 0, nullptr, nullptr, &cancel), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(mervane_last_error(), "mervane_service_translate: no service or no model");

  // Another thread has its own (empty) text, and its own failure.
  std::string other_before, other_after;
  // The texts are copied into strings because they belong to the other thread, and they are
  // compared only after the join.
  std::thread([&] {
    other_before = mervane_last_error();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mervane_model_new("/nonexistent/model.bin", "v", "s", nullptr, 0, 0, 0, 0, nullptr), nullptr);
    ::testing::internal::GetCapturedStderr();
    other_after = mervane_last_error();
  }).join();
  EXPECT_EQ(other_before, "");
  EXPECT_EQ(other_after, "mervane_model_new: Failed to open file: /nonexistent/model.bin");
  // The other thread's failure must not have replaced this thread's text.
  EXPECT_STREQ(mervane_last_error(), "mervane_service_translate: no service or no model");
  mervane_model_free(nullptr);
}

TEST(TextRules, LongestWord) {
  const struct {
    std::string text;
    // Counted in bytes, not characters: "é" is 2, and the 3-byte zero width space followed by "ab"
    // is 5.
    size_t longest;
  } cases[] = {
      {"", 0}, {"   ", 0}, {"la maison", 6}, {"  grenouilles\t", 11}, {"a\u3000bcd\u00a0ef", 3},
      {"\u200bab", 5},  // zero width space is not white space
      {"ab\xff\xfe c", 4}, {"é", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pelsot::longest_word(c.text), c.longest) << c.text;
}

TEST(TextRules, Utf8ValidityRepairAndBlankness) {
  struct Case {
    std::string text;
    bool valid;
    bool blank;  // for valid texts
    std::string repaired;
  };
  // Repair puts one U+FFFD in place of each maximal piece that could have begun a character. E2 82
  // is a good start cut short, so it gives one; ED cannot be followed by A0, so ED, A0 and 80 give
  // three.
  const std::vector<Case> cases{
      {"", true, true, ""},
      {" \t\n\v\f\r", true, true, " \t\n\v\f\r"},
      {"\u3000\u00a0\u2028\u2029\u202f\u205f\u1680\u2000\u200a\u0085", true, true,
       "\u3000\u00a0\u2028\u2029\u202f\u205f\u1680\u2000\u200a\u0085"},
      {" a ", true, false, " a "},
      {"\u200b", true, false, "\u200b"},  // zero width space is not white space
      {"\U0010FFFF", true, false, "\U0010FFFF"},
      {"\xff", false, false, "\uFFFD"},
      {"a\xc0\xafz", false, false, "a\uFFFD\uFFFDz"},            // overlong
      {"\xed\xa0\x80", false, false, "\uFFFD\uFFFD\uFFFD"},      // surrogate
      {"\xf4\x90\x80\x80", false, false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xe2\x82", false, false, "\uFFFD"},                      // truncated: one maximal subpart
      {"\xe2\x82x", false, false, "\uFFFDx"},
      {" \xe3\x80", false, false, " \uFFFD"},
  };
  for (const Case& c : cases) {
    // Failures print the repaired form, since the text itself may be ill-formed.
    EXPECT_EQ(pelsot::valid_utf8(c.text), c.valid) << c.repaired;
    if (c.valid) {
      EXPECT_EQ(pelsot::blank(c.text), c.blank) << c.repaired;
    }
    // For valid texts the expected repair is the text itself, so this also checks that repair
    // leaves them alone.
    EXPECT_EQ(pelsot::to_valid_utf8(c.text), c.repaired);
  }
}

}  // namespace
