// Tensors, their element types and shapes, aligned storage and the per-thread scratch arena.
//
// A tensor is a dense row-major block of one element type with a shape and a name. Model weights are
// views on memory owned elsewhere (the mapped model file or a converted model item); everything computed
// while translating owns 64-byte aligned storage, taken from the thread's current scratch arena when a
// `ScratchScope` has made one current, from the heap otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace mervane {

// Run-time element type. The indices are the ones the model file and the rest of the engine refer to.
enum class ElementType : uint32_t {
  int8 = 0,
  intgemm8 = 1,  // signed 8-bit weights as stored under type code 0x4101; only exists while parsing
  int32 = 2,
  uint32 = 3,
  float32 = 4,
};

// Bytes per element; 0 for an index above 4.
size_t element_size(ElementType type);

struct Shape {
  uint64_t elements = 1;       // product of dims; 1 for no dims
  std::vector<uint64_t> dims;  // outermost first; the last one is contiguous

  Shape() = default;
  explicit Shape(std::vector<uint64_t> d);
  Shape(std::initializer_list<uint64_t> d) : Shape(std::vector<uint64_t>(d)) {}

  // Dimension i; a negative index counts from the back (-1 is the last). Not range-checked.
  uint64_t dim(int64_t i) const { return dims[i >= 0 ? size_t(i) : size_t(int64_t(dims.size()) + i)]; }
  size_t rank() const { return dims.size(); }
  void recompute();
};

// A copy of `shape` with dimensions i and j exchanged (negative indices count from the back).
Shape swap_dims(const Shape& shape, int64_t i, int64_t j);

class ScratchArena;

// An owned byte buffer, 64-byte aligned, from the current arena or the heap. Moved, never copied.
class AlignedStorage {
 public:
  AlignedStorage() = default;
  // Takes `bytes` from the calling thread's current arena, or from the heap when none is current.
  AlignedStorage(size_t bytes, size_t alignment = 64);
  AlignedStorage(AlignedStorage&& other) noexcept;
  AlignedStorage& operator=(AlignedStorage&& other) noexcept;
  AlignedStorage(const AlignedStorage&) = delete;
  AlignedStorage& operator=(const AlignedStorage&) = delete;
  ~AlignedStorage();

  void* data() const { return _data; }
  size_t bytes() const { return _bytes; }
  bool from_arena() const { return _from_arena; }
  bool empty() const { return _data == nullptr; }

 private:
  void release();
  void* _data = nullptr;
  size_t _bytes = 0;
  bool _from_arena = false;
};

class Tensor {
 public:
  AlignedStorage storage;  // empty for a view
  void* data = nullptr;
  uint64_t size = 0;  // bytes: element size x elements
  ElementType type = ElementType::float32;
  Shape shape;
  std::string name;

  Tensor() = default;
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  uint64_t dim(int64_t i) const { return shape.dim(i); }
  uint64_t elements() const { return shape.elements; }
  bool is_view() const { return storage.empty(); }

  template <typename T>
  T* as() { return static_cast<T*>(data); }
  template <typename T>
  const T* as() const { return static_cast<const T*>(data); }
};

// A tensor of fresh 64-byte aligned storage; contents undefined.
Tensor make_tensor(ElementType type, Shape shape, std::string name);
// Same type and shape as `source`, fresh storage, contents not copied.
Tensor tensor_like(const Tensor& source, std::string name);
// A full copy; an empty name keeps the source's name.
Tensor copy_tensor(const Tensor& source, std::string name = {});
// Makes `tensor` describe memory owned elsewhere; size becomes element size x elements.
void bind_view(Tensor& tensor, const void* data, ElementType type, Shape shape, std::string name);

// table [R, C] of 4-byte elements, ids [b, a] of 32-bit ids -> [b, a, C] with row (i, j) = table row ids[i][j].
// An id outside 0 .. R-1 is refused with a runtime error before anything is read.
Tensor gather_rows(const Tensor& table, const Tensor& ids, std::string name);

// A new tensor of `source`'s type whose row k (dimension 0) is a byte copy of row indices[k] of `source`.
// Indices may repeat and come in any order; one at or above the row count is refused.
Tensor select_rows(const Tensor& source, std::span<const uint64_t> indices, std::string name);

// Reads `source` as [a][b][c][d] 4-byte elements and writes it to `destination` as [a][c][b][d].
void swap_middle_axes(const void* source, uint64_t a, uint64_t b, uint64_t c, uint64_t d, void* destination);

// Blocks of 64-byte aligned heap memory handed out by a pointer bump; reset recycles them all at once.
class ScratchArena {
 public:
  struct Block {
    std::function<void(void*)> release;
    void* pointer;
    uint64_t size;
  };

  explicit ScratchArena(uint64_t first_size);
  ~ScratchArena();
  ScratchArena(const ScratchArena&) = delete;
  ScratchArena& operator=(const ScratchArena&) = delete;

  // `bytes` rounded up to `alignment`; null for 0 bytes.
  void* allocate(uint64_t bytes, uint64_t alignment = 64);
  void reset();

  const std::vector<Block>& blocks() const { return _blocks; }
  uint64_t current() const { return _current; }
  uint64_t offset() const { return _offset; }
  uint64_t block_size() const { return _block_size; }

  // The calling thread's current arena, or null.
  static ScratchArena* current_arena();

 private:
  void advance(uint64_t need);
  void add_block(uint64_t size);

  std::vector<Block> _blocks;
  uint64_t _current = 0;
  uint64_t _offset = 0;
  uint64_t _block_size = 0;
};

// Makes an arena current on this thread for the life of the scope; scopes nest.
class ScratchScope {
 public:
  explicit ScratchScope(ScratchArena* arena);
  ~ScratchScope();
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;

 private:
  ScratchArena* _previous;
};

}  // namespace mervane
