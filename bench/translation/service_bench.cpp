// The layers above the network: a subtitle line and batches of sentences through the network alone
// (translate_batch on batches built as the service builds them), through the service with 1, 2 and 4
// workers, and through the exported pelsot_traduire; and the cost of beam search per sentence beside
// greedy search.
//
//   bench/translation/run_service_bench [build folder]   # writes the random model first when missing
//
// MERVANE_BENCH_MODEL_DIR names the folder tools/models/make_random_model.py wrote; BRELO_SOURCE_DIR the
// source tree (for the toy model and its 400 held-out sentences). Counters: tokens/s (target tokens, end
// of sentence included, per second of wall time), sentences/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/batch.h"
#include "engine/beam.h"
#include "engine/model.h"
#include "engine/service.h"
#include "interface/pelsot.h"

namespace {

using namespace mervane;

std::filesystem::path source_dir() {
  const char* s = std::getenv("BRELO_SOURCE_DIR");
  return s ? s : ".";
}

std::filesystem::path random_dir() {
  const char* s = std::getenv("MERVANE_BENCH_MODEL_DIR");
  return s ? std::filesystem::path(s) : source_dir() / "build-bench" / "random-model";
}

struct Pair {
  std::string name;
  std::string model_path, vocabulary_path, shortlist_path;
  std::shared_ptr<const Model> model;
  std::vector<std::string> lines;      // subtitle lines of 10 to 15 source pieces
  std::vector<std::string> sentences;  // the throughput set
  uint64_t sentence_tokens = 0;        // target tokens of the throughput set, once counted
  // The target tokens of the throughput set, counted by one translation through the network.
  uint64_t tokens();
  void* handle = nullptr;              // pelsot_charger's
};

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The batches the service would make of these sentences: shortest first, rows × longest ≤ 1024.
std::vector<std::unique_ptr<InputBatch>> service_batches(const Model& model, const std::vector<std::string>& texts) {
  std::vector<std::pair<Segment, TargetList>> rows;
  for (const std::string& t : texts) {
    SegmentedText cut = segment_text(model.encoding_vocabulary(), t, 128);
    for (Segment& s : cut.segments) {
      TargetList list;
      if (model.shortlist()) list = std::make_shared<const std::vector<uint32_t>>(model.shortlist()->allowed_targets(s, 1000));
      rows.emplace_back(std::move(s), std::move(list));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
  std::vector<std::unique_ptr<InputBatch>> out;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j < rows.size() && (j - i + 1) * rows[j].first.size() <= 1024) ++j;
    auto batch = std::make_unique<InputBatch>(j - i, rows[j - 1].first.size(), 0, 1.5f);
    for (size_t k = i; k < j; ++k) batch->add_row(rows[k].first, rows[k].second);
    batch->finalise();
    out.push_back(std::move(batch));
    i = j;
  }
  return out;
}

uint64_t translate_all(const Model& model, const std::vector<std::unique_ptr<InputBatch>>& batches) {
  uint64_t tokens = 0;
  for (const auto& b : batches) {
    for (const auto& h : translate_batch(model, *b)) tokens += h->target.size();
  }
  return tokens;
}

Pair load(std::string name, const std::filesystem::path& dir, const std::string& model, const std::string& vocabulary,
          const std::string& shortlist) {
  Pair p;
  p.name = std::move(name);
  p.model_path = (dir / model).string();
  p.vocabulary_path = (dir / vocabulary).string();
  p.shortlist_path = (dir / shortlist).string();
  ModelPackage package{p.model_path, p.vocabulary_path, "", p.shortlist_path, ""};
  ModelConfig config;
  const auto [encoder, decoder] = infer_layer_counts(p.model_path);
  if (encoder) config.encoder_layers = encoder;
  if (decoder) config.decoder_layers = decoder;
  p.model = std::make_shared<const Model>(config, package);
  p.handle = pelsot_charger(p.model_path.c_str(), p.vocabulary_path.c_str(), p.shortlist_path.c_str());
  return p;
}

// Lines of 10 to 15 pieces made of random pieces of the vocabulary.
std::vector<std::string> random_lines(const Model& model, size_t count, size_t min_pieces, size_t max_pieces) {
  const Vocabulary& v = model.encoding_vocabulary();
  std::mt19937 rng(7);
  std::vector<std::string> out;
  while (out.size() < count) {
    std::vector<uint32_t> ids(min_pieces + rng() % (max_pieces - min_pieces + 1));
    for (uint32_t& id : ids) id = 3 + rng() % uint32_t(v.size() - 3);
    std::string text;
    decode_with_ranges(v, ids, text, false);
    const size_t n = encode_with_ranges(v, text, false).ids.size();
    if (n >= min_pieces && n <= max_pieces) out.push_back(text);
  }
  return out;
}

uint64_t Pair::tokens() {
  if (sentence_tokens == 0) sentence_tokens = translate_all(*model, service_batches(*model, sentences));
  return sentence_tokens;
}

std::vector<Pair>& pairs() {
  static std::vector<Pair> all = [] {
    std::vector<Pair> out;
    const auto fixtures = source_dir() / "tests" / "fixtures" / "translation";
    Pair toy = load("toy", fixtures, "model.fren.intgemm8.bin", "vocab.fren.spm", "lex.fren.s2t.bin");
    toy.sentences = read_lines(fixtures / "test.fr");
    for (const std::string& s : toy.sentences) {
      const size_t n = encode_with_ranges(toy.model->encoding_vocabulary(), s, false).ids.size();
      if (n >= 10 && n <= 15) toy.lines.push_back(s);
    }
    out.push_back(std::move(toy));
    if (std::filesystem::exists(random_dir() / "model.intgemm8.bin")) {
      Pair r = load("random", random_dir(), "model.intgemm8.bin", "vocab.spm", "lex.s2t.bin");
      r.lines = random_lines(*r.model, 50, 10, 15);
      // Enough sentences for many batches: the service's budget of 1024 tokens makes a few dozen rows a batch,
      // and workers share batches, not sentences.
      r.sentences = random_lines(*r.model, 1024, 5, 40);
      out.push_back(std::move(r));
    } else {
      std::fprintf(stderr, "no random model in %s: only the toy model is measured\n", random_dir().c_str());
    }
    return out;
  }();
  return all;
}

Pair* pair_at(benchmark::State& state) {
  auto& all = pairs();
  if (size_t(state.range(0)) >= all.size()) {
    state.SkipWithError("model not available");
    return nullptr;
  }
  state.SetLabel(all[state.range(0)].name);
  return &all[state.range(0)];
}

void Line_Network(benchmark::State& state) {
  Pair* p = pair_at(state);
  if (!p) return;
  std::vector<std::vector<std::unique_ptr<InputBatch>>> batches;
  for (const std::string& line : p->lines) batches.push_back(service_batches(*p->model, {line}));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(translate_all(*p->model, batches[i++ % batches.size()]));
}

void Line_Service(benchmark::State& state) {
  Pair* p = pair_at(state);
  if (!p) return;
  Config config;
  config.workers = 1;
  Async service(config);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(service.translate(p->model, p->lines[i++ % p->lines.size()], Options{}).future.get());
  }
}

void Line_Pelsot(benchmark::State& state) {
  Pair* p = pair_at(state);
  if (!p) return;
  size_t i = 0;
  for (auto _ : state) {
    char* out = pelsot_traduire(p->handle, p->lines[i++ % p->lines.size()].c_str());
    benchmark::DoNotOptimize(out);
    pelsot_liberer_texte(out);
  }
}

void Throughput_Network(benchmark::State& state) {
  Pair* p = pair_at(state);
  if (!p) return;
  const uint64_t tokens = p->tokens();
  for (auto _ : state) {
    // Batching is part of the service's work; here it is done before the clock runs.
    state.PauseTiming();
    auto batches = service_batches(*p->model, p->sentences);
    state.ResumeTiming();
    benchmark::DoNotOptimize(translate_all(*p->model, batches));
  }
  state.counters["tokens/s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sentences/s"] = benchmark::Counter(double(p->sentences.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void Throughput_Service(benchmark::State& state) {
  Pair* p = pair_at(state);
  if (!p) return;
  const uint64_t tokens = p->tokens();
  Config config;
  config.workers = size_t(state.range(1));
  Async service(config);
  for (auto _ : state) {
    std::vector<PendingTranslation> pending;
    pending.reserve(p->sentences.size());
    for (const std::string& s : p->sentences) pending.push_back(service.translate(p->model, s, Options{}));
    for (auto& t : pending) benchmark::DoNotOptimize(t.future.get());
  }
  state.counters["tokens/s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["sentences/s"] = benchmark::Counter(double(p->sentences.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Greedy search (width 0 here) or beam search of the given width over every sentence of the set, the
// encoder run once before the clock.
void Search(benchmark::State& state) {
  Pair* p = pair_at(state);
  if (!p) return;
  const uint64_t width = uint64_t(state.range(1));
  // At most 256 sentences: enough for a ratio, and the random model's beam search is slow.
  const std::vector<std::string> set(p->sentences.begin(), p->sentences.begin() + long(std::min<size_t>(256, p->sentences.size())));
  const auto batches = service_batches(*p->model, set);
  ScratchArena arena(8 << 20);
  std::vector<Tensor> encoded;
  for (const auto& b : batches) encoded.push_back(encode_batch(p->model->transformer(), b->batch, b->mask, arena));
  uint64_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (size_t k = 0; k < batches.size(); ++k) {
      const InputBatch& b = *batches[k];
      Histories h = width == 0
                        ? greedy_decode(p->model->transformer(), p->model->target_side(), encoded[k], b.mask,
                                        b.shortlists, b.lengths, 1.5f, arena, nullptr)
                        : beam_decode(p->model->transformer(), p->model->target_side(), encoded[k], b.mask, b.shortlists,
                                      b.lengths, 1.5f, std::vector<uint64_t>(b.lengths.size(), width), arena);
      for (const auto& x : h) tokens += x->target.size();
    }
  }
  state.counters["sentences/s"] = benchmark::Counter(double(set.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["tokens"] = double(tokens);
}

BENCHMARK(Line_Network)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Line_Service)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Line_Pelsot)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Throughput_Network)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Throughput_Service)->ArgsProduct({{0, 1}, {1, 2, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Search)->ArgsProduct({{0, 1}, {0, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
