// Whole translations on one core: the latency of a subtitle line and the throughput of batches, with the
// share of the time spent in the int8 products, and the loaded model's resident memory.
//
//   bench/translation/run_translate_bench [build folder]   # writes the random model first when missing
//
// or directly, with MERVANE_BENCH_MODEL_DIR naming the folder that tools/models/make_random_model.py
// wrote (model.intgemm8.bin, vocab.spm, lex.s2t.bin) and BRELO_SOURCE_DIR the source tree (for the toy
// model's 400 held-out sentences):
//
//   taskset -c 3 build/mervane_translate_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Counters: tokens/s (target tokens, end of sentence included, per second of one core), products (share
// of the time spent in the int8 products: quantisation, kernel, dequantisation), steps and rows as the
// decode-stats line counts them.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/model.h"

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

// Resident memory of the process in bytes: (anonymous, file-backed).
std::pair<double, double> resident() {
  std::ifstream in("/proc/self/status");
  std::string key;
  double anon = 0, file = 0;
  while (in >> key) {
    double kb = 0;
    if (key == "RssAnon:") in >> kb, anon = kb * 1024;
    if (key == "RssFile:") in >> kb, file = kb * 1024;
  }
  return {anon, file};
}

struct Pair {
  std::unique_ptr<Model> model;
  std::pair<double, double> before, after;
};

Pair& random_pair() {
  static Pair pair = [] {
    Pair p;
    const std::filesystem::path dir = random_dir();
    ModelPackage package;
    package.model = (dir / "model.intgemm8.bin").string();
    package.vocabulary = (dir / "vocab.spm").string();
    package.shortlist = (dir / "lex.s2t.bin").string();
    ModelConfig config;  // 6 + 2 layers, 8 heads: the random model's defaults
    p.before = resident();
    p.model = std::make_unique<Model>(config, package);
    p.after = resident();
    return p;
  }();
  return pair;
}

Model& toy_model() {
  static std::unique_ptr<Model> model = [] {
    const std::filesystem::path dir = source_dir() / "tests" / "fixtures" / "translation";
    ModelPackage package;
    package.model = (dir / "model.fren.intgemm8.bin").string();
    package.vocabulary = (dir / "vocab.fren.spm").string();
    package.shortlist = (dir / "lex.fren.s2t.bin").string();
    ModelConfig config;
    config.encoder_layers = 2;
    config.decoder_layers = 2;
    return std::make_unique<Model>(config, package);
  }();
  return *model;
}

struct Counts {
  uint64_t tokens = 0;
};

// Translates `sentences` as one batch with the service's shortlist of each sentence (minimum 1000).
uint64_t translate(const Model& model, const std::vector<std::vector<uint32_t>>& sentences, ScratchArena& arena) {
  uint64_t L = 0;
  for (const auto& s : sentences) L = std::max<uint64_t>(L, s.size());
  const uint64_t B = sentences.size();
  Tensor ids = make_tensor(ElementType::int32, Shape({B, L}), "batch");
  Tensor mask = make_tensor(ElementType::float32, Shape({B, L}), "mask");
  std::vector<uint64_t> lengths;
  std::vector<TargetList> lists;
  for (uint64_t i = 0; i < B; ++i) {
    for (uint64_t t = 0; t < L; ++t) {
      const bool real = t < sentences[i].size();
      ids.as<int32_t>()[i * L + t] = real ? int32_t(sentences[i][t]) : 0;
      mask.as<float>()[i * L + t] = real ? 0.0f : -1e8f;
    }
    lengths.push_back(sentences[i].size());
    lists.push_back(model.shortlist() ? std::make_shared<std::vector<uint32_t>>(
                                            model.shortlist()->allowed_targets(sentences[i], 1000))
                                      : nullptr);
  }
  Tensor encoded = encode_batch(model.transformer(), ids, mask, arena);
  Histories out = greedy_decode(model, encoded, mask, lists, lengths, 1.5f, arena, nullptr);
  uint64_t tokens = 0;
  for (const auto& h : out) tokens += h->target.size();
  return tokens;
}

// Random source sentences of `low` … `high` pieces plus the end of sentence.
std::vector<std::vector<uint32_t>> random_sentences(const Model& model, size_t count, uint32_t low, uint32_t high,
                                                    uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t V = uint32_t(model.encoding_vocabulary().size());
  std::uniform_int_distribution<uint32_t> piece(3, V - 1), length(low, high);
  std::vector<std::vector<uint32_t>> out(count);
  for (auto& s : out) {
    s.resize(length(rng));
    for (auto& id : s) id = piece(rng);
    s.push_back(model.encoding_vocabulary().eos_id());
  }
  return out;
}

void run(benchmark::State& state, const Model& model, const std::vector<std::vector<std::vector<uint32_t>>>& batches) {
  ScratchArena arena(8 << 20);
  for (const auto& b : batches) translate(model, b, arena);  // warm: the arena grows to the work's size
  uint64_t tokens = 0;
  double product_ns = 0, total_ns = 0;
  set_product_timing(true);
  for (auto _ : state) {
    for (const auto& b : batches) {
      product_clock() = {};
      const auto start = std::chrono::steady_clock::now();
      tokens += translate(model, b, arena);
      total_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
      product_ns += double(product_clock().nanoseconds);
    }
  }
  set_product_timing(false);
  state.counters["tokens/s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
  state.counters["products"] = total_ns > 0 ? product_ns / total_ns : 0.0;
}

void SubtitleLine(benchmark::State& state) {
  const Model& model = *random_pair().model;
  // One line of 10 to 15 source pieces per iteration, a different one each time.
  static const auto lines = random_sentences(model, 64, 9, 14, 7);
  ScratchArena arena(8 << 20);
  for (const auto& l : lines) translate(model, {l}, arena);
  size_t next = 0;
  uint64_t tokens = 0;
  for (auto _ : state) tokens += translate(model, {lines[next++ % lines.size()]}, arena);
  state.counters["tokens/s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
}

void RandomBatch(benchmark::State& state) {
  const Model& model = *random_pair().model;
  // Shortest first, as the service's length buckets hand sentences to a batch.
  auto sentences = random_sentences(model, 64, 8, 30, 11);
  std::stable_sort(sentences.begin(), sentences.end(), [](const auto& x, const auto& y) { return x.size() < y.size(); });
  std::vector<std::vector<std::vector<uint32_t>>> batches;
  const size_t size = size_t(state.range(0));
  for (size_t i = 0; i < sentences.size(); i += size)
    batches.emplace_back(sentences.begin() + long(i), sentences.begin() + long(std::min(sentences.size(), i + size)));
  run(state, model, batches);
}

void HeldOut(benchmark::State& state) {
  const Model& model = toy_model();
  std::ifstream in(source_dir() / "tests" / "fixtures" / "translation" / "golden.json");
  const nlohmann::json golden = nlohmann::json::parse(in);
  std::vector<std::vector<uint32_t>> sentences;
  for (const auto& s : golden["sentences"]) sentences.push_back(s["source_ids"].get<std::vector<uint32_t>>());
  std::vector<std::vector<std::vector<uint32_t>>> batches;
  const size_t size = size_t(state.range(0));
  for (size_t i = 0; i < sentences.size(); i += size)
    batches.emplace_back(sentences.begin() + long(i), sentences.begin() + long(std::min(sentences.size(), i + size)));
  run(state, model, batches);
}

// The loaded random model's resident memory against its int8 weights and float items.
void ModelMemory(benchmark::State& state) {
  Pair& pair = random_pair();
  const Transformer& net = pair.model->transformer();
  double int8_bytes = 0, float_bytes = 0;
  for (const ModelItem& item : net.items) {
    if (item.name.empty()) continue;
    if (item.type == ElementType::int8) int8_bytes += double(item.shape.elements);
    if (item.type == ElementType::float32) float_bytes += double(item.shape.elements) * 4;
  }
  for (auto _ : state) benchmark::DoNotOptimize(int8_bytes);
  const double anon = pair.after.first - pair.before.first;
  const double file = pair.after.second - pair.before.second;
  state.counters["int8_MB"] = int8_bytes / 1e6;
  state.counters["float_MB"] = float_bytes / 1e6;
  state.counters["anon_MB"] = anon / 1e6;
  state.counters["file_MB"] = file / 1e6;
  state.counters["ratio"] = (anon + file) / (int8_bytes + float_bytes);
}

double best_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

int register_all() {
  const bool random = std::filesystem::exists(random_dir() / "model.intgemm8.bin");
  if (random) {
    benchmark::RegisterBenchmark("ModelMemory", ModelMemory)->Iterations(1);
    benchmark::RegisterBenchmark("SubtitleLine", SubtitleLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("RandomBatch", RandomBatch)
        ->Arg(1)->Arg(8)->Arg(32)->ArgName("batch")->Unit(benchmark::kMillisecond)->ComputeStatistics("max", best_of);
  } else {
    std::fprintf(stderr, "no random model in %s: run bench/translation/run_translate_bench\n", random_dir().c_str());
  }
  benchmark::RegisterBenchmark("HeldOut", HeldOut)
      ->Arg(1)->Arg(16)->ArgName("batch")->Unit(benchmark::kMillisecond)->ComputeStatistics("max", best_of);
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
