// Single-thread speed of the engine's products, in multiply-adds per second, next to the machine's peak.
//
//   build-<name>/mervane_products_bench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// With repetitions, the "max" row is the best run: on a machine shared with other work it is the closest
// to what the code does alone.
//
// Peak_* run a register-only loop of the instruction the products are built on; Int8Gemm/<set> times the
// packed int8 kernel of each instruction set alone, Int8Affine the whole int8 product (quantisation of the
// input, kernel, dequantisation with bias) and Float the float product. Counters: MAC/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/kernels.h"
#include "engine/products.h"

namespace mervane::bench {
float fma_peak_avx2(int64_t rounds);
int32_t int8_peak_avx2(int64_t rounds);
float fma_peak_avx512(int64_t rounds);
int32_t int8_peak_avx512(int64_t rounds);
}  // namespace mervane::bench

namespace {

using namespace mervane;

constexpr int64_t kRounds = 1 << 20;

void set_rate(benchmark::State& state, double macs_per_iteration) {
  state.counters["MAC/s"] = benchmark::Counter(macs_per_iteration, benchmark::Counter::kIsIterationInvariantRate);
}

void Peak_Fma_Avx2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::fma_peak_avx2(kRounds));
  set_rate(state, double(kRounds) * 64);
}
void Peak_Int8_Avx2(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::int8_peak_avx2(kRounds));
  set_rate(state, double(kRounds) * 192);
}
void Peak_Fma_Avx512(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::fma_peak_avx512(kRounds));
  set_rate(state, double(kRounds) * 128);
}
void Peak_Int8_Avx512(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::int8_peak_avx512(kRounds));
  set_rate(state, double(kRounds) * 512);
}

struct Operands {
  std::vector<int8_t> a, w;
  std::vector<float> af, bf;
  Operands(int64_t m, int64_t k, int64_t n) : a(m * k), w(k * n + 4), af(m * k), bf(k * n) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-127, 127);
    std::uniform_real_distribution<float> f(-1.0f, 1.0f);
    for (auto& x : a) x = int8_t(d(rng));
    for (auto& x : w) x = int8_t(d(rng));
    for (auto& x : af) x = f(rng);
    for (auto& x : bf) x = f(rng);
  }
};

void Int8Gemm(benchmark::State& state, const kernels::KernelSet* set) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Operands ops(m, k, n);
  PackedInt8 packed = pack_weight(ops.w.data(), k, n);
  std::vector<int32_t> c(m * n);
  for (auto _ : state) {
    set->int8_gemm(ops.a.data(), k, m, k, packed.data(), n, c.data(), n);
    benchmark::DoNotOptimize(c.data());
  }
  set_rate(state, double(m) * double(k) * double(n));
}

void Int8Affine(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Operands ops(m, k, n);
  Tensor x;
  bind_view(x, ops.af.data(), ElementType::float32, Shape({uint64_t(m), uint64_t(k)}), "x");
  Linear linear;
  float mB = 50.0f;
  std::memcpy(ops.w.data() + k * n, &mB, 4);
  bind_view(linear.W, ops.w.data(), ElementType::int8, Shape({uint64_t(k), uint64_t(n)}), "W");
  std::vector<float> bias(n, 0.5f);
  bind_view(linear.b, bias.data(), ElementType::float32, Shape({uint64_t(n)}), "b");
  prepare_linear(linear);
  ScratchArena arena(8 << 20);
  for (auto _ : state) {
    ScratchScope scope(&arena);
    arena.reset();
    Tensor y = linear_forward(x, linear, "ffn1");
    benchmark::DoNotOptimize(y.data);
  }
  set_rate(state, double(m) * double(k) * double(n));
}

void Float(benchmark::State& state) {
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  Operands ops(m, k, n);
  std::vector<float> c(m * n);
  for (auto _ : state) {
    matmul_float(false, false, m, n, k, ops.af.data(), 1.0f, ops.bf.data(), c.data());
    benchmark::DoNotOptimize(c.data());
  }
  set_rate(state, double(m) * double(k) * double(n));
}

double best_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void shapes(benchmark::internal::Benchmark* b) {
  for (int64_t m : {1, 8, 64}) {
    b->Args({m, 512, 2048});
    b->Args({m, 2048, 512});
    b->Args({m, 256, 32000});
  }
  b->ArgNames({"M", "K", "N"});
  b->Unit(benchmark::kMicrosecond);
  b->ComputeStatistics("max", best_of);
}

int register_all() {
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    benchmark::RegisterBenchmark("Peak_Fma_Avx2", Peak_Fma_Avx2)->ComputeStatistics("max", best_of);
    benchmark::RegisterBenchmark("Peak_Int8_Avx2", Peak_Int8_Avx2)->ComputeStatistics("max", best_of);
  }
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    benchmark::RegisterBenchmark("Peak_Fma_Avx512", Peak_Fma_Avx512)->ComputeStatistics("max", best_of);
    benchmark::RegisterBenchmark("Peak_Int8_Avx512", Peak_Int8_Avx512)->ComputeStatistics("max", best_of);
  }
  for (const kernels::KernelSet* set : kernels::available()) {
    if (std::string(set->name) == "scalar") continue;  // far below the others; the tests cover it
    benchmark::RegisterBenchmark((std::string("Int8Gemm/") + set->name).c_str(), Int8Gemm, set)->Apply(shapes);
  }
  benchmark::RegisterBenchmark("Int8Affine", Int8Affine)->Apply(shapes);
  benchmark::RegisterBenchmark("Float", Float)->Apply(shapes);
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
