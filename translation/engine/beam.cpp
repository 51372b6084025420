/*
 * Beam search over several sentences at once, where each sentence owns as many decoder rows as its
 * beam width. Every step runs the decoder on all rows, turns logits into log-probabilities, and
 * lets the rows of one sentence compete for that sentence's slots. The winners' histories and
 * decoder states are then copied into their slots before the next step. Scores are summed
 * log-probabilities during the search; only the final choice divides by length. Data that outlives
 * a step stays on the heap, while a step's own tensors go to the arena.
 */
#include "engine/beam.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/layers.h"
#include "engine/products.h"

namespace mervane {
namespace {

// Low enough that adding a log-probability does not change it, so candidates from such a row rank
// behind those of a reachable one.
constexpr double kUnreachable = -1e30;

// One way to continue a hypothesis: the row it extends, counted over the whole batch, the token to
// append, and the total score including that token.
struct Candidate {
  uint64_t row;
  uint32_t token;
  double score;
};

// The k columns of a row with the largest values, best first; the first column wins among equal values.
// One pass that keeps the k best in a small sorted array (k is the beam width, 2 or 3).
std::vector<uint64_t> top_columns(const float* row, uint64_t n, uint64_t k) {
  k = std::min(k, n);
  std::vector<uint64_t> best;
  best.reserve(k);
  for (uint64_t c = 0; c < n; ++c) {
    // With k = 2, the row {1, 5, 5, 7} goes through {0}, {1, 0}, {1, 2} and ends as {3, 1}.
    // Reading best.back() needs k of at least 1, which holds because beam_decode rejects a width
    // of 0.
    if (best.size() == k && !(row[c] > row[best.back()])) continue;
    if (best.size() == k) best.pop_back();
    size_t at = best.size();
    while (at > 0 && row[c] > row[best[at - 1]]) --at;
    best.insert(best.begin() + long(at), c);
  }
  return best;
}

}  // namespace

Histories beam_decode(const Transformer& transformer, const TargetVocabulary& vocabulary, const Tensor& encoder_rows,
                      const Tensor& mask_rows, const std::vector<TargetList>& shortlists,
                      const std::vector<uint64_t>& source_lengths, float length_factor,
                      const std::vector<uint64_t>& beam_widths, ScratchArena& arena) {
  const Decoder& decoder = transformer.decoder;
  const uint64_t B = encoder_rows.dim(0);
  const uint64_t L = encoder_rows.dim(-2);
  const uint64_t d = encoder_rows.dim(-1);
  if (shortlists.size() != B || source_lengths.size() != B || beam_widths.size() != B || mask_rows.dim(0) != B ||
      mask_rows.dim(-1) != L) {
    throw std::runtime_error("[mervane] a beam search of " + std::to_string(B) +
                             " sentences needs one shortlist, source length, width and mask row per sentence");
  }
  for (size_t s = 0; s < B; ++s) {
    // The alignment copy later reads this many floats from a row's attention.
    if (source_lengths[s] > L) throw std::runtime_error("[mervane] a source length is longer than its batch");
    // A sentence without rows would break the reads of rows_of[s][0] below.
    if (beam_widths[s] == 0) throw std::runtime_error("[mervane] a beam width of 0");
  }

  // Set-up, on the heap: everything here lives across the steps.
  ScratchScope heap(nullptr);
  // Widths {3, 2} give rows_of = {{0, 1, 2}, {3, 4}}, sentence_of = {0, 0, 0, 1, 1} and R = 5.
  std::vector<std::vector<uint64_t>> rows_of(B);
  std::vector<uint64_t> sentence_of, repeated;
  for (uint64_t s = 0; s < B; ++s) {
    for (uint64_t j = 0; j < beam_widths[s]; ++j) {
      rows_of[s].push_back(sentence_of.size());
      sentence_of.push_back(s);
      repeated.push_back(s);
    }
  }
  const uint64_t R = sentence_of.size();
  const Tensor encoder_beam = select_rows(encoder_rows, repeated, "encoder_out_beam");
  const Tensor mask_beam = select_rows(mask_rows, repeated, "mask_beam");

  // Sentences with the same shortlist share one output product in each step; a null list stands
  // for the full output layer.
  ShortlistGroups grouped = group_by_shortlist(decoder.output, shortlists);
  const auto& groups = grouped.lists;
  const auto& selections = grouped.selections;
  const auto& group_of_sentence = grouped.group_of;

  // The rows of a sentence start out identical, so only the first gets score 0. If all did, each
  // would propose the same best tokens and the beam would fill with duplicates.
  std::vector<double> scores(R, kUnreachable);
  for (uint64_t s = 0; s < B; ++s) scores[rows_of[s][0]] = 0.0;
  std::vector<std::vector<uint32_t>> targets(R);
  std::vector<std::vector<std::vector<float>>> alignments(R);
  std::vector<char> finished(R, 0);
  std::vector<uint64_t> limit(B);
  // The loop is bounded by the limit for the padded length L, while each sentence also ends at the
  // limit for its own length.
  for (uint64_t s = 0; s < B; ++s) limit[s] = step_limit(source_lengths[s], length_factor);
  const uint64_t steps = step_limit(L, length_factor);
  // Empty at step 0; from then on it holds the token chosen for each row in the previous step.
  std::vector<uint32_t> tokens;
  std::vector<Tensor> states = decoder_start_states(decoder.layers, R);
  const std::vector<std::pair<Tensor, Tensor>> caches = cross_attention_caches(decoder.layers, encoder_beam);
  arena.reset();

  for (uint64_t i = 0; i < steps; ++i) {
    if (R == 0 || std::all_of(finished.begin(), finished.end(), [](char f) { return f != 0; })) break;
    // The next state is built beside the current one because several slots may extend the same
    // row; writing in place could overwrite a history that another slot still has to copy.
    std::vector<uint64_t> back(R);
    std::vector<uint32_t> next_tokens(R);
    std::vector<double> next_scores(R);
    std::vector<char> next_finished(R);
    std::vector<std::vector<uint32_t>> next_targets(R);
    std::vector<std::vector<std::vector<float>>> next_alignments(R);
    {
      ScratchScope scope(&arena);
      StepOutput step = decoder_step(decoder, mask_beam, states, caches, tokens, i);
      const uint64_t block = step.attention.elements() / R;
      std::vector<std::vector<Candidate>> by_row(R);
      for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<uint64_t> rows;
        for (uint64_t r = 0; r < R; ++r)
          if (group_of_sentence[sentence_of[r]] == g) rows.push_back(r);
        if (rows.empty()) continue;
        Tensor grouped;
        const Tensor* hidden = &step.hidden;
        // The hidden rows are gathered only when the group covers part of the batch; otherwise the
        // decoder's output is used without a copy.
        if (rows.size() < R) {
          grouped = make_tensor(ElementType::float32, Shape({uint64_t(rows.size()), 1, d}), "grouped_hidden");
          for (size_t k = 0; k < rows.size(); ++k)
            std::memcpy(grouped.as<float>() + k * d, step.hidden.as<float>() + rows[k] * d, size_t(d) * 4);
          hidden = &grouped;
        }
        const Tensor logits = groups[g] ? output_product(*hidden, selections[g], "logits")
                                        : linear_forward(*hidden, decoder.output, "logits");
        const uint64_t n = logits.dim(-1);
        for (size_t k = 0; k < rows.size(); ++k) {
          const uint64_t r = rows[k];
          // A finished row needs no new tokens; it enters the competition below as a single
          // candidate.
          if (finished[r]) continue;
          const float* row = logits.as<float>() + k * n;
          if (n == 0) continue;
          // Log-softmax in a form that cannot overflow for finite logits. For {2, 0}, m = 2, z = 1
          // + exp(-2), about 1.1353, and lz is about 0.1269, giving log-probabilities of about
          // -0.1269 and -2.1269.
          float m = row[0];
          for (uint64_t c = 1; c < n; ++c) m = std::max(m, row[c]);
          double z = 0.0;
          for (uint64_t c = 0; c < n; ++c) z += std::exp(double(row[c] - m));
          const double lz = std::log(z);
          // No more than the beam width can survive per sentence, so a row never needs to offer
          // more than that.
          for (uint64_t c : top_columns(row, n, beam_widths[sentence_of[r]])) {
            // With a shortlist, a column is a position in the list, not a token id: column 2 of
            // {0, 17, 42} means token 42.
            const uint32_t token = groups[g] ? (*groups[g])[c] : uint32_t(c);
            by_row[r].push_back({r, token, double(row[c] - m) - lz + scores[r]});
          }
        }
      }

      for (uint64_t s = 0; s < B; ++s) {
        std::vector<Candidate> candidates;
        for (uint64_t r : rows_of[s]) {
          if (finished[r]) {
            // The score stays unchanged, so a finished hypothesis keeps its place until growing
            // ones outscore it.
            candidates.push_back({r, vocabulary.eos_id, scores[r]});
          } else {
            candidates.insert(candidates.end(), by_row[r].begin(), by_row[r].end());
          }
        }
        const size_t keep = std::min<size_t>(candidates.size(), beam_widths[s]);
        // Stability makes ties predictable: the lower row comes first, and within a row the order
        // of top_columns holds.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
        for (size_t j = 0; j < rows_of[s].size(); ++j) {
          // When there are fewer candidates than slots, the last kept one fills the rest: three
          // slots and two candidates take 0, 1 and 1.
          const uint64_t slot = rows_of[s][j];
          // Every live row gives at least one candidate (a row of zero columns gives none: its slot
          // then repeats the best candidate, as a finished copy would).
          const Candidate& c = candidates.empty() ? Candidate{slot, vocabulary.eos_id, scores[slot]}
                                                  : candidates[std::min(j, keep - 1)];
          back[slot] = c.row;
          next_tokens[slot] = c.token;
          next_scores[slot] = c.score;
          next_targets[slot] = targets[c.row];
          next_alignments[slot] = alignments[c.row];
          // Extending a finished row copies its history without adding the end token a second
          // time.
          if (finished[c.row] || candidates.empty()) {
            next_finished[slot] = 1;
          } else {
            // Attention is read at the parent row c.row, because the step ran before the slots
            // were reassigned. Only the real source tokens are copied, without the padding.
            const float* attention = step.attention.as<float>() + c.row * block;
            next_targets[slot].push_back(c.token);
            next_alignments[slot].emplace_back(attention, attention + source_lengths[s]);
            next_finished[slot] = c.token == vocabulary.eos_id || next_targets[slot].size() >= limit[s];
          }
        }
      }
    }
    // Each slot needs the decoder state of the hypothesis it now holds. The cross-attention caches
    // need no reordering, since back never leaves a sentence and its rows share the same encoder
    // output.
    for (Tensor& state : states) {
      std::string name = state.name;
      state = select_rows(state, back, std::move(name));
    }
    tokens = std::move(next_tokens);
    scores = std::move(next_scores);
    targets = std::move(next_targets);
    alignments = std::move(next_alignments);
    finished = std::move(next_finished);
  }

  clear_batch_weight_cache();
  Histories out;
  out.reserve(B);
  for (uint64_t s = 0; s < B; ++s) {
    uint64_t best = rows_of[s][0];
    double best_value = kUnreachable;
    bool first = true;
    for (uint64_t r : rows_of[s]) {
      // The average per token keeps longer hypotheses from losing merely by length: -2.4 over 4
      // tokens is -0.6 and beats -2.0 over 2 tokens, which is -1.0. The end token counts towards
      // the length.
      const double value = targets[r].empty() ? kUnreachable : scores[r] / double(targets[r].size());
      // The first flag makes sure a row is chosen even when its value equals kUnreachable; on a
      // tie the earlier row stays.
      if (first || value > best_value) {
        best = r;
        best_value = value;
        first = false;
      }
    }
    auto h = std::make_shared<Hypothesis>();
    h->target = std::move(targets[best]);
    h->alignment = std::move(alignments[best]);
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace mervane
