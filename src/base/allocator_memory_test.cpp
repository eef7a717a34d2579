#include "base/allocator_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace quellmark {
namespace {

constexpr std::size_t kMiB = 1 << 20;

TEST(AllocatorMemoryTest, AReleaseGivesFreedBlocksBack) {
  // Freed in the middle of the heap, below blocks still in use, the pages stay with the
  // allocator until they are released.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 2048; ++i) {
    blocks.emplace_back(new char[16 * 1024]);
    std::fill_n(blocks.back().get(), 16 * 1024, 'x');
  }
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) blocks[i].reset();
  const AllocatorMemory allocator = ReadAllocatorMemory();
  if (allocator.free == 0) GTEST_SKIP() << "the allocator does not report its figures";
  EXPECT_GE(allocator.free, 16 * kMiB);
  const std::size_t before = ResidentAnonymousBytes();
  ASSERT_GT(before, 32 * kMiB);
  ReleaseFreeMemory();
  EXPECT_LT(ResidentAnonymousBytes() + 16 * kMiB, before);
}

}  // namespace
}  // namespace quellmark
