/*
 * Decodes a batch greedily, advancing all unfinished sentences by one token per step. Each step
 * runs the decoder on the previous tokens, scores the hidden rows group by group against the
 * output layer for their shortlist, and appends the chosen tokens and attention to their
 * sentences. Rows of finished sentences are then cut from the states, caches and mask, while
 * `active` maps the remaining rows back to sentences. These row-indexed structures must shrink
 * together and in the same order, or a sentence would continue from another one's state.
 */
#include "engine/greedy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/arithmetic.h"

namespace mervane {

namespace {

// The natural logarithm of 0.6, the top probability at which update_statistic adds exactly
// nothing.
constexpr double kLn06 = -0.5108256237659907;

// Keeps rows keep[0], keep[1], ... (ascending) of `t` in place and shrinks dimension 0 to their number.
void keep_rows(Tensor& t, const std::vector<uint64_t>& keep) {
  // The row size is taken before the shape changes, since the later size is derived from it; a
  // tensor without rows gets 0 and copies nothing.
  const uint64_t rows = t.dim(0);
  const uint64_t row_bytes = rows ? t.size / rows : 0;
  auto* bytes = static_cast<unsigned char*>(t.data);
  for (size_t k = 0; k < keep.size(); ++k) {
    // Because `keep` ascends, keep[k] is never below k, so a row only moves forward over one
    // already moved or dropped. With keep = {0, 2, 3}, row 0 stays, row 2 goes to 1 and row 3 to
    // 2.
    if (keep[k] != k && row_bytes) std::memmove(bytes + k * row_bytes, bytes + keep[k] * row_bytes, size_t(row_bytes));
  }
  t.shape.dims[0] = keep.size();
  t.shape.recompute();
  t.size = row_bytes * keep.size();
}

// The running low-confidence sum and its maximum, updated from one row of logits.
void update_statistic(const float* logits, uint64_t n, double& sum, double& maximum) {
  if (n == 0) return;
  float m = logits[0];
  for (uint64_t c = 1; c < n; ++c) m = std::max(m, logits[c]);
  double z = 0.0;
  for (uint64_t c = 0; c < n; ++c) z += std::exp(double(logits[c] - m));
  // The best column's probability is 1 / z. A doubtful 0.3 gives ln(0.6 / 0.3) = +0.693, while a
  // certain 1.0 gives -0.511.
  const double x = kLn06 - std::log(1.0 / z);
  // A negative running sum is dropped instead of carried on, so confident tokens early in a
  // sentence cannot hide a doubtful stretch later. The maximum keeps the worst stretch seen.
  sum = std::max(sum + x, x);
  maximum = std::max(maximum, sum);
}

}  // namespace

ShortlistGroups group_by_shortlist(const Linear& output, const std::vector<TargetList>& shortlists) {
  ShortlistGroups grouped;
  grouped.group_of.resize(shortlists.size());
  for (size_t s = 0; s < shortlists.size(); ++s) {
    // Lists are compared by address, not by content: two equal lists held in separate vectors form
    // two groups. Null is a key like any other and collects the sentences without a shortlist.
    const std::vector<uint32_t>* list = shortlists[s].get();
    size_t g = 0;
    while (g < grouped.lists.size() && grouped.lists[g] != list) ++g;
    if (g == grouped.lists.size()) {
      grouped.lists.push_back(list);
      grouped.selections.push_back(list ? select_output_layer(output, *list) : OutputSelection());
    }
    grouped.group_of[s] = g;
  }
  return grouped;
}

StepOutput decoder_step(const Decoder& decoder, const Tensor& mask, std::vector<Tensor>& states,
                        const std::vector<std::pair<Tensor, Tensor>>& caches, const std::vector<uint32_t>& tokens,
                        uint64_t position) {
  const Tensor& embedding = *decoder.embedding;
  const uint64_t rows = states.empty() ? mask.dim(0) : states[0].dim(0);
  const uint64_t e = embedding.dim(-1);
  Tensor x = make_tensor(ElementType::float32, Shape({rows, 1, e}), "target_embed");
  float* values = x.as<float>();
  if (tokens.empty()) {
    if (x.size) std::memset(values, 0, x.size);
  } else {
    const uint64_t vocabulary = embedding.dim(0);
    for (uint64_t r = 0; r < rows; ++r) {
      // The id is used as a row index into the embedding, so an id beyond the table must stop
      // here, before the copy reads outside it.
      if (tokens[r] >= vocabulary) {
        throw std::runtime_error("[mervane] token id " + std::to_string(tokens[r]) +
                                 " lies outside the target embedding of " + std::to_string(vocabulary) + " rows");
      }
      std::memcpy(values + r * e, embedding.as<float>() + uint64_t(tokens[r]) * e, size_t(e) * 4);
    }
  }
  scale(values, x.elements(), values, std::sqrt(float(e)));
  if (position < decoder.positions.dim(0)) {
    add_broadcast(values, decoder.positions.as<float>() + position * e, rows, 1, e, values);
  } else {
    // Past the prepared table: the same sinusoids, computed for this position.
    Tensor row = make_tensor(ElementType::float32, Shape({1, e}), "decoder_position");
    fill_sinusoids(position, 1, e, row.as<float>());
    add_broadcast(values, row.as<float>(), rows, 1, e, values);
  }

  StepOutput out;
  out.hidden = std::move(x);
  for (size_t i = 0; i < decoder.layers.size(); ++i) {
    // Each layer reads the previous layer's output and updates its own state. The weights are
    // overwritten on every pass, so those of the last layer remain.
    AttentionResult r = decoder_layer_forward(decoder.layers[i], caches[i], mask, out.hidden, states[i]);
    out.attention = std::move(r.weights);
    out.hidden = std::move(r.output);
  }
  return out;
}

Histories greedy_decode(const Transformer& transformer, const TargetVocabulary& vocabulary, const Tensor& encoder_out,
                        const Tensor& mask, const std::vector<TargetList>& shortlists,
                        const std::vector<uint64_t>& source_lengths, float length_factor, ScratchArena& arena,
                        std::vector<double>* statistic) {
  const Decoder& decoder = transformer.decoder;
  const uint64_t B = encoder_out.dim(-3);
  const uint64_t L = encoder_out.dim(-2);
  const uint64_t d = encoder_out.dim(-1);
  if (shortlists.size() != B || source_lengths.size() != B || mask.dim(0) != B || mask.dim(-1) != L) {
    throw std::runtime_error("[mervane] a batch of " + std::to_string(B) +
                             " sentences needs one shortlist, source length and mask row per sentence");
  }
  for (uint64_t length : source_lengths) {
    // The alignment copy below takes `length` values from a row of L attention weights, so a
    // longer length would read into the next values.
    if (length > L) {
      throw std::runtime_error("[mervane] a source length of " + std::to_string(length) +
                               " is longer than the batch's " + std::to_string(L) + " positions");
    }
  }

  // Set-up, on the heap: everything here lives across the steps.
  ScratchScope heap(nullptr);
  ShortlistGroups grouped = group_by_shortlist(decoder.output, shortlists);
  const auto& groups = grouped.lists;
  const auto& selections = grouped.selections;
  const auto& group_of = grouped.group_of;
  std::vector<uint64_t> limit(B);
  // With a factor of 1.5, a sentence of 5 tokens gets 5 * 1.5 + 8 = 15.5, cut to 15 tokens.
  for (uint64_t s = 0; s < B; ++s) limit[s] = step_limit(source_lengths[s], length_factor);
  std::vector<bool> finished(B, false);
  std::vector<uint64_t> active(B);
  // `active[r]` is the sentence that decoder row r currently belongs to. It starts as the identity
  // and loses entries as sentences finish.
  for (uint64_t s = 0; s < B; ++s) active[s] = s;
  std::vector<std::vector<uint32_t>> target(B);
  std::vector<std::vector<std::vector<float>>> alignment(B);
  std::vector<uint32_t> tokens;

  std::vector<Tensor> states = decoder_start_states(decoder.layers, B);
  std::vector<std::pair<Tensor, Tensor>> caches = cross_attention_caches(decoder.layers, encoder_out);
  Tensor mask_rows;  // the mask cut down to the active rows, once a sentence has finished
  // The caller's mask is read directly until the first sentence finishes; it is const, so later
  // cuts work on a copy.
  const Tensor* current_mask = &mask;

  const uint64_t batch_limit = step_limit(L, length_factor);
  std::vector<double> sums, maxima;
  if (statistic) {
    sums.assign(B, 0.0);
    maxima.assign(B, 0.0);
  }

  uint64_t steps = 0, rows_decoded = 0;
  for (uint64_t t = 0;; ++t) {
    // This recycles the previous step's temporaries. States, caches and selections were built
    // outside the arena and so survive it.
    arena.reset();
    rows_decoded += active.size();
    std::vector<uint32_t> chosen(active.size(), 0);
    {
      ScratchScope scope(&arena);
      StepOutput step = decoder_step(decoder, *current_mask, states, caches, tokens, t);
      ++steps;

      // Choose one token per row, group by group.
      for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<uint64_t> rows;
        for (uint64_t r = 0; r < active.size(); ++r)
          if (group_of[active[r]] == g) rows.push_back(r);
        if (rows.empty()) continue;
        Tensor grouped;
        const Tensor* hidden = &step.hidden;
        // A group that covers all active rows reads the hidden tensor as it is; only a partial
        // group needs its rows gathered into a contiguous block.
        if (rows.size() < active.size()) {
          grouped = make_tensor(ElementType::float32, Shape({uint64_t(rows.size()), 1, d}), "grouped_hidden");
          for (size_t i = 0; i < rows.size(); ++i)
            std::memcpy(grouped.as<float>() + i * d, step.hidden.as<float>() + rows[i] * d, size_t(d) * 4);
          hidden = &grouped;
        }
        Tensor logits = groups[g] ? output_product(*hidden, selections[g], "logits")
                                  : linear_forward(*hidden, decoder.output, "logits");
        const uint64_t n = logits.dim(-1);
        std::vector<uint32_t> best = argmax_with_dump(logits, vocabulary, rows.size(), groups[g]);
        for (size_t i = 0; i < rows.size(); ++i) {
          if (statistic) {
            // The sums are indexed by sentence, not by row, because a sentence's row number
            // changes when rows above it are dropped.
            const uint64_t s = active[rows[i]];
            update_statistic(logits.as<float>() + i * n, n, sums[s], maxima[s]);
          }
          chosen[rows[i]] = best[i];
        }
      }

      // Alignments, tokens and the end of each sentence.
      const uint64_t block = step.attention.elements() / std::max<uint64_t>(active.size(), 1);
      for (uint64_t r = 0; r < active.size(); ++r) {
        const uint64_t s = active[r];
        const float* row = step.attention.as<float>() + r * block;
        alignment[s].emplace_back(row, row + source_lengths[s]);
        target[s].push_back(chosen[r]);
        // The token is appended before this test, so the end-of-sentence id stays in the target
        // and counts towards the limit.
        if (chosen[r] == vocabulary.eos_id || target[s].size() >= limit[s]) finished[s] = true;
      }
    }

    // Drop the rows of finished sentences from every row-indexed tensor.
    std::vector<uint64_t> keep;
    for (uint64_t r = 0; r < active.size(); ++r)
      if (!finished[active[r]]) keep.push_back(r);
    // When nothing is left the loop ends right below, so the tensors need no cutting.
    if (keep.size() < active.size() && !keep.empty()) {
      if (current_mask == &mask) {
        mask_rows = select_rows(mask, keep, mask.name);
        current_mask = &mask_rows;
      } else {
        // `keep` holds positions among the current rows, which are also the rows of the already
        // shortened mask.
        keep_rows(mask_rows, keep);
      }
      for (Tensor& state : states) keep_rows(state, keep);
      for (auto& [K, V] : caches) {
        keep_rows(K, keep);
        keep_rows(V, keep);
      }
    }
    std::vector<uint64_t> next_active;
    // The next step's tokens are rebuilt in `keep` order, so token r belongs to row r of the
    // shortened states and caches.
    tokens.clear();
    for (uint64_t r : keep) {
      next_active.push_back(active[r]);
      tokens.push_back(chosen[r]);
    }
    active = std::move(next_active);
    if (active.empty() || steps >= batch_limit) break;
  }

  clear_batch_weight_cache();
  if (std::getenv("MERVANE_DECODE_STATS")) {
    uint64_t target_tokens = 0;
    for (const auto& t : target) target_tokens += t.size();
    size_t shortlisted = 0;
    for (const auto* g : groups) shortlisted += g != nullptr;
    std::fprintf(stderr,
                 "[decode-stats] batch=%zu src_len=%zu steps=%zu rows=%zu target_tokens=%zu wasted_rows=%zu "
                 "limit=%zu groups=%zu shortlisted_groups=%zu\n",
                 size_t(B), size_t(L), size_t(steps), size_t(rows_decoded), size_t(target_tokens),
                 size_t(rows_decoded > target_tokens ? rows_decoded - target_tokens : 0), size_t(batch_limit),
                 groups.size(), shortlisted);
  }
  if (statistic) *statistic = std::move(maxima);
  Histories histories;
  histories.reserve(B);
  for (uint64_t s = 0; s < B; ++s) {
    auto h = std::make_shared<Hypothesis>();
    h->target = std::move(target[s]);
    h->alignment = std::move(alignment[s]);
    histories.push_back(std::move(h));
  }
  return histories;
}

}  // namespace mervane
