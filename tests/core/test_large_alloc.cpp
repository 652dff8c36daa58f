#include "core/large_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using core::KeptBlocks;

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool all_zero(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// One round of work: a block of each size taken, written all over, given back.
void round_of(KeptBlocks& kept, const std::vector<std::size_t>& sizes) {
  std::vector<void*> blocks;
  for (std::size_t n : sizes) {
    void* p = kept.allocate_zeroed(n);
    EXPECT_TRUE(all_zero(p, n));
    std::memset(p, 0xA5, n);
    blocks.push_back(p);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) kept.deallocate(blocks[i], sizes[i]);
}

TEST(KeptBlocks, KeepsNothingForWorkDoneOnce) {
  KeptBlocks kept;
  round_of(kept, {3 * kMiB, 5 * kMiB + 100, 2 * kMiB});
  const auto s = kept.stats();
  EXPECT_EQ(s.budget, 0u);
  EXPECT_EQ(s.kept_bytes, 0u);
  EXPECT_EQ(s.kept_blocks, 0u);
}

TEST(KeptBlocks, KeepsABlockThatComesBackAndHandsItOutCleared) {
  KeptBlocks kept;
  const std::size_t n = 3 * kMiB + 10;
  round_of(kept, {n});                     // given back
  void* second = kept.allocate_zeroed(n);  // wanted again: the budget grows
  EXPECT_GE(kept.stats().budget, n);
  std::memset(second, 0x5A, n);
  kept.deallocate(second, n);
  EXPECT_EQ(kept.stats().kept_blocks, 1u);
  void* third = kept.allocate_zeroed(n);
  EXPECT_EQ(third, second);
  EXPECT_TRUE(all_zero(third, n));
  EXPECT_EQ(kept.stats().kept_blocks, 0u);
  // A block of another size is never handed out for it.
  kept.deallocate(third, n);
  void* other = kept.allocate_zeroed(n + 8 * 4096);
  EXPECT_NE(other, third);
  EXPECT_EQ(kept.stats().kept_blocks, 1u);
  kept.deallocate(other, n + 8 * 4096);
}

TEST(KeptBlocks, StaysWithinItsBlockCountAndBudget) {
  KeptBlocks kept;
  std::vector<std::size_t> many;
  for (std::size_t i = 0; i < KeptBlocks::kBlocksMost + 3; ++i) many.push_back(kMiB + i * 4096);
  for (int round = 0; round < 3; ++round) round_of(kept, many);
  EXPECT_EQ(kept.stats().kept_blocks, KeptBlocks::kBlocksMost);

  KeptBlocks big;
  const std::vector<std::size_t> large(5, 20 * kMiB);
  for (int round = 0; round < 3; ++round) round_of(big, large);
  const auto s = big.stats();
  EXPECT_EQ(s.budget, KeptBlocks::kBudgetMost);
  EXPECT_LE(s.kept_bytes, KeptBlocks::kBudgetMost);
  EXPECT_EQ(s.kept_blocks, 3u);
}

}  // namespace

// Prefaulting maps pages in; it must never change what a page already
// holds, inside or at the edges of the range, whatever the range's
// alignment (a JSON block starts and ends anywhere in a page).
TEST(PrefaultForWrite, KeepsWhatPagesHoldAndLeavesFreshPagesZero) {
  const std::size_t bytes = 4 * kMiB;
  auto* p = static_cast<unsigned char*>(core::large_allocate(bytes));
  std::memset(p, 0x5A, kMiB + 123);  // some pages written, the last one in part
  for (auto [at, n] : {std::pair<std::size_t, std::size_t>{7, bytes - 7}, {kMiB + 5, 10}, {0, 0}, {bytes - 1, 1}})
    core::prefault_for_write(p + at, n);
  EXPECT_TRUE(std::all_of(p, p + kMiB + 123, [](unsigned char c) { return c == 0x5A; }));
  EXPECT_TRUE(all_zero(p + kMiB + 123, bytes - kMiB - 123));
  std::memset(p, 0x11, bytes);  // and every page can be written
  EXPECT_EQ(p[bytes - 1], 0x11);
  core::large_deallocate(p, bytes);
}
