/*
 * Implements tensors over aligned memory that comes either from the heap or from a bump-pointer
 * arena. `ScratchScope` sets a thread-local arena pointer, `AlignedStorage` reads it when
 * constructed, and `make_tensor` builds on that, so the copying and row-picking functions follow
 * the current scope without taking an arena argument. Storage remembers its origin, because heap
 * memory is freed individually while arena memory is recycled by `reset`. A tensor backed by an
 * arena must therefore not be used after that arena is reset or destroyed.
 */
#include "engine/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace mervane {

namespace {

thread_local ScratchArena* t_current_arena = nullptr;

// Works for any nonzero multiple, not just powers of two: 100 with 64 leaves 36, so 28 is added to
// reach 128. A result beyond 64 bits throws instead of wrapping to a small size.
uint64_t round_up(uint64_t n, uint64_t multiple) {
  uint64_t r = n % multiple;
  if (r == 0) return n;
  if (n > UINT64_MAX - (multiple - r)) throw std::bad_alloc();
  return n + (multiple - r);
}

// aligned_alloc is given a size that is a multiple of the alignment, as C11 asks. The memory is
// released with std::free.
void* heap_aligned(uint64_t bytes, uint64_t alignment) {
  void* p = std::aligned_alloc(alignment, round_up(bytes, alignment));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::int8:
    case ElementType::intgemm8:
      return 1;
    case ElementType::int32:
    case ElementType::uint32:
    case ElementType::float32:
      return 4;
  }
  return 0;
}

Shape::Shape(std::vector<uint64_t> d) : dims(std::move(d)) { recompute(); }

// Must run after `dims` is edited directly, or `elements` goes stale. One zero dimension makes the
// product 0.
void Shape::recompute() {
  elements = 1;
  for (uint64_t d : dims) elements *= d;
}

Shape swap_dims(const Shape& shape, int64_t i, int64_t j) {
  std::vector<uint64_t> dims = shape.dims;
  // Maps -1 on a rank 3 shape to index 2.
  auto index = [&](int64_t k) { return k >= 0 ? size_t(k) : size_t(int64_t(dims.size()) + k); };
  std::swap(dims[index(i)], dims[index(j)]);
  return Shape(std::move(dims));
}

// ---- AlignedStorage

AlignedStorage::AlignedStorage(size_t bytes, size_t alignment) : _bytes(bytes) {
  if (ScratchArena* arena = t_current_arena) {
    _data = arena->allocate(bytes, alignment);
    _from_arena = true;
  } else if (bytes > 0) {
    _data = heap_aligned(bytes, alignment);
  }
}

// Emptying the source leaves exactly one owner, so its destructor frees nothing.
AlignedStorage::AlignedStorage(AlignedStorage&& other) noexcept
    : _data(std::exchange(other._data, nullptr)),
      _bytes(std::exchange(other._bytes, 0)),
      _from_arena(std::exchange(other._from_arena, false)) {}

AlignedStorage& AlignedStorage::operator=(AlignedStorage&& other) noexcept {
  // Without this test, self-assignment would release the very buffer it is about to take.
  if (this != &other) {
    release();
    _data = std::exchange(other._data, nullptr);
    _bytes = std::exchange(other._bytes, 0);
    _from_arena = std::exchange(other._from_arena, false);
  }
  return *this;
}

AlignedStorage::~AlignedStorage() { release(); }

void AlignedStorage::release() {
  // An arena pointer may lie in the middle of a block, so it must not reach std::free; the arena
  // frees its blocks whole.
  if (_data && !_from_arena) std::free(_data);
  _data = nullptr;
  _bytes = 0;
  _from_arena = false;
}

// ---- Tensor

Tensor::Tensor(Tensor&& other) noexcept
    : storage(std::move(other.storage)),
      data(std::exchange(other.data, nullptr)),
      size(std::exchange(other.size, 0)),
      type(other.type),
      shape(std::move(other.shape)),
      name(std::move(other.name)) {
  // Moving a Shape empties `dims` but only copies `elements`; a fresh Shape makes the two agree
  // again.
  other.shape = Shape();
  other.name.clear();
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    storage = std::move(other.storage);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
    type = other.type;
    shape = std::move(other.shape);
    other.shape = Shape();
    name = std::move(other.name);
    other.name.clear();
  }
  return *this;
}

Tensor make_tensor(ElementType type, Shape shape, std::string name) {
  Tensor t;
  t.type = type;
  t.shape = std::move(shape);
  // The size has to be known before storage is requested: float32 with shape [2, 3] gives 4 × 6 =
  // 24 bytes.
  t.size = element_size(type) * t.shape.elements;
  t.storage = AlignedStorage(t.size, 64);
  t.data = t.storage.data();
  t.name = std::move(name);
  return t;
}

Tensor tensor_like(const Tensor& source, std::string name) {
  return make_tensor(source.type, source.shape, std::move(name));
}

Tensor copy_tensor(const Tensor& source, std::string name) {
  Tensor t = tensor_like(source, name.empty() ? source.name : std::move(name));
  // Skips memcpy for empty tensors, whose data may be null. Copying a view gives a tensor with its
  // own bytes.
  if (source.size > 0 && source.data) std::memcpy(t.data, source.data, source.size);
  return t;
}

// Leaves `storage` alone, so `is_view` holds afterwards only if the tensor owned nothing before.
// The const is cast away, so writes through `data` would land in the caller's memory.
void bind_view(Tensor& tensor, const void* data, ElementType type, Shape shape, std::string name) {
  tensor.data = const_cast<void*>(data);
  tensor.type = type;
  tensor.shape = std::move(shape);
  tensor.name = std::move(name);
  tensor.size = element_size(type) * tensor.shape.elements;
}

Tensor gather_rows(const Tensor& table, const Tensor& ids, std::string name) {
  const uint64_t rows = table.dim(0);
  const uint64_t cols = table.dim(-1);
  const uint64_t b = ids.dim(0);
  const uint64_t a = ids.dim(1);
  const int32_t* id = ids.as<int32_t>();
  // All ids are tested before the output is allocated, so the copy loop below can index without
  // checks.
  for (uint64_t i = 0; i < b * a; ++i) {
    if (id[i] < 0 || uint64_t(id[i]) >= rows) {
      throw std::runtime_error("[mervane] token id " + std::to_string(id[i]) + " lies outside the embedding table of " +
                               std::to_string(rows) + " rows");
    }
  }
  Tensor out = make_tensor(table.type, Shape({b, a, cols}), std::move(name));
  const auto* src = static_cast<const unsigned char*>(table.data);
  auto* dst = static_cast<unsigned char*>(out.data);
  const size_t row_bytes = size_t(cols) * 4;
  for (uint64_t i = 0; i < b * a; ++i) {
    if (row_bytes) std::memcpy(dst + i * row_bytes, src + uint64_t(id[i]) * row_bytes, row_bytes);
  }
  return out;
}

Tensor select_rows(const Tensor& source, std::span<const uint64_t> indices, std::string name) {
  // A tensor without dimensions counts as a single row, and its result gets the shape
  // [indices.size()].
  const uint64_t rows = source.shape.rank() ? source.dim(0) : 1;
  std::vector<uint64_t> dims = source.shape.dims;
  if (dims.empty()) dims.push_back(1);
  dims[0] = indices.size();
  Tensor out = make_tensor(source.type, Shape(std::move(dims)), std::move(name));
  // Derived from the byte size, so it suits every element type: float32 [5, 3, 2] has 120 bytes,
  // 24 per row.
  const uint64_t row_bytes = rows ? source.size / rows : 0;
  const auto* src = static_cast<const unsigned char*>(source.data);
  auto* dst = static_cast<unsigned char*>(out.data);
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= rows) {
      throw std::runtime_error("[mervane] row " + std::to_string(indices[k]) + " lies outside a tensor of " +
                               std::to_string(rows) + " rows");
    }
    if (row_bytes) std::memcpy(dst + k * row_bytes, src + indices[k] * row_bytes, size_t(row_bytes));
  }
  return out;
}

// Moves whole runs of `d` elements. With a = 1, b = 2, c = 3, the run at j = 0, k = 1 goes from
// slot 1 to slot 2. The two buffers must not overlap, since runs are written before others are
// read.
void swap_middle_axes(const void* source, uint64_t a, uint64_t b, uint64_t c, uint64_t d, void* destination) {
  const auto* src = static_cast<const unsigned char*>(source);
  auto* dst = static_cast<unsigned char*>(destination);
  const size_t run = size_t(d) * 4;
  if (run == 0) return;
  for (uint64_t i = 0; i < a; ++i)
    for (uint64_t j = 0; j < b; ++j)
      for (uint64_t k = 0; k < c; ++k)
        std::memcpy(dst + ((i * c + k) * b + j) * run, src + ((i * b + j) * c + k) * run, run);
}

// ---- ScratchArena

ScratchArena::ScratchArena(uint64_t first_size) : _block_size(first_size) { add_block(round_up(first_size, 64)); }

ScratchArena::~ScratchArena() {
  for (Block& block : _blocks) block.release(block.pointer);
}

void ScratchArena::add_block(uint64_t size) {
  // A block of size 0 holds a null pointer; the first real request does not fit it and moves on
  // through `advance`.
  void* p = size ? heap_aligned(size, 64) : nullptr;
  _blocks.push_back(Block{[](void* q) { std::free(q); }, p, size});
}

void* ScratchArena::allocate(uint64_t bytes, uint64_t alignment) {
  if (bytes == 0) return nullptr;
  const uint64_t need = round_up(bytes, alignment);
  uint64_t start = round_up(_offset, alignment);
  // Testing `start` first keeps the subtraction from wrapping. With the offset at 100 and
  // alignment 64, a 10-byte request starts at 128 and leaves the offset at 192.
  if (start > _blocks[_current].size || need > _blocks[_current].size - start) {
    advance(need);
    start = 0;
  }
  _offset = start + need;
  return static_cast<unsigned char*>(_blocks[_current].pointer) + start;
}

// Searches only later blocks, since earlier ones may hold live data. Space left in the current
// block and in skipped ones stays unused until `reset`.
void ScratchArena::advance(uint64_t need) {
  for (uint64_t i = _current + 1; i < _blocks.size(); ++i) {
    if (_blocks[i].size >= need) {
      _current = i;
      _offset = 0;
      return;
    }
  }
  const uint64_t doubled = _block_size > UINT64_MAX / 2 ? UINT64_MAX : 2 * _block_size;
  // Doubling keeps the number of blocks low, and a large request gets a block of its own size:
  // after 1024, a need of 5000 gives 5056, and the next doubling starts from there.
  const uint64_t size = round_up(std::max(doubled, need), 64);
  add_block(size);
  _current = _blocks.size() - 1;
  _offset = 0;
  _block_size = size;
}

// Keeps the blocks for reuse, so later allocations return the same addresses and overwrite what
// was there.
void ScratchArena::reset() {
  _current = 0;
  _offset = 0;
}

ScratchArena* ScratchArena::current_arena() { return t_current_arena; }

// A null arena is allowed and sends allocations inside the scope to the heap.
ScratchScope::ScratchScope(ScratchArena* arena) : _previous(t_current_arena) { t_current_arena = arena; }
// Restores the outer scope's arena, so nested scopes must end in reverse order on the thread that
// opened them.
ScratchScope::~ScratchScope() { t_current_arena = _previous; }

}  // namespace mervane
