/*
 * Wraps a sentencepiece processor and converts between text and piece ids while keeping the byte
 * range of each piece. load() must succeed before encoding or decoding, which otherwise throw.
 * segment_text builds on encode_with_ranges to cut a text into sentences of bounded length, and
 * decode_with_ranges goes the other way. Ranges are views, so they hold only while the string they
 * point into stays alive and unchanged.
 */
#include "engine/vocabulary.h"

#include <sentencepiece_processor.h>

#include <limits>
#include <stdexcept>

namespace mervane {

// An empty processor from the start keeps processor() from dereferencing null before a load.
Vocabulary::Vocabulary() : processor_(std::make_unique<sentencepiece::SentencePieceProcessor>()) {}

Vocabulary::~Vocabulary() = default;

void Vocabulary::load(const void* bytes, size_t length) {
  // Works on a fresh processor and takes it over only after the last test, so a failed reload
  // leaves the earlier vocabulary in use.
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  const auto status = processor->LoadFromSerializedProto(
      std::string_view(static_cast<const char*>(bytes), bytes == nullptr ? 0 : length));
  if (!status.ok()) {
    throw std::runtime_error("[mervane] vocabulary: " + status.ToString());
  }
  const int pieces = processor->GetPieceSize();
  const int eos = processor->eos_id();
  if (pieces <= 0) throw std::runtime_error("[mervane] vocabulary: no pieces");
  if (eos < 0 || eos >= pieces) {
    throw std::runtime_error("[mervane] vocabulary: no end-of-sentence piece");
  }
  processor_ = std::move(processor);
  size_ = static_cast<size_t>(pieces);
  eos_id_ = static_cast<uint32_t>(eos);
  loaded_ = true;
}

size_t Vocabulary::size() const { return size_; }

uint32_t Vocabulary::eos_id() const { return eos_id_; }

int Vocabulary::processor_pad_id() const { return loaded_ ? processor_->pad_id() : -1; }

std::string Vocabulary::piece(uint32_t id) const {
  // size_ is 0 until a load succeeds, so this also covers an unloaded vocabulary.
  if (id >= size_) return {};
  return processor_->IdToPiece(static_cast<int>(id));
}

void load_vocabulary(Vocabulary& vocabulary, const void* bytes, size_t length) { vocabulary.load(bytes, length); }

namespace {

void require_loaded(const Vocabulary& vocabulary) {
  if (!vocabulary.loaded()) throw std::logic_error("[mervane] vocabulary used before it was loaded");
}

}  // namespace

EncodedText encode_with_ranges(const Vocabulary& vocabulary, std::string_view text, bool add_eos) {
  require_loaded(vocabulary);
  sentencepiece::ImmutableSentencePieceText encoded;
  // The status is not examined: a text the processor cannot encode yields no pieces.
  (void)vocabulary.processor().Encode(text, encoded.mutable_proto());
  const size_t count = encoded.pieces_size();
  EncodedText out;
  out.ids.reserve(count + (add_eos ? 1 : 0));
  out.ranges.reserve(count);
  size_t floor = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto piece = encoded.pieces(static_cast<int>(i));
    size_t begin = piece.begin();
    if (begin > text.size()) throw std::out_of_range("[mervane] piece begins past the end of its text");
    // Ranges never go back: the tokens built from them must tile the text in order.
    if (begin < floor) begin = floor;
    size_t end = std::min<size_t>(piece.end(), text.size());
    // Example with floor 4: a piece at 2 to 5 becomes 4 to 5, and one at 2 to 3 becomes an empty
    // range at 4.
    if (end < begin) end = begin;
    out.ids.push_back(piece.id());
    out.ranges.emplace_back(text.data() + begin, end - begin);
    floor = begin;
  }
  if (add_eos) out.ids.push_back(vocabulary.eos_id());
  return out;
}

SegmentedText segment_text(const Vocabulary& vocabulary, std::string text, size_t wrap_length) {
  if (wrap_length < 2) throw std::invalid_argument("[mervane] wrap length below 2");
  // The text moves first and is encoded from its new place, because the ranges must point into the
  // string that `source` names.
  SegmentedText out{{}, MarkedText(std::move(text))};
  const std::string& source = out.source.text;
  EncodedText encoded = encode_with_ranges(vocabulary, source, false);
  const size_t count = encoded.ids.size();
  // One id per segment is kept for the end of sentence. With wrap_length 128, 300 pieces give
  // chunks of 127, 127 and 46, and segments of 128, 128 and 47 ids; no pieces give no segments.
  const size_t chunk = wrap_length - 1;
  const uint32_t eos = vocabulary.eos_id();
  std::vector<Range> words;
  for (size_t first = 0; first < count; first += chunk) {
    const size_t last = std::min(count, first + chunk);
    Segment segment(encoded.ids.begin() + static_cast<std::ptrdiff_t>(first),
                    encoded.ids.begin() + static_cast<std::ptrdiff_t>(last));
    segment.push_back(eos);
    words.assign(encoded.ranges.begin() + static_cast<std::ptrdiff_t>(first),
                 encoded.ranges.begin() + static_cast<std::ptrdiff_t>(last));
    // The end-of-sentence token's range: empty, at the end of the chunk's last piece.
    const char* end = words.back().data() + words.back().size();
    words.emplace_back(end, 0);
    // `words` has one range per id of the segment, the empty one included, so the recorded
    // sentence and the segment agree token by token.
    out.source.record_sentence(words, static_cast<size_t>(end - source.data()));
    out.segments.push_back(std::move(segment));
  }
  return out;
}

std::vector<Range> decode_with_ranges(const Vocabulary& vocabulary, std::span<const uint32_t> ids,
                                      std::string& output, bool drop_last) {
  require_loaded(vocabulary);
  std::vector<int> copy;
  copy.reserve(ids.size());
  for (uint32_t id : ids) {
    // Ids too large for int become -1 instead of wrapping to some other value.
    copy.push_back(id > static_cast<uint32_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(id));
  }
  sentencepiece::ImmutableSentencePieceText decoded;
  // The status is not examined: ids the processor cannot decode yield no text.
  (void)vocabulary.processor().Decode(copy, decoded.mutable_proto());
  // Filled before any range is made, since assigning to the string later would invalidate the
  // views.
  output = decoded.text();
  std::vector<Range> ranges;
  const size_t count = decoded.pieces_size();
  ranges.reserve(count);
  size_t floor = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto piece = decoded.pieces(static_cast<int>(i));
    size_t begin = std::min<size_t>(std::max<size_t>(piece.begin(), floor), output.size());
    size_t end = std::min<size_t>(std::max<size_t>(piece.end(), begin), output.size());
    ranges.emplace_back(output.data() + begin, end - begin);
    floor = begin;
  }
  // Drops only the range; the decoded text keeps whatever the last piece added.
  if (drop_last && !ranges.empty()) ranges.pop_back();
  return ranges;
}

}  // namespace mervane
