// Decoding diagnostics: the choice of each row's token, which can also dump to standard error the best
// piece, its probability, how many pieces come close and the next best ones. The dump never changes a
// translation; it is switched on by MERVANE_INSPECT (read once per process).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/tensor.h"

namespace mervane {

// What the searches need of the target vocabulary: its end-of-sentence id, its size and, for the dump,
// the decoding of ids into text.
struct TargetVocabulary {
  uint32_t eos_id = 1;
  uint64_t size = 0;
  std::function<std::string(std::span<const uint32_t>)> decode;  // may be empty: pieces then show as "#id"
};

struct InspectSettings {
  bool enabled = false;
  uint64_t top_k = 5;
  double threshold = 0.5;
};

// Reads MERVANE_INSPECT, MERVANE_INSPECT_TOPK and MERVANE_INSPECT_THRESHOLD from the environment.
InspectSettings read_inspect_settings();
// The process's settings, read on first use.
const InspectSettings& inspect_settings();

// The text of one piece: the decoding of [id, end-of-sentence id].
std::string piece_text(const TargetVocabulary& vocabulary, uint32_t id);

// One token per row of logits [rows, columns]: the first column holding the row's largest value, mapped
// through `shortlist` when given (its columns are the shortlist's entries).
std::vector<uint32_t> argmax_with_dump(const Tensor& logits, const TargetVocabulary& vocabulary, uint64_t rows,
                                       const std::vector<uint32_t>* shortlist = nullptr);
// The same with explicit settings (the tests' entry; the searches use the process's).
std::vector<uint32_t> argmax_with_dump(const Tensor& logits, const TargetVocabulary& vocabulary, uint64_t rows,
                                       const std::vector<uint32_t>* shortlist, const InspectSettings& settings);

// The thread's dump counter: rows dumped since the last dumped end-of-sentence token.
uint64_t& dump_counter();

}  // namespace mervane
