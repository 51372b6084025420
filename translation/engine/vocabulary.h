// Vocabularies: sentencepiece processors loaded from the bytes of a vocabulary file, and the text
// segmentation that turns a request's text into sentences of piece ids with their source byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/marked_text.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace mervane {

// A piece's source bytes: a view into the text it came from. An empty range still points at a position.
using Range = std::string_view;

// The pieces of a text: one range and one id per piece, in order; with add_eos one more id, the
// end-of-sentence id, that has no range.
struct EncodedText {
  std::vector<Range> ranges;
  std::vector<uint32_t> ids;
};

// The token ids of one sentence, ending with the end-of-sentence id.
using Segment = std::vector<uint32_t>;

class Vocabulary {
 public:
  Vocabulary();
  ~Vocabulary();
  Vocabulary(const Vocabulary&) = delete;
  Vocabulary& operator=(const Vocabulary&) = delete;

  // Loads the processor from the serialized bytes of a vocabulary file (copied by the library). A
  // failed load throws std::runtime_error with sentencepiece's message and leaves the vocabulary
  // unloaded, so that no half-loaded processor is ever used.
  void load(const void* bytes, size_t length);

  bool loaded() const { return loaded_; }
  // Number of pieces; ids are 0 … size() − 1.
  size_t size() const;
  uint32_t eos_id() const;
  // The processor's padding id (negative when it has none).
  int processor_pad_id() const;
  // The piece text of an id; empty for an id outside the vocabulary.
  std::string piece(uint32_t id) const;

  const sentencepiece::SentencePieceProcessor& processor() const { return *processor_; }

 private:
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
  bool loaded_ = false;
  size_t size_ = 0;
  uint32_t eos_id_ = 0;
};

void load_vocabulary(Vocabulary& vocabulary, const void* bytes, size_t length);

// The pieces of `text` with their ids and source ranges, each cut at the end of the text.
EncodedText encode_with_ranges(const Vocabulary& vocabulary, std::string_view text, bool add_eos);

struct SegmentedText {
  std::vector<Segment> segments;
  MarkedText source;  // the text, with one recorded sentence per segment
};

// Cuts the text's pieces into segments of at most `wrap_length` ids (wrap_length − 1 pieces and the
// end-of-sentence id), moving the text into the source MarkedText. wrap_length must be at least 2.
SegmentedText segment_text(const Vocabulary& vocabulary, std::string text, size_t wrap_length);

// Decodes ids into `output` and returns the range of every decoded piece in it (without the last one
// when drop_last is set and there is one).
std::vector<Range> decode_with_ranges(const Vocabulary& vocabulary, std::span<const uint32_t> ids,
                                      std::string& output, bool drop_last);

}  // namespace mervane
