// A tiny but complete model file for the network's tests: width 8, 2 heads, feed-forward width 16,
// 12 target pieces, one encoder and one decoder layer by default, random weights from a seed. The items
// sit in a list the test can edit (drop one, change its shape or type, add one) before writing the file.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model_writer.h"

namespace mervane::testing {

// The item list is built once, in the constructor, from the sizes below. Changing width, hidden or
// pieces afterwards leaves the items as they are, so a test edits the items themselves.
struct TinyNetwork {
  uint64_t width = 8, hidden = 16, pieces = 12;
  std::vector<WrittenItem> items;

  // All random values come from one generator in the order the items are pushed, so adding or
  // moving an item here changes the values of those after it. With the default arguments the list
  // holds 54 items: 1 embedding, 22 for the encoder layer, 29 for the decoder layer and 2 at the
  // end.
  explicit TinyNetwork(uint32_t seed = 1, uint64_t encoder_layers = 1, uint64_t decoder_layers = 1,
                       bool shared_embeddings = true)
      : rng(seed) {
    const int32_t d = int32_t(width), f = int32_t(hidden), v = int32_t(pieces);
    if (shared_embeddings) {
      items.push_back({"Wemb", 0x4101, {v, d}, weight_bytes(pieces * width, 20.0f)});
    } else {
      // Separate embeddings get different multipliers, 20 and 25, as well as different values.
      items.push_back({"encoder_Wemb", 0x4101, {v, d}, weight_bytes(pieces * width, 20.0f)});
      items.push_back({"decoder_Wemb", 0x4101, {v, d}, weight_bytes(pieces * width, 25.0f)});
    }
    for (uint64_t n = 1; n <= encoder_layers; ++n) {
      const std::string p = "encoder_l" + std::to_string(n);
      attention(p + "_self");
      ffn(p, d, f);
    }
    for (uint64_t n = 1; n <= decoder_layers; ++n) {
      const std::string p = "decoder_l" + std::to_string(n);
      // This weight has no bias, so it is pushed by hand instead of through linear(). Its
      // activation multiplier, 20, equals the one given to _rnn_Wf below.
      items.push_back({p + "_rnn_W", 0x4101, {d, d}, weight_bytes(width * width, 40.0f)});
      items.push_back({p + "_rnn_W_QuantMultA", 0x0404, {1}, floats({20.0f})});
      linear(p + "_rnn_Wf", p + "_rnn_bf", p + "_rnn_Wf_QuantMultA", d, d, 20.0f);
      norm(p + "_rnn_ffn");
      attention(p + "_context");
      ffn(p, d, f);
    }
    items.push_back({"decoder_ff_logit_out_b", 0x0404, {v}, random_floats(pieces, 0.1f)});
    items.push_back({"none_QuantMultA", 0x0404, {1}, floats({25.0f})});
  }

  // Returns the first match, or null when the name is absent. The pointer goes into items, so
  // adding or removing an item can invalidate it.
  WrittenItem* find(const std::string& name) {
    for (WrittenItem& item : items)
      if (item.name == name) return &item;
    return nullptr;
  }
  void remove(const std::string& name) {
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].name == name) items.erase(items.begin() + long(i));
  }
  // The item must exist. The index counts floats, not bytes: index 2 overwrites bytes 8 to 11.
  void set_float(const std::string& name, size_t index, float value) {
    std::memcpy(find(name)->data.data() + 4 * index, &value, 4);
  }
  std::vector<uint8_t> file() const { return write_model(items, kAlignData); }

  static std::vector<uint8_t> floats(std::vector<float> values) { return bytes_of(values); }

 private:
  std::mt19937 rng;

  std::vector<uint8_t> weight_bytes(uint64_t n, float multiplier) {
    // The range is symmetric, so -128 is never drawn. The distribution is over int because the
    // standard does not allow int8_t as its type.
    std::uniform_int_distribution<int> d(-127, 127);
    std::vector<int8_t> q(n);
    for (int8_t& x : q) x = int8_t(d(rng));
    return quantised(q, multiplier);
  }
  std::vector<uint8_t> random_floats(uint64_t n, float spread, float centre = 0.0f) {
    std::uniform_real_distribution<float> d(-spread, spread);
    std::vector<float> values(n);
    for (float& x : values) x = centre + d(rng);
    return bytes_of(values);
  }
  void linear(const std::string& w, const std::string& b, const std::string& m, int32_t k, int32_t n, float mA) {
    // The multiplier is 254, so a stored 127 stands for 0.5 and the weights lie between -0.5 and
    // 0.5.
    items.push_back({w, 0x4101, {k, n}, weight_bytes(uint64_t(k) * uint64_t(n), 127.0f / 0.5f)});
    items.push_back({b, 0x0404, {n}, random_floats(uint64_t(n), 0.1f)});
    items.push_back({m, 0x0404, {1}, floats({mA})});
  }
  void norm(const std::string& p) {
    // Scales lie around 1, from 0.9 to 1.1, while biases lie around 0.
    items.push_back({p + "_ln_scale", 0x0404, {int32_t(width)}, random_floats(width, 0.1f, 1.0f)});
    items.push_back({p + "_ln_bias", 0x0404, {int32_t(width)}, random_floats(width, 0.1f)});
  }
  void attention(const std::string& p) {
    for (const char* x : {"q", "k", "v", "o"}) {
      linear(p + "_W" + x, p + "_b" + x, p + "_W" + x + "_QuantMultA", int32_t(width), int32_t(width), 30.0f);
    }
    norm(p + "_Wo");
  }
  // W1 widens from d to f and W2 narrows back, so their biases have f and d values: 16 and 8 here.
  void ffn(const std::string& p, int32_t d, int32_t f) {
    linear(p + "_ffn_W1", p + "_ffn_b1", p + "_ffn_W1_QuantMultA", d, f, 30.0f);
    linear(p + "_ffn_W2", p + "_ffn_b2", p + "_ffn_W2_QuantMultA", f, d, 40.0f);
    norm(p + "_ffn_ffn");
  }
};

}  // namespace mervane::testing
