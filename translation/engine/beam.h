// Beam search for the sentences that robust decoding flagged: each sentence keeps its own number of
// hypotheses (2 or 3) scored by summed log-probabilities, and the one with the best score per target
// token wins.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/diagnostics.h"
#include "engine/greedy.h"
#include "engine/tensor.h"
#include "engine/transformer.h"

namespace mervane {

// The B sentences of `encoder_rows` [B, L, D] (mask [B, L]), each with its shortlist (null: none), its
// source length and its beam width (at least 1). Returns one hypothesis per sentence, in order. Step
// temporaries come from `arena`, which is reset when the search starts and used by every step.
Histories beam_decode(const Transformer& transformer, const TargetVocabulary& vocabulary, const Tensor& encoder_rows,
                      const Tensor& mask_rows, const std::vector<TargetList>& shortlists,
                      const std::vector<uint64_t>& source_lengths, float length_factor,
                      const std::vector<uint64_t>& beam_widths, ScratchArena& arena);

}  // namespace mervane
