// Batch translation: a batch of source sentences encoded once, decoded greedily, and the sentences whose
// greedy translation went through a run of low-confidence steps decoded again by beam search.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/greedy.h"
#include "engine/tensor.h"

namespace mervane {

class Model;

// The decoder's view of one batch: rows of token ids padded to the longest, and the additive mask.
struct InputBatch {
  std::vector<uint32_t> ids;           // every row's ids, one row after another
  std::vector<TargetList> shortlists;  // per row, its request's allowed target ids (null: none)
  std::vector<uint64_t> lengths;       // per row, its token count
  Tensor batch;                        // int32 [rows, longest], "batch"
  Tensor mask;                         // float32 [rows, longest], "mask": 1 / 0, then 0 / -1e8 once finalised
  uint64_t filled = 0;
  uint32_t padding_id = 0;
  uint64_t total = 0;
  float length_factor = 1.5f;
  bool finalised = false;

  InputBatch(uint64_t rows, uint64_t longest, uint32_t padding_id, float length_factor);
  // Adds the next row; throws when the batch is full or the row is longer than the batch.
  void add_row(const std::vector<uint32_t>& row, TargetList shortlist);
  // Turns the mask into its additive form (real tokens 0, padding -1e8), once.
  void finalise();
};

// The robust decoding threshold: MERVANE_ROBUST_D (strtod of its value) or 1.0, read once per process;
// 0 or below turns robust decoding off.
double robust_threshold();

// The beam width of a flagged sentence: 3 from a statistic of 1.5 up, else 2.
inline uint64_t robust_beam_width(double statistic) { return statistic >= 1.5 ? 3 : 2; }

// One hypothesis per row of the batch, in row order. The worker thread's scratch arena is created on its
// first batch and reused. `threshold` is the robust decoding threshold (robust_threshold() by default).
Histories translate_batch(const Model& model, const InputBatch& batch);
Histories translate_batch(const Model& model, const InputBatch& batch, double threshold);

}  // namespace mervane
