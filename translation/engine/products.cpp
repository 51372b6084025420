/*
 * Computes the network's matrix products, in float and in int8. An int8 product quantises its
 * input by mA, multiplies it with a packed weight into int32 accumulators, then scales these by 1
 * / (mA * mB) and adds the bias where there is one. prepare_linear packs a weight and keeps its
 * multiplier so that linear_forward need not repeat this on each call; fuse_linears must have
 * succeeded before fused_forward is called. The inner loops belong to the kernel set from
 * kernels::best(). The state shared between calls is the timing switch and one clock per thread.
 */
#include "engine/products.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/kernels/kernels.h"

namespace mervane {

namespace {

// Relaxed access is enough, as the flag guards no other data.
std::atomic<bool> timing_on{false};

// Adds the life of the scope to the thread's product clock when timing is on.
class ProductTimer {
 public:
  // The switch is read once here and remembered, so a timer never reports a span whose start it
  // did not take, even if timing is turned on before the scope ends.
  ProductTimer() : _on(timing_on.load(std::memory_order_relaxed)) {
    if (_on) _start = std::chrono::steady_clock::now();
  }
  ~ProductTimer() {
    if (!_on) return;
    ProductClock& clock = product_clock();
    clock.nanoseconds += uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - _start).count());
    clock.products += 1;
  }

 private:
  bool _on;
  std::chrono::steady_clock::time_point _start;
};

// Rows of a tensor read as [rows, last dimension]: the product of every dimension but the last.
uint64_t leading_rows(const Shape& shape) {
  // A shape [2, 3, 512] gives 6. Rank 0 and rank 1 both give 1, and a zero among the leading
  // dimensions gives 0, which the products treat as nothing to compute.
  uint64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.dims.size(); ++i) rows *= shape.dims[i];
  return rows;
}

// Shape of a product's result: the input's leading dimensions with the last one replaced. A scalar
// has none to replace and becomes [last].
Shape with_last(const Shape& shape, uint64_t last) {
  std::vector<uint64_t> dims = shape.dims;
  if (dims.empty()) dims.push_back(last);
  else dims.back() = last;
  return Shape(std::move(dims));
}

float scalar_value(const Tensor& t) {
  float v;
  std::memcpy(&v, t.data, 4);
  return v;
}

// "prepared_A", the quantised input of one product.
Tensor quantised_input(const Tensor& A, float mA) {
  Tensor q = make_tensor(ElementType::int8, A.shape, "prepared_A");
  quantize(A.as<float>(), A.elements(), mA, q.as<int8_t>());
  return q;
}

// Int32 part of a product. An input [2, 3, 512] with a weight of 2048 columns runs as M = 6 rows
// of K = 512 and gives accumulators [2, 3, 2048]. A scalar input counts as one row of one value.
Tensor accumulate(const Tensor& A_q, const Tensor& W, const std::string& acc_name, const PackedInt8* packed) {
  const uint64_t K = A_q.shape.rank() ? A_q.dim(-1) : 1;
  const uint64_t M = leading_rows(A_q.shape);
  const uint64_t N = W.dim(-1);
  Tensor acc = make_tensor(ElementType::int32, with_last(A_q.shape, N), acc_name);
  int8_matmul(A_q.as<int8_t>(), W, M, K, N, acc.as<int32_t>(), packed);
  return acc;
}

// An accumulator sums terms of (a * mA) * (w * mB), so the factor r = 1 / (mA * mB) brings it back
// to real units.
void dequantise(const Tensor& acc, const float* bias, float r, Tensor& out) {
  const uint64_t N = acc.dim(-1);
  const uint64_t M = leading_rows(acc.shape);
  kernels::best().dequantize(acc.as<int32_t>(), N, M, N, r, bias, out.as<float>(), N);
}

}  // namespace

void set_product_timing(bool on) { timing_on.store(on, std::memory_order_relaxed); }

// One clock per thread, so timers add to it without locking; a caller sees only the products run
// on its own thread.
ProductClock& product_clock() {
  thread_local ProductClock clock;
  return clock;
}

// Reads w as N columns of K contiguous bytes each, the layout that select_columns also relies on.
// The result owns its packed copy.
PackedInt8 pack_weight(const int8_t* w, uint64_t K, uint64_t N) {
  PackedInt8 p;
  p.K = K;
  p.N = N;
  p.storage = AlignedStorage(kernels::packed_bytes(K, N), 64);
  if (p.storage.data()) kernels::pack_int8(w, K, N, static_cast<int8_t*>(p.storage.data()));
  return p;
}

// Shares the packed bytes without owning them, so the source must outlive the result.
PackedInt8 borrow_packed(const PackedInt8& packed) {
  PackedInt8 p;
  p.borrowed = packed.data();
  p.K = packed.K;
  p.N = packed.N;
  return p;
}

// Builds a narrower packed weight straight from the packed original, so the unpacked bytes are not
// needed. All ids are checked before anything is allocated. Repeated ids are fine: the column is
// copied once for each.
PackedInt8 select_packed_columns(const PackedInt8& packed, std::span<const uint32_t> ids) {
  for (uint32_t id : ids) {
    if (id >= packed.N) {
      throw std::runtime_error("[mervane] target id " + std::to_string(id) + " lies outside the output layer of " +
                               std::to_string(packed.N) + " columns");
    }
  }
  const uint64_t n = ids.size();
  PackedInt8 p;
  p.K = packed.K;
  p.N = n;
  p.storage = AlignedStorage(kernels::packed_bytes(p.K, n), 64);
  if (!p.storage.data()) return p;
  const uint64_t quads = kernels::padded_depth(p.K) / 4;
  const uint64_t panel_bytes = quads * kernels::kQuadBytes;
  auto* out = static_cast<int8_t*>(p.storage.data());
  // The last panel may have fewer columns than kPanelColumns; clearing first leaves its unused
  // ones, which the loop does not write, at zero.
  std::memset(out, 0, kernels::packed_bytes(p.K, n));
  const int8_t* in = packed.data();
  // The quotient finds the panel and the remainder the column in it. If a panel had 8 columns, id
  // 19 would be column 3 of panel 2, at byte 12 of each quad.
  for (uint64_t j = 0; j < n; ++j) {
    // Four input bytes of one column per quad, 4 * column bytes into the quad.
    const int8_t* src = in + (ids[j] / kernels::kPanelColumns) * panel_bytes + (ids[j] % kernels::kPanelColumns) * 4;
    int8_t* dst = out + (j / kernels::kPanelColumns) * panel_bytes + (j % kernels::kPanelColumns) * 4;
    for (uint64_t q = 0; q < quads; ++q) std::memcpy(dst + q * kernels::kQuadBytes, src + q * kernels::kQuadBytes, 4);
  }
  return p;
}

PackedInt8 pack_weight(const Tensor& W) { return pack_weight(W.as<int8_t>(), leading_rows(W.shape), W.dim(-1)); }

// The multiplier is stored right behind the tensor's own bytes, at W.size, so this may only be
// called on a weight that carries one there. memcpy is used because that position need not be
// aligned for a float.
float weight_multiplier(const Tensor& W) {
  float m;
  std::memcpy(&m, static_cast<const unsigned char*>(W.data) + W.size, 4);
  return m;
}

// C (M x N) = alpha * op(A) * op(B), where M, N and K are the sizes after transposing and K is the
// shared one.
void matmul_float(bool transpose_a, bool transpose_b, uint64_t M, uint64_t N, uint64_t K, const float* A, float alpha,
                  const float* B, float* C) {
  if (M == 0 || N == 0) return;
  const kernels::KernelSet& set = kernels::best();
  // Element (i, t) of op(A) lies at A[i * a_row + t * a_col]. Swapping the two strides transposes
  // A without copying it.
  const size_t a_row = transpose_a ? 1 : K;
  const size_t a_col = transpose_a ? M : 1;
  if (transpose_b && !transpose_a) {
    // Rows of A against rows of B (attention's queries against its keys): dot products, no copy.
    set.float_gemm_bt(A, K, M, K, B, K, N, C, N);
  } else if (transpose_b) {
    // Both transposed, which attention never asks for: B is laid out K x N on the heap first.
    std::vector<float> bt(size_t(K * N));
    for (uint64_t j = 0; j < N; ++j)
      for (uint64_t t = 0; t < K; ++t) bt[t * N + j] = B[j * K + t];
    set.float_gemm(A, a_row, a_col, M, K, bt.data(), N, N, C, N);
  } else {
    set.float_gemm(A, a_row, a_col, M, K, B, N, N, C, N);
  }
  if (alpha != 1.0f) {
    for (uint64_t i = 0; i < M * N; ++i) C[i] *= alpha;
  }
}

// Runs count independent products over matrices stored back to back, so the i-th starts i * M * K
// floats into A, i * K * N into B and i * M * N into C.
void batch_matmul_float(const float* A, const float* B, uint64_t count, uint64_t M, uint64_t N, uint64_t K, float alpha,
                        bool transpose_a, bool transpose_b, float* C) {
  for (uint64_t i = 0; i < count; ++i)
    matmul_float(transpose_a, transpose_b, M, N, K, A + i * M * K, alpha, B + i * K * N, C + i * M * N);
}

// Chooses mA so that the largest magnitude in x maps to 127: with a largest value of 2.0 it is
// 63.5. NaNs fail the comparison and are ignored.
float run_time_multiplier(const Tensor& x) {
  const float* v = x.as<float>();
  float largest = 0.0f;
  for (uint64_t i = 0; i < x.elements(); ++i) {
    const float a = std::fabs(v[i]);
    if (a > largest) largest = a;
  }
  // An empty or all-zero input would divide by zero; with 127 its values simply quantise to 0.
  return largest == 0.0f ? 127.0f : 127.0f / largest;
}

void quantize(const float* x, uint64_t n, float mA, int8_t* out) { kernels::best().quantize(x, n, mA, out); }

// With no rows or no columns it returns without touching acc. Without a packed weight it packs W
// for this one call, which costs a full pass over the weight every time; W's data is read only in
// that case.
void int8_matmul(const int8_t* A_q, const Tensor& W, uint64_t M, uint64_t K, uint64_t N, int32_t* acc,
                 const PackedInt8* packed) {
  if (M == 0 || N == 0) return;
  PackedInt8 local;
  if (!packed) {
    local = pack_weight(W.as<int8_t>(), K, N);
    packed = &local;
  }
  kernels::best().int8_gemm(A_q, K, M, K, packed->data(), N, acc, N);
}

// Quantise, multiply, then scale back with the bias. mA must be the input's multiplier and mB the
// weight's, since the scaling divides by both.
Tensor int8_affine(const Tensor& A, const Tensor& W, const Tensor& bias, const std::string& name, float mA, float mB,
                   const PackedInt8* packed) {
  ProductTimer timer;
  Tensor q = quantised_input(A, mA);
  Tensor acc = accumulate(q, W, name + "_out", packed);
  Tensor out = make_tensor(ElementType::float32, acc.shape, name + "_out");
  if (leading_rows(A.shape) >= 1) dequantise(acc, bias.as<float>(), 1.0f / (mA * mB), out);
  return out;
}

Tensor int8_product(const Tensor& A, const Tensor& W, const std::string& name, float mA, float mB,
                    const PackedInt8* packed) {
  ProductTimer timer;
  Tensor q = quantised_input(A, mA);
  Tensor acc = accumulate(q, W, name + "_out", packed);
  Tensor out = make_tensor(ElementType::float32, acc.shape, name + "_out");
  if (leading_rows(A.shape) >= 1) dequantise(acc, nullptr, 1.0f / (mA * mB), out);
  return out;
}

// First half of a pair with int8_affine_from_int8: the result stays int8, quantised by mA_next,
// instead of going back to float and being quantised again.
Tensor int8_affine_relu_requantize(const Tensor& A, const Tensor& W, const Tensor& bias, const std::string& name,
                                   float mA, float mB, float mA_next, const PackedInt8* packed) {
  ProductTimer timer;
  Tensor q = quantised_input(A, mA);
  Tensor acc = accumulate(q, W, name + "_acc", packed);
  Tensor out = make_tensor(ElementType::int8, acc.shape, name + "_out");
  const uint64_t M = leading_rows(A.shape);
  if (M >= 1) {
    const uint64_t N = acc.dim(-1);
    kernels::best().requantize(acc.as<int32_t>(), N, M, N, 1.0f / (mA * mB), bias.as<float>(), mA_next,
                               out.as<int8_t>(), N);
  }
  return out;
}

// A is already int8 and is not quantised here, so mA must be the multiplier it was quantised with,
// that is, the mA_next of the product before.
Tensor int8_affine_from_int8(const Tensor& A, const Tensor& W, const Tensor& bias, const std::string& name, float mA,
                             float mB, const PackedInt8* packed) {
  ProductTimer timer;
  Tensor acc = accumulate(A, W, name + "_acc", packed);
  Tensor out = make_tensor(ElementType::float32, acc.shape, name + "_out");
  if (leading_rows(A.shape) >= 1) dequantise(acc, bias.as<float>(), 1.0f / (mA * mB), out);
  return out;
}

// One product over several weights laid side by side, returned as one tensor per part. The input
// is quantised once, which requires all parts to share mA, while each part keeps its own weight
// multiplier.
std::vector<Tensor> int8_affine_split(const Tensor& A, const Tensor& W, const Tensor& bias,
                                      std::span<const float> b_multipliers, std::span<const uint64_t> widths,
                                      const std::string& name, float mA, std::span<const PackedInt8> packed_parts) {
  ProductTimer timer;
  Tensor q = quantised_input(A, mA);
  const uint64_t K = A.shape.rank() ? A.dim(-1) : 1;
  const uint64_t M = leading_rows(A.shape);
  uint64_t N = 0;
  for (uint64_t w : widths) N += w;
  Tensor acc = make_tensor(ElementType::int32, with_last(A.shape, N), name + "_acc");
  int32_t* accp = acc.as<int32_t>();
  if (M > 0 && N > 0) {
    // W's data is used only when the number of packed parts differs from the number of widths, so
    // with a full set W may be a view without data.
    if (packed_parts.size() == widths.size()) {
      // One quantised input, each part's packed weight written into its own columns of the accumulator.
      uint64_t offset = 0;
      for (size_t j = 0; j < widths.size(); ++j) {
        if (widths[j] > 0) {
          // The row stride is the total width N, not the part's own. With widths 3 and 5, N is 8
          // and the second part fills columns 3 to 7 of each row.
          kernels::best().int8_gemm(q.as<int8_t>(), K, M, K, packed_parts[j].data(), widths[j], accp + offset, N);
        }
        offset += widths[j];
      }
    } else {
      int8_matmul(q.as<int8_t>(), W, M, K, N, accp);
    }
  }
  std::vector<Tensor> results;
  results.reserve(widths.size());
  const float* b = bias.as<float>();
  uint64_t offset = 0;
  for (size_t j = 0; j < widths.size(); ++j) {
    const uint64_t w = widths[j];
    Tensor out = make_tensor(ElementType::float32, with_last(A.shape, w), name + "_out");
    if (M >= 1 && w > 0) {
      // Each part is scaled by its own multiplier, since the weights were quantised separately;
      // the bias advances by the same offset as the columns.
      const float r = 1.0f / (mA * b_multipliers[j]);
      kernels::best().dequantize(accp + offset, N, M, w, r, b + offset, out.as<float>(), w);
    }
    results.push_back(std::move(out));
    offset += w;
  }
  return results;
}

Tensor prepare_bias(const Tensor& bias) { return copy_tensor(bias, "prepared_bias"); }

// Copies whole columns of an unpacked weight, each K contiguous bytes: with K = 4, id 2 takes
// bytes 8 to 11. The weight's multiplier is not copied, so the caller must keep the one belonging
// to W.
Tensor select_columns(const Tensor& W, std::span<const uint32_t> ids, std::string name) {
  const uint64_t K = leading_rows(W.shape);
  const uint64_t N = W.dim(-1);
  for (uint32_t id : ids) {
    // The ids come from the vocabulary and the shortlist, which may be larger than the output layer.
    if (id >= N) {
      throw std::runtime_error("[mervane] target id " + std::to_string(id) + " lies outside the output layer of " +
                               std::to_string(N) + " columns");
    }
  }
  Tensor out = make_tensor(ElementType::int8, Shape({K, uint64_t(ids.size())}), std::move(name));
  const int8_t* src = W.as<int8_t>();
  int8_t* dst = out.as<int8_t>();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (K) std::memcpy(dst + i * K, src + uint64_t(ids[i]) * K, size_t(K));
  }
  return out;
}

// Does the per-weight work once, before the layer is used. It writes to the layer, whereas
// linear_forward only reads it. A layer without weight data still gets its bias, but nothing is
// packed and no multiplier is read.
void prepare_linear(Linear& linear) {
  linear.prepared_bias = prepare_bias(linear.b);
  if (linear.W.data) {
    linear.packed = pack_weight(linear.W);
    linear.b_multiplier = weight_multiplier(linear.W);
  }
  linear.prepared = true;
}

Tensor linear_forward(const Tensor& x, const Linear& linear, const std::string& name) {
  // A stored QuantMultA fixes the input scale; without one the whole input is scanned on each call
  // and the scale depends on its largest value.
  const float mA = linear.QuantMultA.data ? scalar_value(linear.QuantMultA) : run_time_multiplier(x);
  const PackedInt8* packed = linear.packed.empty() ? nullptr : &linear.packed;
  const float mB = packed ? linear.b_multiplier : weight_multiplier(linear.W);
  if (linear.prepared) return int8_affine(x, linear.W, linear.prepared_bias, name, mA, mB, packed);
  Tensor bias = prepare_bias(linear.b);
  return int8_affine(x, linear.W, bias, name, mA, mB, packed);
}

// Tries to join layers that read the same input into one product. Every part needs a weight and a
// QuantMultA, the multipliers must be equal because the input is quantised only once, and the
// weights must have the same depth K. If a condition fails, it returns before filling anything, so
// fused stays freshly reset.
void fuse_linears(FusedLinear& fused, std::span<const FusedPart> parts) {
  fused = FusedLinear();
  if (parts.empty()) return;
  for (const FusedPart& part : parts) {
    if (!part.W || !part.W->data || !part.QuantMultA || !part.QuantMultA->data) return;
  }
  const float a0 = scalar_value(*parts[0].QuantMultA);
  for (const FusedPart& part : parts) {
    if (!(scalar_value(*part.QuantMultA) == a0)) return;  // a NaN differs from everything
  }
  const uint64_t K = leading_rows(parts[0].W->shape);
  uint64_t N = 0;
  for (const FusedPart& part : parts) {
    if (leading_rows(part.W->shape) != K) return;
    N += part.W->dim(-1);
  }
  // Only the shape is recorded, with no data behind it: the products work from the packed parts.
  bind_view(fused.concat_W, nullptr, ElementType::int8, Shape({K, N}), "concat_W");
  fused.concat_prepared_bias = make_tensor(ElementType::float32, Shape({N}), "concat_prepared_bias");
  float* biases = fused.concat_prepared_bias.as<float>();
  uint64_t offset = 0;
  for (const FusedPart& part : parts) {
    const uint64_t w = part.W->dim(-1);
    if (part.prepared_bias && part.prepared_bias->data) {
      if (w) std::memcpy(biases + offset, part.prepared_bias->data, size_t(w) * 4);
    } else {
      for (uint64_t c = 0; c < w; ++c) biases[offset + c] = 0.0f;
    }
    fused.b_multipliers.push_back(weight_multiplier(*part.W));
    fused.widths.push_back(w);
    // Reuses a part's packed weight when its sizes match, which ties the fused layer to the
    // lifetime of that part; otherwise it packs a copy of its own.
    if (part.packed && !part.packed->empty() && part.packed->K == K && part.packed->N == w) {
      fused.packed.push_back(borrow_packed(*part.packed));
    } else {
      fused.packed.push_back(pack_weight(part.W->as<int8_t>(), K, w));
    }
    offset += w;
  }
  fused.a_multiplier = a0;
  fused.fused = true;
}

// Runs the parts start .. start + count - 1, which must lie within the fused ones. The offset o
// skips the biases of the parts before: with widths 3 and 5, starting at part 1 gives o = 3 and
// width = 5.
std::vector<Tensor> fused_forward(const FusedLinear& fused, const Tensor& x, uint64_t start, uint64_t count,
                                  const std::string& name) {
  const uint64_t K = fused.concat_W.dim(0);
  uint64_t o = 0;
  for (uint64_t j = 0; j < start; ++j) o += fused.widths[j];
  uint64_t width = 0;
  for (uint64_t j = start; j < start + count; ++j) width += fused.widths[j];
  // Every part has its packed weight, so the product never reads the concatenated one.
  Tensor weight;
  bind_view(weight, nullptr, ElementType::int8, Shape({K, width}), "concat_W");
  Tensor bias;
  bind_view(bias, fused.concat_prepared_bias.as<float>() + o, ElementType::float32, Shape({width}),
            "concat_prepared_bias");
  std::span<const float> mbs(fused.b_multipliers.data() + start, count);
  std::span<const uint64_t> widths(fused.widths.data() + start, count);
  std::span<const PackedInt8> packed(fused.packed.data() + start, count);
  return int8_affine_split(x, weight, bias, mbs, widths, name, fused.a_multiplier, packed);
}

}  // namespace mervane
