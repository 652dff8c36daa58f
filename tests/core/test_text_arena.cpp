// Texts carved from a TextArena: they read back whole however the arena and
// the records holding them go away, chunks are shared by many blocks, and
// long texts still come from malloc.
#include "core/structs/cell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

using core::Cell;
using core::CellRef;

std::string text_of(std::size_t i) { return "text number " + std::to_string(i) + std::string(i % 40, 'x'); }

struct Order {
  const char* name;
  bool arena_first;  // the arena goes before any record
  bool shuffled;     // records released in a random order
};

class ArenaLifetimes : public ::testing::TestWithParam<Order> {};

TEST_P(ArenaLifetimes, TextsReadBackUntilTheirLastHolderGoes) {
  const Order order = GetParam();
  constexpr std::size_t kCells = 20'000;  // several 64 KiB chunks
  std::vector<CellRef> cells;
  {
    Cell::TextArena arena;
    for (std::size_t i = 0; i < kCells; ++i) {
      auto c = CellRef::make(static_cast<std::uint32_t>(i), std::uint16_t{1});
      c->set_text(text_of(i), arena);
      cells.push_back(std::move(c));
    }
    if (!order.arena_first) {
      // Half the records go while the arena still carves from its chunk.
      for (std::size_t i = 0; i < kCells; i += 2) cells[i] = CellRef();
    }
  }
  if (order.shuffled) std::shuffle(cells.begin(), cells.end(), std::mt19937(7));
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (!cells[k]) continue;
    const std::size_t i = cells[k]->row();
    ASSERT_EQ(cells[k]->text(), text_of(i)) << "cell " << i;
    cells[k] = CellRef();
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, ArenaLifetimes,
                         ::testing::Values(Order{"ArenaFirstInOrder", true, false},
                                           Order{"ArenaFirstShuffled", true, true},
                                           Order{"HalfBeforeTheArena", false, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TextArena, BlocksAreSharedAndLongTextsComeFromMalloc) {
  constexpr auto kInArena = Cell::HeapText::kInArena;
  Cell::TextArena arena;
  Cell::HeapText* h = arena.make("a text longer than the inline room");
  EXPECT_EQ(h->refs.load(), 1u | kInArena);
  {
    Cell a(1, 1), b(1, 2);
    a.set_shared_text(h);
    b.set_shared_text(h);
    Cell::HeapText::release(h);  // the two cells hold it now
    a.set_text("now something else entirely, and long too");
    EXPECT_EQ(b.text(), "a text longer than the inline room");
    EXPECT_EQ(h->refs.load(), 1u | kInArena);
  }
  const std::string long_text(5000, 'q');
  Cell::HeapText* big = arena.make(long_text);
  EXPECT_EQ(big->refs.load(), 1u);
  EXPECT_EQ(big->view(), long_text);
  Cell::HeapText::release(big);
  Cell inline_cell(1, 3);
  inline_cell.set_text("short", arena);
  EXPECT_EQ(inline_cell.text(), "short");
}

const Cell::HeapText* block_of(const Cell& c) {
  return reinterpret_cast<const Cell::HeapText*>(c.text().data() - offsetof(Cell::HeapText, data));
}

TEST(TextArena, OwnTextLeavesTheChunkBehind) {
  auto kept = CellRef::make(1u, std::uint16_t{1});
  {
    Cell::TextArena arena;
    std::vector<CellRef> others;
    for (std::size_t i = 0; i < 3000; ++i) {
      others.push_back(CellRef::make(static_cast<std::uint32_t>(i + 2), std::uint16_t{1}));
      others.back()->set_text(text_of(i), arena);
    }
    kept->set_text(text_of(7), arena);
    EXPECT_NE(block_of(*kept)->refs.load() & Cell::HeapText::kInArena, 0u);
    kept->own_text();
    EXPECT_EQ(block_of(*kept)->refs.load(), 1u);
    kept->own_text();  // nothing left to take over
    EXPECT_EQ(block_of(*kept)->refs.load(), 1u);
  }  // the arena and every other record go: their chunks are freed
  EXPECT_EQ(kept->text(), text_of(7));
}

}  // namespace
