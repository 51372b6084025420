/*
 * Picks the highest-scoring column of each logits row, maps it to a token id and, when inspection
 * is on, prints a line about that row. Callers without settings of their own get the process-wide
 * ones, which are read from the environment once. The dump works out its own probabilities and
 * hands nothing back to the token choice. Its one lasting state is a per-thread counter that
 * numbers the lines.
 */
#include "engine/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>

#include "engine/arithmetic.h"

namespace mervane {

InspectSettings read_inspect_settings() {
  InspectSettings s;
  const char* on = std::getenv("MERVANE_INSPECT");
  // Unset, empty and "0" leave the dump off; any other text, even "false", turns it on.
  s.enabled = on && on[0] != '\0' && std::strcmp(on, "0") != 0;
  if (const char* k = std::getenv("MERVANE_INSPECT_TOPK")) s.top_k = std::strtoul(k, nullptr, 10);
  // strtoul answers 0 for text that is not a number, so such a value falls back to 5 here.
  if (s.top_k == 0) s.top_k = 5;
  if (const char* t = std::getenv("MERVANE_INSPECT_THRESHOLD")) s.threshold = std::strtod(t, nullptr);
  return s;
}

const InspectSettings& inspect_settings() {
  static std::once_flag once;
  static InspectSettings settings;
  std::call_once(once, [] { settings = read_inspect_settings(); });
  return settings;
}

uint64_t& dump_counter() {
  thread_local uint64_t counter = 0;
  return counter;
}

std::string piece_text(const TargetVocabulary& vocabulary, uint32_t id) {
  if (!vocabulary.decode) return "#" + std::to_string(id);
  const uint32_t ids[] = {id, vocabulary.eos_id};
  return vocabulary.decode(ids);
}

namespace {

void dump_row(const float* row, uint64_t n, const TargetVocabulary& vocabulary, const std::vector<uint32_t>* shortlist,
              const InspectSettings& settings) {
  float m = row[0];
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow: a row of
  // 1000 and 999 gives z = 1 + 0.368 and a top probability of 0.731.
  for (uint64_t c = 1; c < n; ++c) m = std::max(m, row[c]);
  double z = 0.0;
  for (uint64_t c = 0; c < n; ++c) z += std::exp(double(row[c] - m));
  auto probability = [&](uint64_t c) { return std::exp(double(row[c] - m)) / z; };

  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return row[a] < row[b]; });
  auto id_of = [&](uint64_t column) { return shortlist ? (*shortlist)[column] : uint32_t(column); };

  uint64_t contenders = 0;
  for (uint64_t c = 0; c < n; ++c)
    if (probability(c) >= 0.01) ++contenders;
  const uint64_t best = order[n - 1];
  const double p = probability(best);
  const std::string text = "'" + piece_text(vocabulary, id_of(best)) + "'";
  uint64_t& counter = dump_counter();
  std::fprintf(stderr, "step %2zu  %-16s p=%.3f  %2zu contender(s)%s | alts:", size_t(counter), text.c_str(), p,
               size_t(contenders), settings.threshold > p ? "  *LOW*" : "");
  // The best column is left out, so a row of one column has no alternatives and the index below
  // cannot go under 0.
  const uint64_t alternatives = std::min<uint64_t>(settings.top_k, n - 1);
  for (uint64_t i = 1; i <= alternatives; ++i) {
    const uint64_t column = order[n - 1 - i];
    std::fprintf(stderr, " %s(%.3f)", piece_text(vocabulary, id_of(column)).c_str(), probability(column));
  }
  std::fprintf(stderr, "\n");
  // The counter advances once per dumped row, so a batch of several rows takes several numbers in
  // one decoding step.
  counter = id_of(best) == vocabulary.eos_id ? 0 : counter + 1;
}

}  // namespace

std::vector<uint32_t> argmax_with_dump(const Tensor& logits, const TargetVocabulary& vocabulary, uint64_t rows,
                                       const std::vector<uint32_t>* shortlist, const InspectSettings& settings) {
  const uint64_t n = logits.dim(-1);
  std::vector<uint32_t> tokens(rows);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = logits.as<float>() + r * n;
    const uint64_t column = argmax(row, n);
    tokens[r] = shortlist ? (*shortlist)[column] : uint32_t(column);
    // dump_row reads row[0] and order[n - 1], so a row without columns must not reach it.
    if (settings.enabled && n > 0) dump_row(row, n, vocabulary, shortlist, settings);
  }
  return tokens;
}

std::vector<uint32_t> argmax_with_dump(const Tensor& logits, const TargetVocabulary& vocabulary, uint64_t rows,
                                       const std::vector<uint32_t>* shortlist) {
  return argmax_with_dump(logits, vocabulary, rows, shortlist, inspect_settings());
}

}  // namespace mervane
