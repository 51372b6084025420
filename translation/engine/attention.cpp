/*
 * Projects inputs to queries, keys and values, splits them into heads, weighs the values by
 * query-key scores, and joins the heads again for the output projection and the post-norm.
 * Preparation must come first, because it decides which projections can share one fused product.
 * The forward functions then use a fused product only when the inputs involved are the same
 * buffer, and otherwise run the separate projections. Both routes end in finish_attention, so they
 * differ only in how Q, K and V are obtained.
 */
#include "engine/attention.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/arithmetic.h"

namespace mervane {

namespace {

// The part only points into the Linear, which must stay in place while the part is in use.
FusedPart part_of(const Linear& linear) {
  return FusedPart{&linear.W, &linear.QuantMultA, &linear.prepared_bias, &linear.packed};
}

}  // namespace

void prepare_attention(Attention& attention) {
  prepare_linear(attention.q);
  prepare_linear(attention.k);
  prepare_linear(attention.v);
  prepare_linear(attention.o);
  // The parts point at the prepared bias and packed weights, so the four prepare_linear calls come
  // first. The order q, k, v fixes the part indexes that the fused_forward calls rely on.
  const FusedPart qkv[] = {part_of(attention.q), part_of(attention.k), part_of(attention.v)};
  fuse_linears(attention.qkv, qkv);
  if (!attention.qkv.fused) {
    const FusedPart kv[] = {part_of(attention.k), part_of(attention.v)};
    fuse_linears(attention.kv, kv);
  }
}

Tensor split_heads(const Tensor& x, uint64_t heads) {
  const uint64_t B = x.dim(0), T = x.dim(1), D = x.dim(2);
  if (heads == 0 || D % heads != 0) {
    throw std::runtime_error("[mervane] a width of " + std::to_string(D) + " cannot be split into " +
                             std::to_string(heads) + " heads");
  }
  // Width 512 with 8 heads gives dh = 64, so [2, 10, 512] becomes [2, 8, 10, 64]. Each head's
  // positions end up contiguous, as the batched product needs.
  const uint64_t dh = D / heads;
  Tensor out = make_tensor(x.type, Shape({B, heads, T, dh}), x.name);
  swap_middle_axes(x.data, B, T, heads, dh, out.data);
  return out;
}

Tensor join_heads(const Tensor& x) {
  const uint64_t B = x.dim(0), H = x.dim(1), T = x.dim(2), dh = x.dim(3);
  Tensor out = make_tensor(x.type, Shape({B, T, H * dh}), "concat");
  // The same axis swap with H and T exchanged undoes split_heads.
  swap_middle_axes(x.data, B, H, T, dh, out.data);
  return out;
}

AttentionResult scaled_dot_product_attention(const Tensor& Q, const Tensor& K, const Tensor& V, const Tensor& mask) {
  const uint64_t B = Q.dim(0), H = Q.dim(1), Tq = Q.dim(2), dh = Q.dim(3);
  const uint64_t Tk = K.dim(2);
  // Scores are scaled by 1 / sqrt(dh) inside the product: dh = 64 gives 0.125.
  const float alpha = float(1.0 / std::sqrt(double(dh)));
  Tensor qkt = make_tensor(Q.type, Shape({B, H, Tq, Tk}), "qkt");
  batch_matmul_float(Q.as<float>(), K.as<float>(), B * H, Tq, Tk, dh, alpha, false, true, qkt.as<float>());

  AttentionResult result;
  result.weights = make_tensor(V.type, qkt.shape, "sdpa_attn");
  const float* masks = mask.as<float>();
  const uint64_t block = H * Tq * Tk;
  // L is found by scanning back from the end. A mask row {0, -1e8, 0, -1e8} gives L = 3, so the
  // masked key in the middle is still attended to; only trailing padding is cut off. A mask value
  // of -0.0 also counts as 0.0.
  for (uint64_t b = 0; b < B; ++b) {
    // Keys after the last mask entry equal to 0.0 are padding; nothing else of the mask is used.
    uint64_t L = Tk;
    while (L > 0 && !(masks[b * Tk + L - 1] == 0.0f)) --L;
    const float* scores = qkt.as<float>() + b * block;
    float* weights = result.weights.as<float>() + b * block;
    if (L == Tk) {
      softmax_rows(scores, H * Tq, Tk, weights);
      continue;
    }
    // Rows lie Tk apart but only L scores take part, and softmax_rows steps by the length it is
    // given, so it is called once per row. Leaving the padding out of the sum makes the first L
    // weights add up to about 1. With L = 0 the whole row is zero.
    for (uint64_t r = 0; r < H * Tq; ++r) {
      if (L > 0) softmax_rows(scores + r * Tk, 1, L, weights + r * Tk);
      std::memset(weights + r * Tk + L, 0, size_t(Tk - L) * 4);
    }
  }
  result.output = make_tensor(Q.type, Q.shape, "sdpa_out");
  batch_matmul_float(result.weights.as<float>(), V.as<float>(), B * H, Tq, dh, Tk, 1.0f, false, false,
                     result.output.as<float>());
  return result;
}

std::pair<Tensor, Tensor> keys_values(const Attention& attention, const Tensor& keys_input, const Tensor& values_input) {
  Tensor K, V;
  bool done = false;
  // Sharing is judged by the data pointer, so equal contents in two buffers still take the
  // separate projections. In the qkv product k and v are parts 1 and 2, in the kv product parts 0
  // and 1.
  if (keys_input.data == values_input.data) {
    std::vector<Tensor> kv;
    if (attention.qkv.fused) {
      kv = fused_forward(attention.qkv, keys_input, 1, 2, "kv");
      done = true;
    } else if (attention.kv.fused) {
      kv = fused_forward(attention.kv, keys_input, 0, 2, "kv");
      done = true;
    }
    if (done) {
      K = std::move(kv[0]);
      V = std::move(kv[1]);
    }
  }
  if (!done) {
    K = linear_forward(keys_input, attention.k, "k");
    V = linear_forward(values_input, attention.v, "v");
  }
  return {split_heads(K, attention.heads), split_heads(V, attention.heads)};
}

// Only the queries are computed here. The keys and values arrive already split, so one pair can
// serve many calls.
AttentionResult attend(const Attention& attention, const Tensor& query_input, const std::pair<Tensor, Tensor>& kv,
                       const Tensor& mask) {
  Tensor Q = linear_forward(query_input, attention.q, "q");
  return finish_attention(attention, query_input, split_heads(Q, attention.heads), kv.first, kv.second, mask);
}

AttentionResult finish_attention(const Attention& attention, const Tensor& query_input, const Tensor& queries,
                                 const Tensor& K, const Tensor& V, const Tensor& mask) {
  AttentionResult sdpa = scaled_dot_product_attention(queries, K, V, mask);
  Tensor joined = join_heads(sdpa.output);
  Tensor projected = linear_forward(joined, attention.o, "o");
  // query_input is the residual term, so the projected result must have its shape. The weights are
  // passed on untouched by the output projection.
  return {std::move(sdpa.weights), add_layer_norm(query_input, projected, attention.ln_scale, attention.ln_bias, 1e-6f)};
}

AttentionResult self_attention(const Attention& attention, const Tensor& query_input, const Tensor& keys_input,
                               const Tensor& values_input, const Tensor& mask) {
  // One product replaces three only when all three inputs are one buffer; otherwise keys_values
  // may still fuse k and v.
  if (attention.qkv.fused && query_input.data == keys_input.data && keys_input.data == values_input.data) {
    std::vector<Tensor> qkv = fused_forward(attention.qkv, query_input, 0, 3, "qkv");
    Tensor Q = split_heads(qkv[0], attention.heads);
    Tensor K = split_heads(qkv[1], attention.heads);
    Tensor V = split_heads(qkv[2], attention.heads);
    return finish_attention(attention, query_input, Q, K, V, mask);
  }
  return attend(attention, query_input, keys_values(attention, keys_input, values_input), mask);
}

}  // namespace mervane
