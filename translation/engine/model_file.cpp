/*
 * Parses the binary model file into a list of tensors, reading it front to back through one
 * bounds-checked cursor: headers, names, shapes, padding, then data blocks. Plain int8 and float32
 * items point into the file's bytes where alignment allows. Items of type 0x4101 are converted by
 * name into storage of their own: multipliers and embeddings become floats, other weights stay
 * int8 with their multiplier behind them. An embedding that also serves as output weight yields a
 * second, int8 entry at the end of the list.
 */
#include "engine/model_file.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace mervane {

namespace {

struct Header {
  uint64_t name_length;
  uint64_t type_code;
  uint64_t rank;
  uint64_t data_length;
};

[[noreturn]] void malformed(const std::string& detail) {
  throw std::runtime_error("[mervane] malformed model file: " + detail + " (re-download or regenerate the model)");
}

// Assembles the value from its bytes, highest first, so neither the position in the file nor the
// host's byte order matters: 01 02 followed by six zeros gives 0x0201 = 513.
uint64_t load_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The bits are assembled unsigned and then copied, which keeps the sign without shifting into a
// signed integer's top bit.
int32_t load_i32(const unsigned char* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  int32_t s;
  std::memcpy(&s, &v, 4);
  return s;
}

float load_f32(const unsigned char* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// A cursor that never moves past the end of the file.
class Reader {
 public:
  Reader(const unsigned char* bytes, size_t length) : _bytes(bytes), _length(length) {}
  size_t remaining() const { return _length - _pos; }
  const unsigned char* take(uint64_t n, const char* what) {
    // Compares with what is left instead of adding n to the position, because a huge n from the
    // file could wrap that sum around and pass.
    if (n > remaining()) malformed(std::string("truncated ") + what);
    const unsigned char* p = _bytes + _pos;
    _pos += size_t(n);
    return p;
  }
  uint64_t u64(const char* what) { return load_u64(take(8, what)); }

 private:
  const unsigned char* _bytes;
  size_t _length;
  size_t _pos = 0;
};

std::string item_label(uint64_t index, const std::string& name) {
  return "item " + std::to_string(index) + " (\"" + name + "\")";
}

// Rounds to the nearest integer and limits the result to -127 .. 127, so -128 is never produced:
// 130.2 gives 127 and -128 gives -127.
int8_t quantise_clamped(float v) {
  const float r = std::nearbyint(v);
  if (!(r >= -127.0f)) return -127;  // NaN lands here as well
  if (r > 127.0f) return 127;
  return int8_t(r);
}

bool is_embedding(const std::string& n) { return n == "Wemb" || n == "encoder_Wemb" || n == "decoder_Wemb"; }
bool is_embedding_multiplier(const std::string& n) {
  return n == "Wemb_QuantMultA" || n == "encoder_Wemb_QuantMultA" || n == "decoder_Wemb_QuantMultA";
}

}  // namespace

std::vector<ModelItem> read_model_items(const unsigned char* bytes, size_t length) {
  Reader in(bytes, length);
  const uint64_t version = in.u64("version field");
  if (version != 1) {
    throw std::runtime_error("[mervane] model file binary version mismatch: file is v" + std::to_string(version) +
                             ", mervane expects v1 (re-download or regenerate the model)");
  }
  const uint64_t count = in.u64("item count");
  // Checked before the vectors are allocated, so a corrupt count cannot ask for more headers than
  // the file has room for. Dividing by the 32 bytes of a header avoids a product that could
  // overflow.
  if (count > in.remaining() / 32) {
    malformed("item count " + std::to_string(count) + " does not fit in the file");
  }
  std::vector<Header> headers(static_cast<size_t>(count));
  for (Header& h : headers) {
    const unsigned char* p = in.take(32, "item header");
    h = Header{load_u64(p), load_u64(p + 8), load_u64(p + 16), load_u64(p + 24)};
  }

  std::vector<ModelItem> items(static_cast<size_t>(count));
  for (size_t i = 0; i < headers.size(); ++i) {
    const Header& h = headers[i];
    switch (h.type_code) {
      case kTypeCodeInt8: items[i].type = ElementType::int8; break;
      case kTypeCodeIntgemm8: items[i].type = ElementType::intgemm8; break;
      case kTypeCodeFloat32: items[i].type = ElementType::float32; break;
      default:
        throw std::runtime_error("[mervane] model file contains an incompatible tensor type (" +
                                 std::to_string(h.type_code) + ")");
    }
    // The stored length includes the terminator, which is dropped below; a length of 0 would make
    // that subtraction wrap around.
    if (h.name_length == 0) malformed("item " + std::to_string(i) + " has a name length of 0");
    const unsigned char* name = in.take(h.name_length, "item name");
    items[i].name.assign(reinterpret_cast<const char*>(name), size_t(h.name_length - 1));
  }

  for (size_t i = 0; i < headers.size(); ++i) {
    const uint64_t rank = headers[i].rank;
    // Bounding the rank by the bytes left keeps 4 * rank from overflowing and limits the size of
    // dims. A rank of 0 is accepted and leaves one element, a scalar.
    if (rank > in.remaining() / 4) malformed(item_label(i, items[i].name) + " has a rank beyond the file");
    const unsigned char* p = in.take(4 * rank, "shape");
    std::vector<uint64_t> dims(static_cast<size_t>(rank));
    uint64_t elements = 1;
    for (size_t d = 0; d < dims.size(); ++d) {
      const int64_t dim = load_i32(p + 4 * d);  // sign-extended
      if (dim < 0) malformed(item_label(i, items[i].name) + " has a negative dimension");
      dims[d] = uint64_t(dim);
      // The element count is trusted by the size checks further down, so a wrapped product must
      // not get that far.
      if (__builtin_mul_overflow(elements, dims[d], &elements)) {
        malformed(item_label(i, items[i].name) + " has an element count that overflows");
      }
    }
    items[i].shape = Shape(std::move(dims));
  }

  const uint64_t padding = in.u64("padding length");
  in.take(padding, "padding");

  // Slot 0 is for "Wemb" and slot 1 for "decoder_Wemb". Both are appended even when unused, so the
  // result holds count + 2 entries.
  ModelItem derived[2];
  for (size_t i = 0; i < headers.size(); ++i) {
    ModelItem& item = items[i];
    const uint64_t length = headers[i].data_length;
    // Taken for every item, whatever its type, because the cursor has to stand at the next block
    // when the following item is read.
    const unsigned char* block = in.take(length, "data section");
    const uint64_t elements = item.shape.elements;
    const std::string label = item_label(i, item.name);

    if (item.type == ElementType::int8 || item.type == ElementType::float32) {
      const uint64_t esize = element_size(item.type);
      // Dividing the length avoids overflow in elements * esize: 100 floats need a length of at
      // least 400.
      if (elements > length / esize) malformed(label + " holds fewer bytes than its shape needs");
      if (item.type == ElementType::float32 && length > 0 && reinterpret_cast<uintptr_t>(block) % alignof(float) != 0) {
        // Floats that sit at an odd place in the file are copied so that every float read is aligned.
        item.storage = AlignedStorage(length, 64);
        std::memcpy(item.storage.data(), block, length);
        item.data = item.storage.data();
      } else {
        item.data = block;
      }
      // The size is the whole block, not just the values, so bytes stored behind them are counted
      // too.
      item.size = length;
      continue;
    }

    // Quantised 0x4101 items are converted by name.
    if (is_embedding_multiplier(item.name)) {
      // The item becomes one float: a shape of any other element count would describe bytes it
      // does not have.
      if (elements != 1) malformed(label + " is an embedding multiplier that does not hold exactly one value");
      // One value byte plus the four bytes of the multiplier.
      if (length < 5) malformed(label + " is too short for its value and multiplier");
      const float m = load_f32(block + elements);
      // A quantised byte divided by its multiplier is the real value: byte 64 with multiplier 32
      // gives 2.0.
      const float value = float(int8_t(block[0])) / m;
      item.storage = AlignedStorage(4, 4);
      std::memcpy(item.storage.data(), &value, 4);
      item.data = item.storage.data();
      item.size = 4;
      item.type = ElementType::float32;
      continue;
    }
    if (item.shape.rank() < 2) malformed(label + " is a quantised weight of rank below 2");
    const uint64_t rows = item.shape.dim(-2);
    const uint64_t cols = item.shape.dim(-1);

    if (is_embedding(item.name)) {
      // The derived output weight reads rows x cols values, so the stored ones must be exactly those.
      if (elements != rows * cols) malformed(label + " is a quantised embedding with more than two non-unit dimensions");
      // The first test guards the subtraction in the second, which would wrap around if there were
      // fewer bytes than elements.
      if (elements > length || length - elements < 4) malformed(label + " is too short for its values and multiplier");
      const float m = load_f32(block + elements);
      const float inverse = 1.0f / m;
      item.storage = AlignedStorage(size_t(elements) * 4, 64);
      float* values = static_cast<float*>(item.storage.data());
      // Embeddings are expanded to floats here, so that the rest of the program reads them without
      // the multiplier.
      for (uint64_t j = 0; j < elements; ++j) values[j] = float(int8_t(block[j])) * inverse;
      item.data = values;
      item.size = elements * 4;
      item.type = ElementType::float32;

      // "encoder_Wemb" gets -1, as no output weight is derived from it.
      const int slot = item.name == "Wemb" ? 0 : item.name == "decoder_Wemb" ? 1 : -1;
      if (slot >= 0) {
        // The output layer's weight: the same bytes read as [C, R], the C values of each row contiguous.
        ModelItem& d = derived[slot];
        d.name = slot == 0 ? "Wemb_intgemm8" : "decoder_Wemb_intgemm8";
        d.shape = Shape({cols, rows});
        d.type = ElementType::int8;
        const uint64_t n = cols * rows;
        // Four bytes more than the values, for the multiplier that weight_multiplier in
        // products.cpp expects behind a weight's data.
        d.storage = AlignedStorage(size_t(n) + 4, 64);
        auto* q = static_cast<int8_t*>(d.storage.data());
        // Multiplying by m undoes the division above, so a byte of 50 with m = 25 goes through 2.0
        // and back to 50, while a stored -128 becomes -127.
        for (uint64_t j = 0; j < n; ++j) q[j] = quantise_clamped(values[j] * m);
        std::memcpy(q + n, &m, 4);
        d.data = q;
        d.size = n + 4;
      }
      continue;
    }

    if (elements != rows * cols) malformed(label + " is a quantised weight with more than two non-unit dimensions");
    if (elements > length || length - elements < 4) malformed(label + " is too short for its values and multiplier");
    // Copied rather than used in place, so the weight starts on a 64-byte boundary wherever its
    // block lies in the file. The multiplier follows directly behind the values.
    item.storage = AlignedStorage(size_t(elements) + 4, 64);
    std::memcpy(item.storage.data(), block, size_t(elements));
    std::memcpy(static_cast<unsigned char*>(item.storage.data()) + elements, block + elements, 4);
    item.data = item.storage.data();
    item.size = elements + 4;
    item.type = ElementType::int8;
  }

  items.push_back(std::move(derived[0]));
  items.push_back(std::move(derived[1]));
  return items;
}

std::vector<ModelItem> read_model_items(const MappedFile& file) { return read_model_items(file.bytes(), file.length()); }

}  // namespace mervane
