#include "core/structs/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using core::BlockPool;

std::vector<char*> take(BlockPool& pool, std::size_t n) {
  std::vector<char*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char*>(pool.allocate()));
  return out;
}

TEST(BlockPool, BlocksAreDistinctWritableAndOutsideTheSlabHeader) {
  BlockPool pool(32);
  auto blocks = take(pool, 10'000);
  std::set<char*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  for (char* b : blocks) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 32, 0u);
    // The first bytes of every slab hold its bitmap.
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(b) % BlockPool::kSlabBytes, 256u);
    std::memset(b, 0xAB, 32);
  }
  for (char* b : blocks) pool.deallocate(b);
}

TEST(BlockPool, RefillsInAddressOrderAfterScatteredFrees) {
  // Blocks freed in a random order are handed out again from the lowest
  // address up, so records made one after another sit next to one another.
  BlockPool pool(32);
  auto blocks = take(pool, 50'000);
  std::vector<char*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  for (char* b : blocks) pool.deallocate(b);
  auto again = take(pool, 50'000);
  EXPECT_TRUE(std::is_sorted(again.begin(), again.end()));
  EXPECT_EQ(again, sorted);
  for (char* b : again) pool.deallocate(b);
}

TEST(BlockPool, FillsTheLowestHoleFirst) {
  BlockPool pool(32);
  auto blocks = take(pool, 5'000);
  pool.deallocate(blocks[4'000]);
  pool.deallocate(blocks[17]);
  EXPECT_EQ(pool.allocate(), blocks[17]);
  EXPECT_EQ(pool.allocate(), blocks[4'000]);
  for (char* b : blocks) pool.deallocate(b);
}

TEST(BlockPool, GivesBackThePagesOfEmptySlabsBeyondAFew) {
  BlockPool pool(32);
  const std::size_t n = 200'000;  // about 98 slabs
  auto blocks = take(pool, n);
  const auto full = pool.stats();
  EXPECT_EQ(full.released, 0u);
  for (char* b : blocks) pool.deallocate(b);
  const auto empty = pool.stats();
  EXPECT_EQ(empty.slabs, full.slabs);
  EXPECT_EQ(empty.partial, empty.slabs);
  EXPECT_GE(empty.released, full.slabs - 2 * BlockPool::kKeptEmpty);
  // Released slabs are used again, and read as writable memory.
  auto again = take(pool, n);
  EXPECT_EQ(pool.stats().slabs, full.slabs);
  EXPECT_LT(pool.stats().released, empty.released);
  for (char* b : again) std::memset(b, 0x5A, 32);
  for (char* b : again) pool.deallocate(b);
}

// Work that takes and gives back the same blocks round after round (the
// records of a search) soon stops paying page faults: every slab taken
// again after its pages went back raises the number of empty slabs kept.
TEST(BlockPool, KeepsTheSlabsThatWorkTakesAgain) {
  BlockPool pool(32);
  const std::size_t n = 200'000;        // about 98 slabs
  std::vector<std::size_t> taken_back;  // per round: slabs whose pages had gone back
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = pool.stats().released;
    auto blocks = take(pool, n);
    taken_back.push_back(before - pool.stats().released);
    for (char* b : blocks) pool.deallocate(b);
    if (round == 0) {
      EXPECT_GE(pool.stats().released, pool.stats().slabs - 2 * BlockPool::kKeptEmpty);
    }
  }
  EXPECT_GT(taken_back[1], 0u);
  EXPECT_EQ(taken_back[2], 0u);
}

TEST(BlockPool, ThreadsAllocatingAndFreeingNeverShareABlock) {
  BlockPool pool(32);
  constexpr int kThreads = 4;
  std::vector<std::vector<char*>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<char*> mine;
      for (int i = 0; i < 40'000; ++i) {
        if (!mine.empty() && rng() % 3 == 0) {
          std::swap(mine[rng() % mine.size()], mine.back());
          char* b = mine.back();
          mine.pop_back();
          ASSERT_EQ(static_cast<unsigned char>(b[0]), static_cast<unsigned>(t));
          pool.deallocate(b);
        } else {
          char* b = static_cast<char*>(pool.allocate());
          std::memset(b, t, 32);
          mine.push_back(b);
        }
      }
      kept[t] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  std::set<char*> all;
  for (int t = 0; t < kThreads; ++t) {
    for (char* b : kept[t]) {
      EXPECT_EQ(static_cast<unsigned char>(b[31]), static_cast<unsigned>(t));
      EXPECT_TRUE(all.insert(b).second);
    }
  }
  for (auto& v : kept)
    for (char* b : v) pool.deallocate(b);
}

}  // namespace
