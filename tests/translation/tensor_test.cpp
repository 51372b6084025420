// Tensors, shapes, storage, the scratch arena and the structural operations.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>

#include "engine/tensor.h"

namespace mervane {
namespace {

// Exercises the tensor layer from the bottom up: shape arithmetic first, then tensor allocation,
// copying, viewing and moving, then the scratch arena that can supply tensor storage, and finally
// operations that rearrange or gather tensor data. The arena is tested both directly, through its
// block list and cursor, and indirectly, through a scope that redirects tensor creation to it.
// Expected values are mostly consecutive numbers, so a misplaced element shows up as a wrong
// value.
TEST(Shape, ElementsAndSignedDimensionLookup) {
  EXPECT_EQ(Shape().elements, 1u);
  Shape s({2, 3, 5});
  EXPECT_EQ(s.elements, 30u);
  EXPECT_EQ(s.dim(-1), 5u);
  EXPECT_EQ(s.dim(-3), 2u);
  EXPECT_EQ(s.dim(1), 3u);
  // Negative axes count from the end, so -1 is axis 2 here and the 2 and the 5 trade places.
  Shape t = swap_dims(s, 0, -1);
  EXPECT_EQ(t.dims, (std::vector<uint64_t>{5, 3, 2}));
  EXPECT_EQ(t.elements, 30u);
  EXPECT_EQ(element_size(ElementType::int8), 1u);
  EXPECT_EQ(element_size(ElementType::intgemm8), 1u);
  EXPECT_EQ(element_size(ElementType::int32), 4u);
  EXPECT_EQ(element_size(ElementType::uint32), 4u);
  EXPECT_EQ(element_size(ElementType::float32), 4u);
  // A value outside the known element types gives size 0 instead of throwing.
  EXPECT_EQ(element_size(ElementType(5)), 0u);
}

TEST(Tensor, CreationCopiesAndViews) {
  Tensor a = make_tensor(ElementType::float32, Shape({2, 3}), "a");
  EXPECT_EQ(a.size, 24u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 64, 0u);
  std::iota(a.as<float>(), a.as<float>() + 6, 1.0f);
  Tensor same = copy_tensor(a);
  EXPECT_EQ(same.name, "a");
  EXPECT_EQ(std::memcmp(same.data, a.data, 24), 0);
  Tensor named = copy_tensor(a, "b");
  EXPECT_EQ(named.name, "b");
  Tensor like = tensor_like(a, "c");
  EXPECT_EQ(like.shape.dims, a.shape.dims);
  EXPECT_NE(like.data, a.data);

  float memory[32] = {};
  Tensor view;
  // The view's size comes from its shape, 4 * 8 floats of 4 bytes = 128, which is exactly the
  // array it points into.
  bind_view(view, memory, ElementType::float32, Shape({4, 8}), "v");
  EXPECT_EQ(view.size, 128u);
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ(view.data, memory);

  Tensor moved = std::move(a);
  // Moving must clear the source's pointer and size, so that only the destination still refers to
  // the storage.
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(moved.name, "a");
}

TEST(ScratchArena, GrowsByDoublingAndReusesBlocksAfterReset) {
  ScratchArena arena(100);
  ASSERT_EQ(arena.blocks().size(), 1u);
  // The block is larger than the 100 bytes requested, while block_size() still reports 100 until
  // the arena grows.
  EXPECT_EQ(arena.blocks()[0].size, 128u);
  EXPECT_EQ(arena.block_size(), 100u);
  void* first = arena.allocate(100, 64);
  EXPECT_EQ(first, arena.blocks()[0].pointer);
  // Only 28 of the 128 bytes remain, too few for 40, so a second block is added.
  void* second = arena.allocate(40, 64);
  ASSERT_EQ(arena.blocks().size(), 2u);
  EXPECT_EQ(arena.blocks()[1].size, 256u);
  EXPECT_EQ(arena.block_size(), 256u);
  EXPECT_EQ(second, arena.blocks()[1].pointer);
  arena.reset();
  // 200 bytes cannot fit the 128-byte block, so the arena moves on to the existing 256-byte one
  // instead of adding a third.
  void* third = arena.allocate(200, 64);
  EXPECT_EQ(third, arena.blocks()[1].pointer);
  EXPECT_EQ(arena.blocks().size(), 2u);

  const uint64_t current = arena.current(), offset = arena.offset();
  // An empty request returns null and must leave the cursor where it was.
  EXPECT_EQ(arena.allocate(0, 64), nullptr);
  EXPECT_EQ(arena.current(), current);
  EXPECT_EQ(arena.offset(), offset);
}

TEST(ScratchArena, ScopesMakeNewTensorsComeFromTheArenaAndNest) {
  ScratchArena outer(1 << 12), inner(1 << 12);
  EXPECT_EQ(ScratchArena::current_arena(), nullptr);
  {
    ScratchScope scope(&outer);
    Tensor t = make_tensor(ElementType::float32, Shape({16}), "t");
    EXPECT_TRUE(t.storage.from_arena());
    EXPECT_EQ(t.data, outer.blocks()[0].pointer);
    {
      ScratchScope nested(&inner);
      EXPECT_EQ(ScratchArena::current_arena(), &inner);
      Tensor u = make_tensor(ElementType::int8, Shape({3}), "u");
      EXPECT_EQ(u.data, inner.blocks()[0].pointer);
    }
    // Leaving the inner scope restores the arena that was active before it, not null.
    EXPECT_EQ(ScratchArena::current_arena(), &outer);
  }
  EXPECT_EQ(ScratchArena::current_arena(), nullptr);
  Tensor heap = make_tensor(ElementType::float32, Shape({16}), "h");
  EXPECT_FALSE(heap.storage.from_arena());
}

TEST(Structural, SwapMiddleAxes) {
  // [a=2][b=3][c=2][d=2] -> [a][c][b][d]
  std::vector<float> src(24), dst(24);
  std::iota(src.begin(), src.end(), 0.0f);
  swap_middle_axes(src.data(), 2, 3, 2, 2, dst.data());
  // For example, i=0, j=1, k=0, e=0 reads src[4] and expects it at dst[2].
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k)
        for (int e = 0; e < 2; ++e)
          EXPECT_EQ(dst[((i * 2 + k) * 3 + j) * 2 + e], src[((i * 3 + j) * 2 + k) * 2 + e]);
  // With b = 1 or c = 1 the block is unchanged.
  swap_middle_axes(src.data(), 2, 1, 6, 2, dst.data());
  EXPECT_EQ(dst, src);
  swap_middle_axes(src.data(), 2, 6, 1, 2, dst.data());
  EXPECT_EQ(dst, src);
}

TEST(Structural, GatherRowsCopiesRowsAndRefusesIdsOutsideTheTable) {
  Tensor table = make_tensor(ElementType::float32, Shape({3, 2}), "emb");
  std::iota(table.as<float>(), table.as<float>() + 6, 0.0f);
  Tensor ids = make_tensor(ElementType::uint32, Shape({2, 2}), "ids");
  // Row r of the table holds 2r and 2r+1, so id 2 yields 4, 5; an id may repeat.
  const uint32_t id[] = {2, 0, 1, 2};
  std::memcpy(ids.data, id, sizeof id);
  Tensor out = gather_rows(table, ids, "word_embedding");
  EXPECT_EQ(out.shape.dims, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(out.name, "word_embedding");
  const float expected[] = {4, 5, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(out.data, expected, sizeof expected), 0);

  // The table has rows 0 to 2, so 3 is the smallest id that must be refused.
  ids.as<uint32_t>()[3] = 3;
  EXPECT_THROW(gather_rows(table, ids, "x"), std::runtime_error);
  ids.as<uint32_t>()[3] = 0x80000000u;  // negative when read as a signed id
  EXPECT_THROW(gather_rows(table, ids, "x"), std::runtime_error);
}

}  // namespace
}  // namespace mervane
