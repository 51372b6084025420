// Multi-head scaled dot-product attention: self-attention in the encoder, cross-attention over the
// encoder output in the decoder. The block is post-norm: layer_norm(input + o(attended values)).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/products.h"
#include "engine/tensor.h"

namespace mervane {

struct Attention {
  std::string name;  // "self" or "context"; only forms parameter names
  Linear q, k, v, o;
  FusedLinear qkv;  // q, k, v as one product, when their multipliers allow it
  FusedLinear kv;   // k, v as one product, built only when qkv could not be fused
  Tensor ln_bias;
  Tensor ln_scale;
  uint64_t heads = 8;
};

struct AttentionResult {
  Tensor weights;  // [B, H, Tq, Tk]
  Tensor output;   // [B, Tq, D]
};

// Prepares q, k, v, o, then fuses q, k, v, or else k, v.
void prepare_attention(Attention& attention);

// x [B, T, D] -> [B, H, T, D / H], same type and name.
Tensor split_heads(const Tensor& x, uint64_t heads);
// x [B, H, T, dh] -> "concat" [B, T, H * dh].
Tensor join_heads(const Tensor& x);

// Q [B, H, Tq, dh], K and V [B, H, Tk, dh], mask [B, Tk] -> {"sdpa_attn", "sdpa_out"}. The keys after the
// last mask entry equal to 0.0 of a sentence are padding: their weights are exactly 0.
AttentionResult scaled_dot_product_attention(const Tensor& Q, const Tensor& K, const Tensor& V, const Tensor& mask);

// (K, V) of the keys and values inputs, split into heads.
std::pair<Tensor, Tensor> keys_values(const Attention& attention, const Tensor& keys_input, const Tensor& values_input);
AttentionResult attend(const Attention& attention, const Tensor& query_input, const std::pair<Tensor, Tensor>& kv,
                       const Tensor& mask);
AttentionResult finish_attention(const Attention& attention, const Tensor& query_input, const Tensor& queries,
                                 const Tensor& K, const Tensor& V, const Tensor& mask);
AttentionResult self_attention(const Attention& attention, const Tensor& query_input, const Tensor& keys_input,
                               const Tensor& values_input, const Tensor& mask);

}  // namespace mervane
