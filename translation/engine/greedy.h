// Greedy search: one decoder row per sentence, the best-scoring next token at every step, rows leaving
// the batch as their sentences finish. Sentences that hold the same shortlist are scored together against
// the output layer restricted to it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/diagnostics.h"
#include "engine/layers.h"
#include "engine/tensor.h"
#include "engine/transformer.h"

namespace mervane {

struct Hypothesis {
  std::vector<uint32_t> target;               // ends with the end-of-sentence id unless the length limit stopped it
  std::vector<std::vector<float>> alignment;  // per target token, the attention over the sentence's source tokens
};

using Histories = std::vector<std::shared_ptr<Hypothesis>>;
// A request's allowed target ids, ascending, shared by its sentences; null for no shortlist.
using TargetList = std::shared_ptr<const std::vector<uint32_t>>;

// Sentences that share a shortlist share its output selection. `lists` holds the distinct lists in order
// of first use (null: no shortlist), `selections` their selected output layers (empty for null), and
// `group_of` each sentence's index into both. The selections are built in the current scratch arena, so
// the searches call this with none set.
struct ShortlistGroups {
  std::vector<const std::vector<uint32_t>*> lists;
  std::vector<OutputSelection> selections;
  std::vector<size_t> group_of;
};
ShortlistGroups group_by_shortlist(const Linear& output, const std::vector<TargetList>& shortlists);

struct StepOutput {
  Tensor attention;  // the last layer's cross-attention weights [rows, heads, 1, source positions]
  Tensor hidden;     // the last layer's output [rows, 1, D]
};

// One decoder position for every row: the embeddings of `tokens` (zeros when empty, the first step) scaled
// and placed at `position`, through every decoder layer. `states` are updated in place.
StepOutput decoder_step(const Decoder& decoder, const Tensor& mask, std::vector<Tensor>& states,
                        const std::vector<std::pair<Tensor, Tensor>>& caches, const std::vector<uint32_t>& tokens,
                        uint64_t position);

// Translates the B sentences of `encoder_out` [B, L, D] (mask [B, L]); `shortlists` and `source_lengths`
// hold one entry per sentence. A sentence stops at the end-of-sentence id or at
// (size_t)(length * factor + 8) tokens. When `statistic` is given it receives each sentence's
// low-confidence statistic. Step temporaries come from `arena`, reset at every step.
Histories greedy_decode(const Transformer& transformer, const TargetVocabulary& vocabulary, const Tensor& encoder_out,
                        const Tensor& mask, const std::vector<TargetList>& shortlists,
                        const std::vector<uint64_t>& source_lengths, float length_factor, ScratchArena& arena,
                        std::vector<double>* statistic);

// The step limit of a sentence of `length` tokens.
inline uint64_t step_limit(uint64_t length, float factor) { return uint64_t(float(length) * factor + 8.0f); }

}  // namespace mervane
