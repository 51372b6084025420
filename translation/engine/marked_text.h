// A text with the byte ranges of its tokens and the gaps around its sentences.
//
// Token t spans [offsets[t], offsets[t + 1]); the tokens tile the text in order. gaps[i] is the index of
// the token that holds the text before sentence i (gaps[0]), between sentences i − 1 and i, or after the
// last sentence (the final gap). The words of sentence i are the tokens strictly between gaps[i] and
// gaps[i + 1], so a text of N sentences has N + 1 gaps.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mervane {

struct MarkedText {
  std::string text;
  std::vector<size_t> offsets;
  std::vector<size_t> gaps;

  // The empty text: one empty gap.
  MarkedText();
  // The whole text as gap 0.
  explicit MarkedText(std::string text);

  // Records a sentence whose words are views into `text` itself, in order. The current final gap is
  // closed where the first word begins, and a new final gap runs from the end of the sentence (the end
  // of the last word, or `end` when there are no words) to the end of the text.
  void record_sentence(std::span<const std::string_view> words, size_t end);

  // Appends a sentence after `gap_text`: the words are views into one decoded string, in order; the
  // decoded bytes from the first word's beginning to the last word's end are appended, then an empty
  // final gap is opened.
  void append_sentence(std::string_view gap_text, std::span<const std::string_view> words);

  // Appends `gap_text` to the final gap.
  void append_ending(std::string_view gap_text);

  size_t sentence_count() const { return gaps.size() - 1; }
  size_t token_count() const { return offsets.size() - 1; }
  std::string_view token(size_t t) const;
  std::string_view gap(size_t i) const { return token(gaps[i]); }
  // The bytes from the first word of sentence i to the end of its last word.
  std::string_view sentence(size_t i) const;
};

}  // namespace mervane
