// Single-thread speed of the engine's products, in multiply-adds per second, next to the machine's peak.
//
//   build-<name>/mervane_products_bench [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true]
//
// With repetitions, the "max" row is the best run: on a machine shared with other work it is the closest
// to what the code does alone.
//
// Peak_* run a register-only loop of the instruction the products are built on; Int8Gemm/<set> times the
// packed int8 kernel of each instruction set alone, Int8Affine the whole int8 product (quantisation of the
// input, kernel, dequantisation with bias) and Float the float product. Counters: MAC/s. Decoder shapes run
// the products a decoding step makes (M 1 to 8 rows against 512 inputs and a shortlist of 1000 columns),
// and OneDnnU8S8 the general library's unsigned × signed int8 product into int32 with its weights
// reordered once, the reference for Int8Affine at 64 × 512 × 2048 (run with OMP_NUM_THREADS=1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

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

void OneDnnU8S8(benchmark::State& state) {
  using dnnl::memory;
  const int64_t m = state.range(0), k = state.range(1), n = state.range(2);
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const memory::desc a_md({m, k}, memory::data_type::u8, memory::format_tag::ab);
  const memory::desc b_plain({k, n}, memory::data_type::s8, memory::format_tag::ab);
  const memory::desc b_any({k, n}, memory::data_type::s8, memory::format_tag::any);
  const memory::desc c_md({m, n}, memory::data_type::s32, memory::format_tag::ab);
  dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_any, c_md), engine);
  Operands ops(m, k, n);
  std::vector<uint8_t> a(ops.a.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(ops.a[i] + 127);
  memory a_mem(a_md, engine, a.data());
  memory b_src(b_plain, engine, ops.w.data());
  memory b_mem(pd.weights_desc(), engine);
  dnnl::reorder(b_src, b_mem).execute(stream, b_src, b_mem);  // weights prepared once, as ours are packed
  std::vector<int32_t> c(m * n);
  memory c_mem(c_md, engine, c.data());
  dnnl::matmul product(pd);
  for (auto _ : state) {
    product.execute(stream, {{DNNL_ARG_SRC, a_mem}, {DNNL_ARG_WEIGHTS, b_mem}, {DNNL_ARG_DST, c_mem}});
    stream.wait();
    benchmark::DoNotOptimize(c.data());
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

// The products of one decoding step: a few rows against the shortlisted output layer and the decoder's
// square weights.
void decoder_shapes(benchmark::internal::Benchmark* b) {
  for (int64_t m : {1, 2, 4, 8}) {
    b->Args({m, 512, 1000});
    b->Args({m, 512, 512});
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
  benchmark::RegisterBenchmark("Int8Affine/decoder", Int8Affine)->Apply(decoder_shapes);
  benchmark::RegisterBenchmark("OneDnnU8S8", OneDnnU8S8)
      ->Args({64, 512, 2048})
      ->ArgNames({"M", "K", "N"})
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("max", best_of);
  benchmark::RegisterBenchmark("Float", Float)->Apply(shapes);
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
