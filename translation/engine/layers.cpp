/*
 * Builds the encoder and decoder forward passes from attention, linear, recurrent and
 * normalisation steps. The prepare functions fill in packed weights and multipliers, which the
 * forward functions read; where a weight is not packed, its multiplier is computed during the
 * call. A decoder run begins with decoder_start_states and cross_attention_caches, whose results
 * go layer by layer into decoder_layer_forward. That call overwrites the state it is given, so
 * steps must run in sequence on the same state.
 */
#include "engine/layers.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/arithmetic.h"

namespace mervane {

namespace {

// Copies four bytes without checking, so callers test data for null first.
float scalar_value(const Tensor& t) {
  float v;
  std::memcpy(&v, t.data, 4);
  return v;
}

std::string ffn_name(const FeedForward& entry) { return "ffn" + std::to_string(entry.index); }

}  // namespace

void prepare_encoder_layer(EncoderLayer& layer) {
  prepare_attention(layer.attention);
  for (FeedForward& entry : layer.ffn) prepare_linear(entry.linear);
}

void prepare_ssru(Ssru& ssru) {
  prepare_linear(ssru.gate);
  if (ssru.W.data) {
    ssru.W_packed = pack_weight(ssru.W);
    ssru.W_multiplier = weight_multiplier(ssru.W);
  }
  // The parts hold pointers into ssru, so the gate and W are prepared before this point. The
  // order, gate then W, is the one in which ssru_forward takes the fused results. W has no bias,
  // hence the nullptr.
  const FusedPart parts[] = {
      FusedPart{&ssru.gate.W, &ssru.gate.QuantMultA, &ssru.gate.prepared_bias, &ssru.gate.packed},
      FusedPart{&ssru.W, &ssru.W_QuantMultA, nullptr, &ssru.W_packed},
  };
  fuse_linears(ssru.rnn, parts);
}

void prepare_decoder_layer(DecoderLayer& layer) {
  prepare_attention(layer.attention);
  prepare_ssru(layer.ssru);
  for (FeedForward& entry : layer.ffn) prepare_linear(entry.linear);
}

// Changes x in place: it is scaled by the square root of its last dimension (16 for D = 256), then
// one T by D table is added across all B batches. start offsets the positions, so decoding can
// continue part-way through a sequence.
void add_positions(Tensor& x, uint64_t start) {
  const uint64_t B = x.dim(0), T = x.dim(1), D = x.dim(2);
  scale(x.as<float>(), x.elements(), x.as<float>(), std::sqrt(float(D)));
  Tensor table = make_tensor(x.type, Shape({T, D}), "positional_embedding");
  fill_sinusoids(start, T, D, table.as<float>());
  add_broadcast(x.as<float>(), table.as<float>(), B, T, D, x.as<float>());
}

Tensor ffn_forward(const FeedForward& first, const FeedForward& second, const Tensor& x) {
  const Linear& a = first.linear;
  const Linear& b = second.linear;
  // With both input multipliers stored, the first product is requantised straight to the scale the
  // second expects, so the hidden values stay int8 between the two. If either is missing, the two
  // linear layers run separately with a relu between them.
  if (a.QuantMultA.data && b.QuantMultA.data) {
    const float mA = scalar_value(a.QuantMultA);
    const float mA_next = scalar_value(b.QuantMultA);
    const PackedInt8* pa = a.packed.empty() ? nullptr : &a.packed;
    const PackedInt8* pb = b.packed.empty() ? nullptr : &b.packed;
    // The stored multiplier is used only together with the packed weight; otherwise it is derived
    // from W on each call.
    const float mBa = pa ? a.b_multiplier : weight_multiplier(a.W);
    const float mBb = pb ? b.b_multiplier : weight_multiplier(b.W);
    Tensor h = int8_affine_relu_requantize(x, a.W, a.prepared_bias, ffn_name(first), mA, mBa, mA_next, pa);
    return int8_affine_from_int8(h, b.W, b.prepared_bias, ffn_name(second), mA_next, mBb, pb);
  }
  Tensor hidden = relu(linear_forward(x, a, ffn_name(first)));
  hidden.name = ffn_name(first) + "_relu";
  return linear_forward(hidden, b, ffn_name(second));
}

AttentionResult encoder_layer_forward(const EncoderLayer& layer, const Tensor& x, const Tensor& mask) {
  AttentionResult attended = self_attention(layer.attention, x, x, x, mask);
  // The attention output is both the input of the feed-forward pair and the second operand of the
  // add and normalise step, so it must stay intact until then. ffn is indexed unchecked and needs
  // two entries.
  Tensor f = ffn_forward(layer.ffn[0], layer.ffn[1], attended.output);
  Tensor out = add_layer_norm(f, attended.output, layer.ffn_ln_scale, layer.ffn_ln_bias, 1e-6f);
  return {std::move(attended.weights), std::move(out)};
}

Tensor encode(const std::vector<EncoderLayer>& layers, const Tensor& x, const Tensor& mask) {
  // at(0) throws std::out_of_range for an empty stack. Only the outputs are passed on; the
  // attention weights of each layer are dropped.
  Tensor out = encoder_layer_forward(layers.at(0), x, mask).output;
  for (size_t i = 1; i < layers.size(); ++i) out = encoder_layer_forward(layers[i], out, mask).output;
  return out;
}

Tensor ssru_start_state(const Ssru& ssru, uint64_t rows) {
  Tensor state = make_tensor(ElementType::float32, Shape({rows, ssru.W.dim(-1)}), "start");
  // The state starts at all zeros, one row per requested row and as wide as the last dimension of
  // W.
  if (state.size) std::memset(state.data, 0, state.size);
  return state;
}

std::vector<Tensor> decoder_start_states(const std::vector<DecoderLayer>& layers, uint64_t rows) {
  std::vector<Tensor> states;
  states.reserve(layers.size());
  for (const DecoderLayer& layer : layers) states.push_back(ssru_start_state(layer.ssru, rows));
  return states;
}

std::vector<std::pair<Tensor, Tensor>> cross_attention_caches(const std::vector<DecoderLayer>& layers,
                                                              const Tensor& encoder_out) {
  std::vector<std::pair<Tensor, Tensor>> caches;
  caches.reserve(layers.size());
  // Keys and values depend only on the encoder output, so they are computed once per layer here
  // and can be reused at every decoding step.
  for (const DecoderLayer& layer : layers) caches.push_back(keys_values(layer.attention, encoder_out, encoder_out));
  return caches;
}

Tensor ssru_forward(const Ssru& ssru, const Tensor& x, Tensor& state) {
  Tensor g, t;
  if (ssru.rnn.fused) {
    std::vector<Tensor> parts = fused_forward(ssru.rnn, x, 0, 2, "rnn");
    g = std::move(parts[0]);
    t = std::move(parts[1]);
  } else {
    g = linear_forward(x, ssru.gate, "rnn_f");
    // Without a stored input multiplier, one is derived from the current x, so the scale then
    // varies from call to call.
    const float mA = ssru.W_QuantMultA.data ? scalar_value(ssru.W_QuantMultA) : run_time_multiplier(x);
    const PackedInt8* packed = ssru.W_packed.empty() ? nullptr : &ssru.W_packed;
    t = int8_product(x, ssru.W, "rnn_o", mA, packed ? ssru.W_multiplier : weight_multiplier(ssru.W), packed);
  }
  // The state is [B, D'] and the products [B, 1, D']: the same values row by row.
  Tensor c = highway(state, t, g);
  Tensor r = relu(c);
  Tensor out = add_layer_norm(x, r, ssru.ln_scale, ssru.ln_bias, 1e-6f);
  // The new state is c before the relu, and it is copied only after highway has read the old one.
  // The shapes differ but the counts must agree: [2, 1, 256] and [2, 256] both hold 512 floats.
  if (state.elements()) std::memcpy(state.data, c.data, size_t(state.elements()) * 4);
  return out;
}

AttentionResult decoder_layer_forward(const DecoderLayer& layer, const std::pair<Tensor, Tensor>& kv,
                                      const Tensor& mask, const Tensor& x, Tensor& state) {
  Tensor s = ssru_forward(layer.ssru, x, state);
  AttentionResult attended = attend(layer.attention, s, kv, mask);
  Tensor f = ffn_forward(layer.ffn[0], layer.ffn[1], attended.output);
  Tensor out = add_layer_norm(f, attended.output, layer.ffn_ln_scale, layer.ffn_ln_bias, 1e-6f);
  return {std::move(attended.weights), std::move(out)};
}

// Narrows the output layer to the given ids, in their order: ids {7, 2} give bias[7], then
// bias[2]. The layer must already be prepared, and each id must be a valid bias index, as none is
// checked here.
OutputSelection select_output_layer(const Linear& output, std::span<const uint32_t> ids) {
  OutputSelection selection;
  const uint64_t n = ids.size();
  selection.packed = select_packed_columns(output.packed, ids);
  // W is bound to a null pointer and carries only the type and shape; the weights themselves are
  // in selection.packed.
  bind_view(selection.W, nullptr, ElementType::int8, Shape({output.packed.K, n}), "selected_W");
  selection.bias = make_tensor(ElementType::float32, Shape({n}), "selected_prepared_bias");
  const float* bias = output.prepared_bias.as<float>();
  float* out = selection.bias.as<float>();
  for (uint64_t i = 0; i < n; ++i) out[i] = bias[ids[i]];
  // Zero marks a missing multiplier, which output_product replaces with one computed from its
  // input.
  selection.a_multiplier = output.QuantMultA.data ? scalar_value(output.QuantMultA) : 0.0f;
  selection.b_multiplier = output.b_multiplier;
  selection.ids.assign(ids.begin(), ids.end());
  return selection;
}

Tensor output_product(const Tensor& x, const OutputSelection& selection, const std::string& name) {
  const float mA = selection.a_multiplier > 0.0f ? selection.a_multiplier : run_time_multiplier(x);
  return int8_affine(x, selection.W, selection.bias, name, mA, selection.b_multiplier,
                     selection.packed.empty() ? nullptr : &selection.packed);
}

}  // namespace mervane
