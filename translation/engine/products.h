// Matrix products: the float products of attention, the int8 products of every weight, and the two
// records built on them, `Linear` and `FusedLinear`.
//
// Int8 weights ("B") are tensors of shape [K, N] holding the K values of each output column contiguously,
// column after column, followed by one float32, the weight's multiplier mB (a stored q stands for q / mB).
// Activations are quantised per product as clamp(nearbyint(a * mA), -127, 127) and multiplied exactly in
// int32. Each weight is packed once for the kernels (`PackedInt8`) when the model is prepared and the
// packed form is owned by the record that uses it (`Linear`, `FusedLinear`); a product given no packed
// form packs its weight for that call only, into scratch memory. Nothing is cached by address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/tensor.h"

namespace mervane {

// A weight in the kernels' panel layout. Owns its bytes, or borrows those of a packed form owned by
// another record (a fused layer borrows its parts' packed weights, so each weight is packed once).
struct PackedInt8 {
  AlignedStorage storage;
  const int8_t* borrowed = nullptr;
  uint64_t K = 0;
  uint64_t N = 0;
  const int8_t* data() const { return borrowed ? borrowed : static_cast<const int8_t*>(storage.data()); }
  bool empty() const { return data() == nullptr; }
};

// A non-owning copy of `packed`; valid while its owner lives (moving the owner keeps the bytes in place).
PackedInt8 borrow_packed(const PackedInt8& packed);
// The columns ids[0], ids[1], ... of a packed weight, packed: the same as packing select_columns of the
// unpacked weight, without it. An id at or above the weight's N is refused with a runtime error.
PackedInt8 select_packed_columns(const PackedInt8& packed, std::span<const uint32_t> ids);

PackedInt8 pack_weight(const int8_t* w, uint64_t K, uint64_t N);
// W: int8 [K, N] in the weight layout.
PackedInt8 pack_weight(const Tensor& W);

// mB, the float32 stored right behind W's values.
float weight_multiplier(const Tensor& W);

// C (M x N, row-major) = alpha * op(A) * op(B). A is M x K row-major, or K x M when transposed; B is K x N
// row-major, or N x K when transposed. alpha is applied to the finished product when it is not 1.
void matmul_float(bool transpose_a, bool transpose_b, uint64_t M, uint64_t N, uint64_t K, const float* A, float alpha,
                  const float* B, float* C);
// `count` products of consecutive matrices (M*K apart in A, K*N in B, M*N in C).
void batch_matmul_float(const float* A, const float* B, uint64_t count, uint64_t M, uint64_t N, uint64_t K, float alpha,
                        bool transpose_a, bool transpose_b, float* C);

// 127 / max|x|, or 127 when the maximum is 0.
float run_time_multiplier(const Tensor& x);
// out[i] = clamp(nearbyint(x[i] * mA), -127, 127).
void quantize(const float* x, uint64_t n, float mA, int8_t* out);

// acc (M x N int32, row-major) = A_q (M x K int8, row-major, values in -127..127) * W, exactly.
// Uses `packed` when given (it must be W packed), else packs W for this call.
void int8_matmul(const int8_t* A_q, const Tensor& W, uint64_t M, uint64_t K, uint64_t N, int32_t* acc,
                 const PackedInt8* packed = nullptr);

// float32 name+"_out" = acc * r + bias[j], r = 1 / (mA * mB); accumulator name+"_out".
Tensor int8_affine(const Tensor& A, const Tensor& W, const Tensor& bias, const std::string& name, float mA, float mB,
                   const PackedInt8* packed = nullptr);
// float32 name+"_out" = acc * r.
Tensor int8_product(const Tensor& A, const Tensor& W, const std::string& name, float mA, float mB,
                    const PackedInt8* packed = nullptr);
// int8 name+"_out" = min(127, round_away(max(0, acc * r + bias[j]) * mA_next)); accumulator name+"_acc".
Tensor int8_affine_relu_requantize(const Tensor& A, const Tensor& W, const Tensor& bias, const std::string& name,
                                   float mA, float mB, float mA_next, const PackedInt8* packed = nullptr);
// A is int8, already quantised with mA; float32 name+"_out" = acc * r + bias[j]; accumulator name+"_acc".
Tensor int8_affine_from_int8(const Tensor& A, const Tensor& W, const Tensor& bias, const std::string& name, float mA,
                             float mB, const PackedInt8* packed = nullptr);
// One product over the concatenated parts, one result per part (each named name+"_out").
// `packed_parts`, when given, holds each part's weight packed, in part order.
std::vector<Tensor> int8_affine_split(const Tensor& A, const Tensor& W, const Tensor& bias,
                                      std::span<const float> b_multipliers, std::span<const uint64_t> widths,
                                      const std::string& name, float mA,
                                      std::span<const PackedInt8> packed_parts = {});

// Time this thread spent in the int8 products (quantisation, kernel and dequantisation), counted only while
// timing is switched on (by the benchmark, to show the share of a translation the products take).
struct ProductClock {
  uint64_t nanoseconds = 0;
  uint64_t products = 0;
};
void set_product_timing(bool on);
ProductClock& product_clock();

// Packed weights belong to the records that use them (a batch's selected output columns to its output
// selection), so there is no per-thread cache of packed weights to empty: packed columns of one batch can
// never serve another. Kept so that the searches' end-of-decode step reads as intended.
inline void clear_batch_weight_cache() {}

// A plain copy named "prepared_bias".
Tensor prepare_bias(const Tensor& bias);
// W [K, N] -> int8 [K, n] whose column i is W's column ids[i]; no multiplier behind it. An id at or above N
// is refused with a runtime error before anything is read.
Tensor select_columns(const Tensor& W, std::span<const uint32_t> ids, std::string name);

// One int8 linear layer with its bias.
struct Linear {
  Tensor W;           // view, int8 [K, N], mB behind the data
  Tensor b;           // view, float32 [N]
  Tensor QuantMultA;  // view, float32 scalar; data null when the model has none
  Tensor prepared_bias;
  bool prepared = false;
  PackedInt8 packed;        // W packed by prepare_linear
  float b_multiplier = 0;   // W's mB, read by prepare_linear: W's own bytes are not needed after it
};

// Copies the bias, packs the weight and keeps its multiplier; once, when the model is assembled. Afterwards
// the layer reads neither W's values nor the multiplier behind them, so their storage may be released.
void prepare_linear(Linear& linear);
Tensor linear_forward(const Tensor& x, const Linear& linear, const std::string& name);

// Several linear layers over the same input, run as one product with one quantisation of the input.
// The parts' weights are not copied: each part's packed weight is borrowed from the record that owns it
// (or packed here once when the part has none), and `concat_W` only describes the concatenated shape
// [K, sum of widths]; its data stays null.
struct FusedLinear {
  Tensor concat_W;
  Tensor concat_prepared_bias;
  float a_multiplier = 0.0f;
  std::vector<float> b_multipliers;
  std::vector<uint64_t> widths;
  bool fused = false;
  std::vector<PackedInt8> packed;  // each part's weight packed (usually borrowed), in part order
};

struct FusedPart {
  const Tensor* W;
  const Tensor* QuantMultA;
  const Tensor* prepared_bias;  // null for a part without bias
  const PackedInt8* packed = nullptr;  // W already packed by its owner, borrowed by the fused record
};

// Builds `fused` from the parts, or leaves it unfused (and empty) when they cannot share one product.
void fuse_linears(FusedLinear& fused, std::span<const FusedPart> parts);
// The outputs of parts start .. start+count-1 for input x.
std::vector<Tensor> fused_forward(const FusedLinear& fused, const Tensor& x, uint64_t start, uint64_t count,
                                  const std::string& name);

}  // namespace mervane
