// Builds model files in memory for the engine's tests: items with a name, a type code, a shape and
// their data bytes, laid out as the engine reads them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mervane::testing {

struct WrittenItem {
  std::string name;
  uint64_t type_code;
  std::vector<int32_t> dims;
  std::vector<uint8_t> data;
};

inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline void put_i32(std::vector<uint8_t>& out, int32_t v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(u >> (8 * i)));
}

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// int8 values followed by the float multiplier, as quantised weights are stored.
inline std::vector<uint8_t> quantised(const std::vector<int8_t>& values, float multiplier) {
  std::vector<uint8_t> out = bytes_of(values);
  uint8_t m[4];
  std::memcpy(m, &multiplier, 4);
  out.insert(out.end(), m, m + 4);
  return out;
}

// Offsets of the fields a test may want to overwrite.
struct Layout {
  size_t headers = 16;
  size_t names = 0;
  size_t shapes = 0;
  size_t padding_length = 0;
  size_t data = 0;
};

// A padding of kAlignData chooses the padding that puts the data section at a multiple of 64 bytes.
inline constexpr uint64_t kAlignData = ~uint64_t(0);

inline std::vector<uint8_t> write_model(const std::vector<WrittenItem>& items, uint64_t padding = 0,
                                        uint64_t version = 1, Layout* layout = nullptr) {
  std::vector<uint8_t> out;
  put_u64(out, version);
  put_u64(out, items.size());
  for (const WrittenItem& item : items) {
    put_u64(out, item.name.size() + 1);
    put_u64(out, item.type_code);
    put_u64(out, item.dims.size());
    put_u64(out, item.data.size());
  }
  const size_t names = out.size();
  for (const WrittenItem& item : items) {
    out.insert(out.end(), item.name.begin(), item.name.end());
    out.push_back(0);
  }
  const size_t shapes = out.size();
  for (const WrittenItem& item : items)
    for (int32_t d : item.dims) put_i32(out, d);
  const size_t padding_length = out.size();
  if (padding == kAlignData) padding = (64 - (out.size() + 8) % 64) % 64;
  put_u64(out, padding);
  out.insert(out.end(), padding, 0xAB);
  const size_t data = out.size();
  for (const WrittenItem& item : items) out.insert(out.end(), item.data.begin(), item.data.end());
  if (layout) *layout = Layout{16, names, shapes, padding_length, data};
  return out;
}

}  // namespace mervane::testing
