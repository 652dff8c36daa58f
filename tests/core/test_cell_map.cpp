#include "core/structs/cell_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace {

using core::Cell;
using core::CellKey;
using core::CellMap;

using Entries = std::vector<std::pair<CellKey, Cell*>>;

Entries entries_of(const CellMap& m) {
  Entries out;
  m.for_each([&](CellKey k, Cell* c) { out.emplace_back(k, c); });
  return out;
}

void drop(Cell* c) {
  if (c && c->release()) delete c;
}

// Keys as sheets write them (rows of a grid, one long column) and as they
// can be written (anywhere in the 48-bit range, both ends included).
std::vector<CellKey> mixed_keys(std::mt19937_64& rng) {
  std::vector<CellKey> keys;
  for (std::uint32_t r = 1; r <= 300; ++r)
    for (std::uint16_t c = 1; c <= 40; ++c) keys.push_back(core::make_key(r, c));
  for (std::uint32_t r = 1; r <= 5000; ++r) keys.push_back(core::make_key(r * 7, 3));
  for (int i = 0; i < 5000; ++i)
    keys.push_back(core::make_key(static_cast<std::uint32_t>(rng()), static_cast<std::uint16_t>(rng())));
  keys.push_back(core::make_key(0, 0));
  keys.push_back(core::make_key(0xFFFFFFFFu, 0xFFFF));
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

TEST(CellMap, AgreesWithAnOrderedMapOverPutsReplacementsAndLookups) {
  std::mt19937_64 rng(11);
  const auto keys = mixed_keys(rng);
  CellMap map;
  std::map<CellKey, Cell*> ref;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const CellKey k = keys[i];
    // Every third key is written twice: the second record replaces the first.
    for (int pass = 0; pass < (i % 3 == 0 ? 2 : 1); ++pass) {
      Cell* cell = new Cell(core::key_row(k), core::key_column(k));
      Cell* old = map.put(k, cell);
      auto [it, inserted] = ref.try_emplace(k, cell);
      EXPECT_EQ(old, inserted ? nullptr : it->second);
      if (!inserted) it->second = cell;
      drop(old);
    }
    // Look-ups of stored keys, and of neighbours that may not be stored.
    const CellKey probe = keys[rng() % (i + 1)];
    EXPECT_EQ(map.find(probe), ref.at(probe));
    const CellKey near = probe ^ 1;
    EXPECT_EQ(map.find(near), ref.count(near) ? ref.at(near) : nullptr);
  }
  EXPECT_EQ(map.size(), ref.size());
  for (const auto& [k, c] : ref) ASSERT_EQ(map.find(k), c);

  // Iteration yields every entry exactly once.
  auto seen = entries_of(map);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, Entries(ref.begin(), ref.end()));
}

TEST(CellMap, CopiesShareRecordsAndTakingEmptiesTheMap) {
  std::mt19937_64 rng(5);
  CellMap map;
  map.reserve(100);
  for (CellKey k : mixed_keys(rng)) drop(map.put(k, new Cell(core::key_row(k), core::key_column(k))));
  const Entries order = entries_of(map);

  CellMap copy = map.share_copy();
  EXPECT_EQ(entries_of(copy), order);  // the same records, in the same store order
  for (const auto& [k, c] : order) EXPECT_EQ(c->use_count(), 2u);

  CellMap moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy.find(order.front().first), nullptr);
  EXPECT_EQ(entries_of(moved), order);

  const Entries taken = moved.take_all();
  EXPECT_EQ(taken, order);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.find(order.front().first), nullptr);
  for (const auto& [k, c] : taken) drop(c);  // the taken references
  for (const auto& [k, c] : order) EXPECT_EQ(c->use_count(), 1u);

  // A taken map can be filled again.
  drop(moved.put(core::make_key(1, 1), new Cell(1, 1)));
  EXPECT_EQ(moved.size(), 1u);
}

TEST(CellMap, FindOrMakeMakesOnlyMissingRecordsAndAFailedMakeChangesNothing) {
  CellMap map;
  // Filled to its load limit, so that the next new key needs a larger table.
  for (std::uint32_t r = 1; map.size() < 7; ++r) drop(map.put(core::make_key(r, 1), new Cell(r, 1)));
  const Entries before = entries_of(map);

  int made = 0;
  auto [found, was_made] = map.find_or_make(core::make_key(3, 1), [&] {
    ++made;
    return new Cell(3, 1);
  });
  EXPECT_EQ(found, map.find(core::make_key(3, 1)));
  EXPECT_FALSE(was_made);
  EXPECT_EQ(made, 0);

  struct Failed {};
  EXPECT_THROW(map.find_or_make(core::make_key(99, 9), []() -> Cell* { throw Failed{}; }), Failed);
  EXPECT_EQ(map.size(), before.size());
  EXPECT_EQ(map.find(core::make_key(99, 9)), nullptr);
  auto after = entries_of(map);
  auto expected = before;
  std::sort(after.begin(), after.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(after, expected);

  auto [fresh, fresh_made] = map.find_or_make(core::make_key(99, 9), [] { return new Cell(99, 9); });
  EXPECT_TRUE(fresh_made);
  EXPECT_EQ(map.find(core::make_key(99, 9)), fresh);
  EXPECT_EQ(map.size(), before.size() + 1);
}

TEST(CellMap, GrowsByAQuarterPastAMillionSlots) {
  // Up to 2^20 slots the table doubles; beyond, each growth adds a quarter,
  // so a sheet of a million cells takes 1.3 million slots, not 2.1 million.
  constexpr std::size_t kSlow = std::size_t{1} << 20;
  CellMap map;
  std::vector<CellKey> keys;
  std::vector<std::size_t> capacities;
  for (std::uint32_t r = 1; keys.size() < 1'200'000; ++r) {
    for (std::uint16_t c = 1; c <= 50; ++c) {
      keys.push_back(core::make_key(r, c));
      drop(map.put(keys.back(), new Cell(r, c)));
      if (capacities.empty() || capacities.back() != map.capacity()) capacities.push_back(map.capacity());
      if (map.size() == CellMap::max_load(kSlow)) {
        // The table at its fullest.
        ASSERT_EQ(map.capacity(), kSlow);
        for (CellKey k : keys) ASSERT_NE(map.find(k), nullptr) << k;
        EXPECT_EQ(map.find(core::make_key(r, 51)), nullptr);
      }
    }
  }
  ASSERT_GE(capacities.size(), 3u);
  EXPECT_EQ(capacities[capacities.size() - 3], kSlow);
  EXPECT_EQ(capacities[capacities.size() - 2], kSlow + kSlow / 4);
  EXPECT_EQ(capacities.back(), kSlow + kSlow / 4 + kSlow * 5 / 16);
  EXPECT_LE(map.size(), CellMap::max_load(map.capacity()));

  // Every key is found in the tables whose size is no power of two (probe
  // runs wrap around their end), and keys next to stored ones are not.
  EXPECT_EQ(map.size(), keys.size());
  for (CellKey k : keys) ASSERT_NE(map.find(k), nullptr) << k;
  for (std::uint32_t r = 1; r <= 24'000; r += 7) EXPECT_EQ(map.find(core::make_key(r, 51)), nullptr);
  std::size_t visited = 0;
  map.for_each([&](CellKey k, Cell* c) {
    ++visited;
    ASSERT_EQ(core::make_key(c->row(), c->column()), k);
  });
  EXPECT_EQ(visited, keys.size());
}

TEST(CellMap, EntriesFarFromTheirHomeSlotAreFoundAcrossTheTableEnd) {
  // Forty keys that share one home slot near the end of a 64-slot table:
  // their probe run wraps around the end, and the entries past the 31st lie
  // further from home than a slot's distance bits can tell.
  constexpr std::size_t kCap = 64, kHome = 50;
  std::vector<CellKey> same;
  for (std::uint32_t r = 1; same.size() < 41; ++r)
    if (CellMap::home_slot(core::make_key(r, 1), kCap) == kHome) same.push_back(core::make_key(r, 1));
  const CellKey absent = same.back();
  same.pop_back();
  CellMap map;
  map.reserve(same.size());
  ASSERT_EQ(map.capacity(), kCap);
  for (CellKey k : same) drop(map.put(k, new Cell(core::key_row(k), 1)));
  ASSERT_EQ(map.capacity(), kCap);
  for (CellKey k : same) ASSERT_NE(map.find(k), nullptr) << k;
  EXPECT_EQ(map.find(absent), nullptr);
  EXPECT_EQ(entries_of(map).size(), same.size());
  // A record put under a key already stored replaces it in place.
  Cell* fresh = new Cell(core::key_row(same.back()), 1);
  drop(map.put(same.back(), fresh));
  EXPECT_EQ(map.find(same.back()), fresh);
  EXPECT_EQ(map.size(), same.size());
  // Growing spreads them again, and each is still found.
  for (std::uint32_t r = 1; map.capacity() == kCap; ++r) drop(map.put(core::make_key(r, 2), new Cell(r, 2)));
  for (CellKey k : same) ASSERT_NE(map.find(k), nullptr) << k;
  EXPECT_EQ(map.find(absent), nullptr);
}

TEST(CellMap, StoreOrderDependsOnlyOnWhatWasWritten) {
  // Two maps written alike iterate alike, wherever their tables were
  // allocated, whatever memory was in use around them.
  auto fill = [](CellMap& m) {
    for (std::uint32_t r = 1; r <= 200; ++r)
      for (std::uint16_t c = 1; c <= 50; ++c) drop(m.put(core::make_key(r, c), new Cell(r, c)));
  };
  auto keys_of = [](const CellMap& m) {
    std::vector<CellKey> out;
    m.for_each([&](CellKey k, Cell*) { out.push_back(k); });
    return out;
  };
  CellMap first;
  fill(first);
  std::vector<std::unique_ptr<char[]>> ballast;
  for (int i = 1; i < 300; ++i) ballast.emplace_back(new char[static_cast<std::size_t>(i) * 97]);
  CellMap second;
  fill(second);
  EXPECT_EQ(keys_of(first), keys_of(second));
  // The order is not simply the key order: it is the table's own.
  auto sorted = keys_of(first);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NE(keys_of(first), sorted);
}

}  // namespace
