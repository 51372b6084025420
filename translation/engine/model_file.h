// The binary model file: a list of named tensors, parsed into model items.
//
// Layout (little-endian, no alignment requirement on any field): u64 version (1), u64 item count N,
// N headers of 32 bytes {u64 name length incl. terminator, u64 type code, u64 rank, u64 data length},
// the names, the shapes (rank signed 32-bit dimensions per item), u64 padding length P, P bytes of
// padding, then the data blocks in item order.
//
// Every count, length, offset and shape is checked against the file before it is used: a malformed file
// fails with a std::runtime_error whose text begins with "[mervane] " and nothing is read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mapped_file.h"
#include "engine/tensor.h"

namespace mervane {

// Type codes of the file.
inline constexpr uint64_t kTypeCodeInt8 = 0x0101;
inline constexpr uint64_t kTypeCodeFloat32 = 0x0404;
inline constexpr uint64_t kTypeCodeIntgemm8 = 0x4101;

struct ModelItem {
  AlignedStorage storage;  // empty when the item is used in place
  const void* data = nullptr;
  uint64_t size = 0;  // bytes available at data (the data length for items used in place)
  std::string name;
  Shape shape;
  ElementType type = ElementType::float32;
};

// The items in file order, then the derived "Wemb_intgemm8" and "decoder_Wemb_intgemm8" entries
// (each empty, with an empty name, when its embedding is absent or not of type 0x4101).
// Items used in place point into `bytes`, which must outlive the list.
std::vector<ModelItem> read_model_items(const unsigned char* bytes, size_t length);
std::vector<ModelItem> read_model_items(const MappedFile& file);

}  // namespace mervane
