/*
 * Collects tokenised rows into a padded batch with a mask, then translates it in up to two passes.
 * Rows are added until the batch is full, finalise turns the mask into its additive form, and only
 * then does translate_batch accept it. The encoder runs once; greedy decoding yields a result and,
 * if asked, a statistic per sentence. Sentences above the threshold are decoded again by beam
 * search from the same encoder output, and their results replace the greedy ones.
 */
#include "engine/batch.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "engine/beam.h"
#include "engine/model.h"

namespace mervane {

InputBatch::InputBatch(uint64_t rows, uint64_t longest, uint32_t padding, float factor)
    : padding_id(padding), length_factor(factor) {
  batch = make_tensor(ElementType::int32, Shape({rows, longest}), "batch");
  mask = make_tensor(ElementType::float32, Shape({rows, longest}), "mask");
  ids.reserve(rows * longest);
}

void InputBatch::add_row(const std::vector<uint32_t>& row, TargetList shortlist) {
  const uint64_t rows = batch.dim(0), longest = batch.dim(1);
  // The checks come before any write, so a rejected row leaves the batch as it was.
  if (filled >= rows || row.size() > longest) throw std::logic_error("[mervane] row does not fit its batch");
  if (finalised) throw std::logic_error("[mervane] row added after the mask was finalised");
  int32_t* b = batch.as<int32_t>() + filled * longest;
  float* m = mask.as<float>() + filled * longest;
  // With longest = 4, a row {7, 9} is stored as {7, 9, padding, padding} with mask {1, 1, 0, 0}.
  // The ids vector receives only the two real tokens.
  for (uint64_t k = 0; k < longest; ++k) {
    const bool real = k < row.size();
    b[k] = static_cast<int32_t>(real ? row[k] : padding_id);
    m[k] = real ? 1.0f : 0.0f;
  }
  ids.insert(ids.end(), row.begin(), row.end());
  lengths.push_back(row.size());
  shortlists.push_back(std::move(shortlist));
  total += row.size();
  ++filled;
}

void InputBatch::finalise() {
  // A second pass would corrupt the mask, turning the 0 of a real token into -1e8. Real tokens
  // come out as -0.0, which still compares equal to the 0.0 that attention looks for.
  if (finalised) return;
  float* m = mask.as<float>();
  for (uint64_t i = 0; i < mask.elements(); ++i) m[i] = (1.0f - m[i]) * -1e8f;
  finalised = true;
}

double robust_threshold() {
  // The static is initialised once, even with several threads, so later changes to the environment
  // have no effect. Text that strtod cannot read gives 0, which turns the second pass off.
  static const double d = [] {
    const char* value = std::getenv("MERVANE_ROBUST_D");
    return value != nullptr ? std::strtod(value, nullptr) : 1.0;
  }();
  return d;
}

namespace {

ScratchArena& thread_arena() {
  thread_local std::unique_ptr<ScratchArena> arena;
  if (!arena) {
    // Selects the heap while the arena is built, so that its own storage does not come from an
    // arena already active on this thread.
    ScratchScope heap(nullptr);
    arena = std::make_unique<ScratchArena>(uint64_t(8) << 20);
  }
  return *arena;
}

}  // namespace

Histories translate_batch(const Model& model, const InputBatch& batch) {
  return translate_batch(model, batch, robust_threshold());
}

Histories translate_batch(const Model& model, const InputBatch& input, double threshold) {
  if (!input.finalised || input.filled != input.batch.dim(0)) {
    throw std::logic_error("[mervane] a batch is translated once full and finalised");
  }
  // Tensors made at this level go to the heap, because the selected rows must survive the arena
  // reset inside beam_decode.
  ScratchScope heap(nullptr);
  ScratchArena& arena = thread_arena();
  const Transformer& transformer = model.transformer();
  const Tensor encoder_out = encode_batch(transformer, input.batch, input.mask, arena);

  std::vector<double> statistic;
  Histories histories = greedy_decode(transformer, model.target_side(), encoder_out, input.mask,
                                      input.shortlists, input.lengths, input.length_factor, arena,
                                      threshold > 0 ? &statistic : nullptr);
  if (threshold <= 0 || statistic.empty()) return histories;

  std::vector<uint64_t> flagged;
  std::vector<uint64_t> widths;
  for (size_t i = 0; i < statistic.size(); ++i) {
    // The comparison is strict. With threshold 1.0, statistics {0.4, 1.0, 1.7, 1.2} flag sentences
    // 2 and 3 with widths 3 and 2.
    if (statistic[i] > threshold) {
      flagged.push_back(i);
      widths.push_back(robust_beam_width(statistic[i]));
    }
  }
  if (flagged.empty()) return histories;

  const Tensor encoder_rows = select_rows(encoder_out, flagged, "encoder_out_flagged");
  const Tensor mask_rows = select_rows(input.mask, flagged, "mask_flagged");
  std::vector<TargetList> shortlists;
  std::vector<uint64_t> lengths;
  for (uint64_t i : flagged) {
    shortlists.push_back(input.shortlists[i]);
    lengths.push_back(input.lengths[i]);
  }
  Histories beams = beam_decode(transformer, model.target_side(), encoder_rows, mask_rows, shortlists, lengths,
                                input.length_factor, widths, arena);
  // Beam results follow the order of flagged, so in that example beams[0] replaces histories[2].
  for (size_t k = 0; k < flagged.size(); ++k) histories[flagged[k]] = std::move(beams[k]);
  return histories;
}

}  // namespace mervane
