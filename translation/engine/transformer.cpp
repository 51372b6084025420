/*
 * Turns the bytes of a model file into a network that is ready to run. The constructor parses the
 * items, sizes the layers from the configuration, and lets bind() match item names against a table
 * of expected names whose entries point straight at the tensors in the layers. check() then
 * refuses parameters that are missing or misfit, the layers are prepared, and converted copies of
 * packed weights are released. The order matters: the table and the byte records hold addresses
 * inside the layer vectors, and preparation relies on checked shapes. encode_batch runs the source
 * side on the finished network.
 */
#include "engine/transformer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "engine/arithmetic.h"
#include "engine/mapped_file.h"

namespace mervane {

namespace {

[[noreturn]] void refuse(const std::string& detail) {
  throw std::runtime_error("[mervane] model file: " + detail + " (re-download or regenerate the model)");
}

std::string dims_text(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.dims.size(); ++i) s += (i ? ", " : "") + std::to_string(shape.dims[i]);
  return s + "]";
}

const char* type_text(ElementType type) {
  switch (type) {
    case ElementType::int8: return "int8";
    case ElementType::intgemm8: return "intgemm8";
    case ElementType::int32: return "int32";
    case ElementType::uint32: return "uint32";
    case ElementType::float32: return "float32";
  }
  return "unknown";
}

// Rows of a weight read as [K, N]: every dimension but the last.
uint64_t leading(const Shape& shape) { return shape.rank() ? shape.elements / std::max<uint64_t>(shape.dim(-1), 1) : 1; }

// One expected name and the slot it fills, in the order of the table.
struct Slot {
  std::string name;
  Tensor* tensor;
};

// Maps expected names to tensors and remembers which names are still open. A removal only clears a
// flag, so the positions stored in the index stay valid and the order of insertion survives for
// the warnings. Several names may lead to one tensor, as with "Wemb" and "encoder_Wemb".
class Table {
 public:
  void add(std::string name, Tensor* tensor) {
    if (_index.count(name)) return;  // an insertion never replaces an entry
    _index.emplace(name, _slots.size());
    _slots.push_back({std::move(name), tensor});
    _present.push_back(true);
  }
  // Null stands for an unknown name as well as for one already taken, so a second item of the same
  // name finds no slot and the first one wins.
  Tensor* find(const std::string& name) const {
    auto it = _index.find(name);
    return it == _index.end() || !_present[it->second] ? nullptr : _slots[it->second].tensor;
  }
  void remove(const std::string& name) {
    auto it = _index.find(name);
    if (it != _index.end()) _present[it->second] = false;
  }
  template <typename F>
  void each_remaining(F&& f) const {
    for (size_t i = 0; i < _slots.size(); ++i)
      if (_present[i]) f(_slots[i].name);
  }
  const std::vector<Slot>& slots() const { return _slots; }

 private:
  std::vector<Slot> _slots;
  std::vector<bool> _present;
  std::unordered_map<std::string, size_t> _index;
};

void add_attention(Table& table, const std::string& prefix, Attention& a) {
  // The two arrays run in parallel, so entry i pairs a matrix with its letter. With the prefix
  // "encoder_l1_self" the first round adds "encoder_l1_self_Wq", "encoder_l1_self_bq" and
  // "encoder_l1_self_Wq_QuantMultA".
  Linear* linears[] = {&a.q, &a.k, &a.v, &a.o};
  const char* letters[] = {"q", "k", "v", "o"};
  for (int i = 0; i < 4; ++i) {
    table.add(prefix + "_W" + letters[i], &linears[i]->W);
    table.add(prefix + "_b" + letters[i], &linears[i]->b);
    table.add(prefix + "_W" + letters[i] + "_QuantMultA", &linears[i]->QuantMultA);
  }
  table.add(prefix + "_Wo_ln_bias", &a.ln_bias);
  table.add(prefix + "_Wo_ln_scale", &a.ln_scale);
}

// Names carry the entry's own index, counted from 1. The table keeps addresses of the vector's
// elements, so `ffn` must not be resized while the table is in use.
void add_ffn(Table& table, const std::string& prefix, std::vector<FeedForward>& ffn, Tensor& ln_bias, Tensor& ln_scale) {
  for (FeedForward& entry : ffn) {
    const std::string i = std::to_string(entry.index);
    table.add(prefix + "_ffn_W" + i, &entry.linear.W);
    table.add(prefix + "_ffn_b" + i, &entry.linear.b);
    table.add(prefix + "_ffn_W" + i + "_QuantMultA", &entry.linear.QuantMultA);
  }
  table.add(prefix + "_ffn_ffn_ln_bias", &ln_bias);
  table.add(prefix + "_ffn_ffn_ln_scale", &ln_scale);
}

std::vector<FeedForward> make_ffn(uint64_t depth) {
  std::vector<FeedForward> ffn(depth);
  for (uint64_t i = 0; i < depth; ++i) ffn[i].index = i + 1;
  return ffn;
}

// The layer number right after "encoder_l" / "decoder_l", or 0 when a digit does not follow.
uint64_t layer_number(const std::string& name) {
  uint64_t n = 0;
  // Position 9 is the first character after either prefix, so "encoder_l12_self_Wq" gives 12.
  for (size_t i = 9; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    n = n * 10 + uint64_t(name[i] - '0');
    // Tested after each digit: n is at most 256 before the next one, so it never exceeds 2569 and
    // cannot overflow however long the run of digits is.
    if (n > kMaxLayers) {
      refuse("item \"" + name + "\" names a layer above the limit of " + std::to_string(kMaxLayers));
    }
  }
  return n;
}

}  // namespace

// Takes the highest number seen, not the number of distinct layers: names for layers 1 and 6 alone
// give 6. The gaps then show up as missing items when a Transformer of that size is checked.
std::pair<uint64_t, uint64_t> infer_layer_counts(const std::vector<ModelItem>& items) {
  uint64_t encoder = 0, decoder = 0;
  for (const ModelItem& item : items) {
    if (item.name.size() <= 9) continue;
    if (item.name.compare(0, 9, "encoder_l") == 0) encoder = std::max(encoder, layer_number(item.name));
    if (item.name.compare(0, 9, "decoder_l") == 0) decoder = std::max(decoder, layer_number(item.name));
  }
  return {encoder, decoder};
}

std::pair<uint64_t, uint64_t> infer_layer_counts(const std::string& model_path) {
  MappedFile file = MappedFile::open(model_path);
  return infer_layer_counts(read_model_items(file));
}

Transformer::Transformer(const unsigned char* bytes, size_t length, const ModelConfig& config) : _config(config) {
  items = read_model_items(bytes, length);
  if (config.encoder_layers == 0 || config.encoder_layers > kMaxLayers || config.decoder_layers == 0 ||
      config.decoder_layers > kMaxLayers) {
    throw std::runtime_error("[mervane] the model needs 1 to " + std::to_string(kMaxLayers) +
                             " encoder and decoder layers (configured: " + std::to_string(config.encoder_layers) +
                             " and " + std::to_string(config.decoder_layers) + ")");
  }
  // check() reads the first two entries of each block without testing the size, so a depth below 2
  // must stop here.
  if (config.ffn_depth < 2 || config.ffn_depth > kMaxFfnDepth) {
    throw std::runtime_error("[mervane] the feed-forward blocks need 2 to " + std::to_string(kMaxFfnDepth) +
                             " entries (configured: " + std::to_string(config.ffn_depth) + ")");
  }
  // The head count is a divisor in check(), so 0 must not get past this point.
  if (config.heads == 0 || config.heads > kMaxHeads) {
    throw std::runtime_error("[mervane] the attention needs 1 to " + std::to_string(kMaxHeads) +
                             " heads (configured: " + std::to_string(config.heads) + ")");
  }
  encoder.resize(config.encoder_layers);
  for (uint64_t i = 0; i < config.encoder_layers; ++i) {
    encoder[i].index = i + 1;
    encoder[i].attention.name = "self";
    encoder[i].attention.heads = config.heads;
    encoder[i].ffn = make_ffn(config.ffn_depth);
  }
  decoder.embedding = &target_embedding;
  decoder.layers.resize(config.decoder_layers);
  for (uint64_t i = 0; i < config.decoder_layers; ++i) {
    decoder.layers[i].index = i + 1;
    decoder.layers[i].attention.name = "context";
    decoder.layers[i].attention.heads = config.heads;
    decoder.layers[i].ffn = make_ffn(config.ffn_depth);
  }
  bind();
  check();

  for (EncoderLayer& layer : encoder) prepare_encoder_layer(layer);
  prepare_linear(decoder.output);
  for (DecoderLayer& layer : decoder.layers) prepare_decoder_layer(layer);
  const uint64_t D = target_embedding.dim(-1);
  decoder.positions = make_tensor(ElementType::float32, Shape({kDecoderPositions, D}), "decoder_positions");
  fill_sinusoids(0, kDecoderPositions, D, decoder.positions.as<float>());
  // Comes last, because the preparation above reads the values that this call lets go.
  release_unpacked_weights();
}

void Transformer::release_unpacked_weights() {
  // Every weight is read through its packed form from now on, so the converted items' own copies of the
  // values go, and the views on them are cleared: one copy of each weight stays in memory.
  std::vector<Tensor*> weights;
  // A linear without a packed form is left out and keeps its values.
  auto linear = [&](Linear& l) {
    if (!l.packed.empty()) weights.push_back(&l.W);
  };
  auto attention = [&](Attention& a) {
    for (Linear* l : {&a.q, &a.k, &a.v, &a.o}) linear(*l);
  };
  for (EncoderLayer& layer : encoder) {
    attention(layer.attention);
    for (FeedForward& entry : layer.ffn) linear(entry.linear);
  }
  linear(decoder.output);
  for (DecoderLayer& layer : decoder.layers) {
    attention(layer.attention);
    linear(layer.ssru.gate);
    if (!layer.ssru.W_packed.empty()) weights.push_back(&layer.ssru.W);
    for (FeedForward& entry : layer.ffn) linear(entry.linear);
  }
  for (Tensor* w : weights) {
    for (ModelItem& item : items) {
      // Items are matched by the address of their data. Those with empty storage look into the
      // file's bytes and own nothing that could be freed.
      if (item.data == w->data && !item.storage.empty()) {
        item.storage = AlignedStorage();
        item.data = nullptr;
        item.size = 0;
      }
    }
  }
  // Clears the views whether or not an item was freed. Type and shape stay, which target_size()
  // needs, since it reads the last dimension of decoder.output.W.
  for (Tensor* w : weights) w->data = nullptr;
}

// Walks the items once, giving each name at most one slot, and settles sharing and warnings
// afterwards. It throws no error of its own: a missing parameter gets at most a warning here, and
// check() decides whether the network can do without it.
void Transformer::bind() {
  Table table;
  // Two spellings lead to one slot, so a file may use either; if both occur, the later item is the
  // one that stays bound.
  table.add("Wemb", &source_embedding);
  table.add("encoder_Wemb", &source_embedding);
  table.add("decoder_Wemb", &target_embedding);
  for (EncoderLayer& layer : encoder) {
    const std::string prefix = "encoder_l" + std::to_string(layer.index);
    add_attention(table, prefix + "_self", layer.attention);
    add_ffn(table, prefix, layer.ffn, layer.ffn_ln_bias, layer.ffn_ln_scale);
  }
  table.add("Wemb_intgemm8", &decoder.output.W);
  table.add("decoder_Wemb_intgemm8", &decoder.output.W);
  table.add("none_QuantMultA", &decoder.output.QuantMultA);
  table.add("decoder_Wemb_QuantMultA", &decoder.output.QuantMultA);
  table.add("decoder_ff_logit_out_b", &decoder.output.b);
  for (DecoderLayer& layer : decoder.layers) {
    const std::string prefix = "decoder_l" + std::to_string(layer.index);
    add_attention(table, prefix + "_context", layer.attention);
    Ssru& s = layer.ssru;
    table.add(prefix + "_rnn_W", &s.W);
    table.add(prefix + "_rnn_W_QuantMultA", &s.W_QuantMultA);
    table.add(prefix + "_rnn_Wf", &s.gate.W);
    table.add(prefix + "_rnn_bf", &s.gate.b);
    table.add(prefix + "_rnn_Wf_QuantMultA", &s.gate.QuantMultA);
    table.add(prefix + "_rnn_ffn_ln_bias", &s.ln_bias);
    table.add(prefix + "_rnn_ffn_ln_scale", &s.ln_scale);
    add_ffn(table, prefix, layer.ffn, layer.ffn_ln_bias, layer.ffn_ln_scale);
  }

  std::unordered_map<const Tensor*, uint64_t> bytes;
  std::vector<std::string> unclaimed;
  for (const ModelItem& item : items) {
    if (item.name.empty()) continue;
    Tensor* slot = table.find(item.name);
    if (!slot) {
      unclaimed.push_back(item.name);
      continue;
    }
    bind_view(*slot, item.data, item.type, item.shape, item.name);
    bytes[slot] = item.size;
    table.remove(item.name);
    // Only this spelling marks the embeddings as shared; "encoder_Wemb" fills the same slot
    // without doing so.
    if (item.name == "Wemb") _shared = true;
  }
  // Done after the loop, so a "decoder_Wemb" in the same file gives way to the shared embedding
  // wherever it stands. Both tensors then view the same values.
  if (_shared) {
    bind_view(target_embedding, source_embedding.data, source_embedding.type, source_embedding.shape,
              source_embedding.name);
    bytes[&target_embedding] = bytes[&source_embedding];
    table.remove("decoder_Wemb");
  }
  for (const std::string& name : unclaimed) {
    // The network has no slot for these two known names, so they pass without a warning.
    if (name == "encoder_Wemb_QuantMultA" || name == "Wemb_QuantMultA") continue;
    std::fprintf(stderr, "[warn] Failed to ingest expected load of %s\n", name.c_str());
  }
  table.each_remaining([](const std::string& name) {
    // Names that a usable file may lack: alternative spellings of one slot, a table covered by
    // sharing, or an optional multiplier.
    static const char* const quiet[] = {"Wemb", "encoder_Wemb", "decoder_Wemb", "Wemb_intgemm8", "none_QuantMultA",
                                        "decoder_Wemb_intgemm8", "decoder_Wemb_QuantMultA"};
    for (const char* q : quiet)
      if (name == q) return;
    std::fprintf(stderr, "[warn] Failed to complete expected load of %s\n", name.c_str());
  });

  // Kept for the checks: the bytes behind each bound slot, and the name each slot goes by.
  _bound_bytes.assign(bytes.begin(), bytes.end());
  // An unbound tensor takes the first name that leads to it, so that check() can say which item is
  // missing: an absent output weight is reported as "Wemb_intgemm8", not under its second
  // spelling.
  for (const Slot& slot : table.slots()) {
    if (!slot.tensor->data && slot.tensor->name.empty()) slot.tensor->name = slot.name;
  }
}

// Throws at the first misfit. The expected widths come from the items themselves: D from the
// target embedding's width, V from its rows, and the hidden width from the first feed-forward
// weight of each block.
void Transformer::check() const {
  auto find = [&](const Tensor& t) -> const std::pair<const Tensor*, uint64_t>* {
    for (const auto& entry : _bound_bytes)
      if (entry.first == &t) return &entry;
    return nullptr;
  };
  auto bytes_of = [&](const Tensor& t) -> uint64_t {
    const auto* entry = find(t);
    return entry ? entry->second : 0;
  };
  auto bound = [&](const Tensor& t) { return find(t) != nullptr; };
  auto present = [&](const Tensor& t) {
    if (!bound(t)) refuse("the network needs the item \"" + t.name + "\", which is missing");
  };
  auto type_is = [&](const Tensor& t, ElementType type) {
    if (t.type != type) {
      refuse("item \"" + t.name + "\" is " + type_text(t.type) + ", the network needs " + type_text(type));
    }
  };
  auto shape_error = [&](const Tensor& t, const std::string& expected) {
    refuse("item \"" + t.name + "\" has the shape " + dims_text(t.shape) + ", the network needs " + expected);
  };
  // The last dimension, 0 for a scalar: items of any rank may sit in any slot.
  auto last = [](const Tensor& t) -> uint64_t { return t.shape.rank() ? t.dim(-1) : 0; };
  // A float32 vector of n values.
  auto vector_of = [&](const Tensor& t, uint64_t n) {
    present(t);
    type_is(t, ElementType::float32);
    // Both tests together accept [n] and [1, n] but refuse [n, 1] for n above 1, although the
    // count of values matches.
    if (t.elements() != n || last(t) != n) shape_error(t, "[" + std::to_string(n) + "]");
  };
  // An int8 weight [K, N] with its multiplier behind the values.
  auto weight_of = [&](const Tensor& t, uint64_t K, uint64_t N) {
    present(t);
    type_is(t, ElementType::int8);
    // Leading dimensions are folded into K: with K = 512 and N = 1536, both [512, 1536] and [1,
    // 512, 1536] pass.
    if (t.shape.rank() < 2 || t.dim(-1) != N || leading(t.shape) != K) {
      shape_error(t, "[" + std::to_string(K) + ", " + std::to_string(N) + "]");
    }
    // One byte per value plus 4 for a float32: a [512, 1536] weight needs at least 786432 + 4 =
    // 786436 bytes.
    if (bytes_of(t) < t.elements() + 4) refuse("item \"" + t.name + "\" has no room for its multiplier");
  };
  // An optional activation multiplier: absent, or one float32.
  auto multiplier = [&](const Tensor& t) {
    if (!bound(t)) return;
    type_is(t, ElementType::float32);
    if (t.elements() != 1) shape_error(t, "one value");
  };
  auto linear = [&](const Linear& l, uint64_t K, uint64_t N, bool bias) {
    weight_of(l.W, K, N);
    if (bias) vector_of(l.b, N);
    multiplier(l.QuantMultA);
  };
  auto embedding = [&](const Tensor& t) {
    present(t);
    type_is(t, ElementType::float32);
    if (t.shape.rank() != 2 || t.dim(-1) == 0) shape_error(t, "[rows, width] with a width above 0");
  };

  embedding(source_embedding);
  embedding(target_embedding);
  const uint64_t D = target_embedding.dim(-1);
  if (source_embedding.dim(-1) != D) shape_error(source_embedding, "the target embedding's width " + std::to_string(D));
  if (D % _config.heads != 0) {
    refuse("a width of " + std::to_string(D) + " cannot be split into " + std::to_string(_config.heads) + " heads");
  }
  auto attention = [&](const Attention& a) {
    for (const Linear* l : {&a.q, &a.k, &a.v, &a.o}) linear(*l, D, D, true);
    vector_of(a.ln_bias, D);
    vector_of(a.ln_scale, D);
  };
  auto ffn = [&](const std::vector<FeedForward>& entries, const Tensor& ln_bias, const Tensor& ln_scale) {
    const Linear& first = entries[0].linear;
    // Presence is tested before the width, so that a missing weight is named as missing rather
    // than as misshapen.
    present(first.W);
    const uint64_t F = last(first.W);
    // `last` gives 0 for a scalar too, so a weight without dimensions also stops here.
    if (F == 0) shape_error(first.W, "[" + std::to_string(D) + ", hidden width above 0]");
    linear(first, D, F, true);
    linear(entries[1].linear, F, D, true);
    // Entries after the second are prepared but never applied: they only need to be what they claim.
    for (size_t i = 2; i < entries.size(); ++i) {
      const Linear& extra = entries[i].linear;
      // The expected shape is the weight's own, so this amounts to testing its type, a rank of at
      // least 2 and the room for the multiplier.
      if (bound(extra.W)) weight_of(extra.W, leading(extra.W.shape), last(extra.W));
      if (bound(extra.b)) type_is(extra.b, ElementType::float32);
    }
    vector_of(ln_bias, D);
    vector_of(ln_scale, D);
  };
  for (const EncoderLayer& layer : encoder) {
    attention(layer.attention);
    ffn(layer.ffn, layer.ffn_ln_bias, layer.ffn_ln_scale);
  }
  const uint64_t V = target_embedding.dim(0);
  const Linear& out = decoder.output;
  present(out.W);
  // Passing the weight's own width leaves the comparison with V to the next test, whose message
  // explains where V comes from.
  linear(out, D, last(out.W), true);
  if (last(out.W) != V) {
    shape_error(out.W, "[" + std::to_string(D) + ", " + std::to_string(V) + "] (one column per target embedding row)");
  }
  for (const DecoderLayer& layer : decoder.layers) {
    const Ssru& s = layer.ssru;
    linear(s.gate, D, D, true);
    weight_of(s.W, D, D);
    multiplier(s.W_QuantMultA);
    vector_of(s.ln_bias, D);
    vector_of(s.ln_scale, D);
    attention(layer.attention);
    ffn(layer.ffn, layer.ffn_ln_bias, layer.ffn_ln_scale);
  }
}

Tensor encode_batch(const Transformer& transformer, const Tensor& batch, const Tensor& mask, ScratchArena& arena) {
  Tensor encoded;
  // Tensors made in the arena by an earlier run are gone after this, so neither `batch` nor `mask`
  // may live there.
  arena.reset();
  {
    ScratchScope scope(&arena);
    Tensor x = gather_rows(transformer.source_embedding, batch, "word_embedding");
    add_positions(x, 0);
    Tensor out = encode(transformer.encoder, x, mask);
    // The inner scope turns the arena off for the copy only. Scopes end in reverse order, so this
    // one closes before the arena scope.
    ScratchScope heap(nullptr);
    encoded = copy_tensor(out, "encoder_out");
  }
  return encoded;
}

}  // namespace mervane
