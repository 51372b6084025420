// The network of one language pair: its configuration, its layers bound to the items of the model file,
// and the entry that encodes a batch of source sentences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/layers.h"
#include "engine/model_file.h"
#include "engine/tensor.h"

namespace mervane {

struct ModelConfig {
  uint64_t encoder_layers = 6;
  uint64_t decoder_layers = 2;
  uint64_t ffn_depth = 2;
  uint64_t heads = 8;
};

// The most layers, feed-forward entries and heads a model may ask for. Real models have a handful; the
// bound keeps a damaged name or setting ("encoder_l4000000000_...") from making billions of empty layers.
inline constexpr uint64_t kMaxLayers = 256;
inline constexpr uint64_t kMaxFfnDepth = 16;
inline constexpr uint64_t kMaxHeads = 1024;
// Positions of the prepared decoder table; later positions have their row computed when they occur.
inline constexpr uint64_t kDecoderPositions = 1024;

struct Decoder {
  const Tensor* embedding = nullptr;  // the transformer's target embedding
  std::vector<DecoderLayer> layers;
  Linear output;
  Tensor positions;  // "decoder_positions" [1024, D]
};

// Items of the model file bound to the layers. Built in place and never moved: the decoder points at the
// target embedding, and every parameter is a view on an item or on the file's bytes, which must outlive it.
class Transformer {
 public:
  // Parses the model file's bytes, binds every parameter and prepares the layers. Fails with a runtime error
  // beginning "[mervane] " on a malformed file, and on a parameter the layers use that is missing or has the
  // wrong type or shape, naming the item. The two load warnings go to standard error.
  Transformer(const unsigned char* bytes, size_t length, const ModelConfig& config);
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  std::vector<ModelItem> items;
  Tensor source_embedding;
  Tensor target_embedding;
  std::vector<EncoderLayer> encoder;
  Decoder decoder;

  const ModelConfig& config() const { return _config; }
  uint64_t width() const { return target_embedding.dim(-1); }
  // Rows of the output layer: the target ids it scores.
  uint64_t target_size() const { return decoder.output.W.dim(-1); }
  bool shared_embeddings() const { return _shared; }

 private:
  void bind();
  void check() const;
  void release_unpacked_weights();
  ModelConfig _config;
  bool _shared = false;
  // For every bound parameter, the bytes its item holds (an int8 weight needs room for its multiplier).
  std::vector<std::pair<const Tensor*, uint64_t>> _bound_bytes;
};

// The highest encoder and decoder layer numbers named in the model file, each 0 when no name has one.
std::pair<uint64_t, uint64_t> infer_layer_counts(const std::string& model_path);
std::pair<uint64_t, uint64_t> infer_layer_counts(const std::vector<ModelItem>& items);

// The source side of a batch: the embedding rows of `batch` (int32 ids [B, L]) with their positions, run
// through the encoder with `mask` (float32 [B, L], 0 for real tokens) in `arena`; the result is copied to
// the heap as "encoder_out", since the searches reset the arena at every step.
Tensor encode_batch(const Transformer& transformer, const Tensor& batch, const Tensor& mask, ScratchArena& arena);

}  // namespace mervane
