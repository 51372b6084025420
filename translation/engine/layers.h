// The transformer's layers: post-norm encoder layers (self-attention, feed-forward block), decoder
// layers (a simpler simple recurrent unit, cross-attention, feed-forward block), and the output layer,
// over the whole target vocabulary or restricted to a shortlist of target ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/attention.h"
#include "engine/products.h"
#include "engine/tensor.h"

namespace mervane {

// One entry of a feed-forward block; `index` is the number in its parameter names and product names.
struct FeedForward {
  Linear linear;
  uint64_t index = 0;
};

struct EncoderLayer {
  uint64_t index = 0;
  Attention attention;  // "self"
  std::vector<FeedForward> ffn;
  Tensor ffn_ln_bias;
  Tensor ffn_ln_scale;
};

// The decoder's recurrent layer: c' = (1 - sigmoid(g)) t + sigmoid(g) c, out = layer_norm(x + relu(c')).
struct Ssru {
  Linear gate;        // Wf, bf and its QuantMultA
  Tensor W;           // int8 [D, D'], no bias, mB behind the data
  Tensor W_QuantMultA;  // data null when absent
  PackedInt8 W_packed;  // W packed once by prepare_ssru
  float W_multiplier = 0;  // W's mB, kept by prepare_ssru
  FusedLinear rnn;    // gate and W as one product, when their multipliers allow it
  Tensor ln_bias;
  Tensor ln_scale;
};

struct DecoderLayer {
  uint64_t index = 0;
  Attention attention;  // "context"
  Ssru ssru;
  std::vector<FeedForward> ffn;
  Tensor ffn_ln_bias;
  Tensor ffn_ln_scale;
};

// The output layer restricted to n target ids, packed once per search.
struct OutputSelection {
  Tensor W;     // "selected_W", int8 [D, n]: describes the selected columns, whose bytes are only in `packed`
  Tensor bias;  // float32 [n] "selected_prepared_bias"
  float a_multiplier = 0.0f;  // the output layer's QuantMultA, 0 when it has none
  float b_multiplier = 0.0f;  // the output layer's mB
  PackedInt8 packed;          // column i is the output layer's column ids[i], packed for the kernels
  std::vector<uint32_t> ids;  // the target id of each column
};

// The decoder's state of one batch, kept across its steps.
struct DecoderCache {
  std::vector<Tensor> states;                       // one "start" [B, D'] per layer, updated in place
  std::vector<std::pair<Tensor, Tensor>> keys_values;  // cross-attention (K, V) per layer, split into heads
};

void prepare_encoder_layer(EncoderLayer& layer);
void prepare_ssru(Ssru& ssru);
void prepare_decoder_layer(DecoderLayer& layer);

// In place: x [B, T, D] scaled by sqrt(D), then the sinusoids of positions start .. start + T - 1 added.
void add_positions(Tensor& x, uint64_t start);
Tensor ffn_forward(const FeedForward& first, const FeedForward& second, const Tensor& x);
AttentionResult encoder_layer_forward(const EncoderLayer& layer, const Tensor& x, const Tensor& mask);
// The last layer's output; the list holds at least one layer.
Tensor encode(const std::vector<EncoderLayer>& layers, const Tensor& x, const Tensor& mask);

Tensor ssru_start_state(const Ssru& ssru, uint64_t rows);
std::vector<Tensor> decoder_start_states(const std::vector<DecoderLayer>& layers, uint64_t rows);
std::vector<std::pair<Tensor, Tensor>> cross_attention_caches(const std::vector<DecoderLayer>& layers,
                                                              const Tensor& encoder_out);
// x [B, 1, D]; state [B, D'] is overwritten with c'.
Tensor ssru_forward(const Ssru& ssru, const Tensor& x, Tensor& state);
AttentionResult decoder_layer_forward(const DecoderLayer& layer, const std::pair<Tensor, Tensor>& kv,
                                      const Tensor& mask, const Tensor& x, Tensor& state);

// The prepared output layer's columns for `ids`, copied from its packed weight. Its storage comes from the
// current scratch arena when one is set; the searches build it with none, so that it outlives their steps.
OutputSelection select_output_layer(const Linear& output, std::span<const uint32_t> ids);
// x [.., D] -> float32 [.., n]; column i scores target id ids[i].
Tensor output_product(const Tensor& x, const OutputSelection& selection, const std::string& name);

}  // namespace mervane
