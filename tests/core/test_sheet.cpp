/*
 * Exercises a sheet's cells from two sides: who holds a reference to a cell, and in what order the
 * sorted sequence lists the cells. The first test follows one cell's use count through creation, a
 * second lookup and the end of the sheet. The parameterised test fills a fresh sheet from each
 * Layout, collects the keys straight from the store, sorts them with std::sort and compares the
 * result with sorted().
 */
#include "core/structs/sheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using core::CellRef;
using core::Sheet;

TEST(Sheet, CellRefGivesTheCallerAReferenceOfItsOwnToNewAndExistingCells) {
  auto sheet = core::Ref<Sheet>::make("S", "visible");
  // The text "12" is interpreted on the way in, which is why integer() gives 12 below.
  CellRef made = sheet->cell_ref(2, 3, std::optional<std::string_view>("12"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->use_count(), 2u);  // the map's and the caller's
  EXPECT_EQ(made->integer(), 12);
  EXPECT_EQ(sheet->cell(2, 3, std::nullopt), made.get());
  EXPECT_EQ(made->use_count(), 2u);  // cell() adds none

  // The same row and column lead to the same cell, whose content is replaced. The count of 3 is
  // the map, made and again.
  CellRef again = sheet->cell_ref(2, 3, std::optional<std::string_view>("Итого по разделу"));
  EXPECT_EQ(again, made);
  EXPECT_EQ(made->use_count(), 3u);
  EXPECT_EQ(made->text(), "Итого по разделу");

  again.reset();
  EXPECT_EQ(made->use_count(), 2u);
  // The caller's reference outlives the sheet.
  sheet.reset();
  EXPECT_EQ(made->use_count(), 1u);
  EXPECT_EQ(made->row(), 2u);
}

// The sorted sequence takes a different road by size and by how much of the
// rectangle of its keys a sheet fills; every road must give the key order.
struct Layout {
  const char* name;
  std::function<void(Sheet&)> fill;
};

// Fills rows 5 to rows + 4 and columns 3 to cols + 2. A skip_every of 0 leaves no holes, and
// testing it first keeps the modulo from dividing by zero; n leaves out each nth position, so 30
// by 7 with 3 visits 210 positions and writes 140.
void rectangle(Sheet& s, std::uint32_t rows, std::uint16_t cols, std::uint32_t skip_every) {
  std::uint32_t i = 0;
  // Rows written bottom up, so that store order is far from key order.
  for (std::uint32_t r = rows; r >= 1; --r)
    for (std::uint16_t c = 3; c < 3 + cols; ++c)
      if (skip_every == 0 || ++i % skip_every != 0) s.cell(r + 4, c, std::nullopt);
}

class SortedOrder : public ::testing::TestWithParam<Layout> {};

TEST_P(SortedOrder, IsKeyOrderWithEveryCellOnce) {
  auto sheet = core::Ref<Sheet>::make("S", "visible");
  GetParam().fill(*sheet);
  std::vector<core::CellKey> expected;
  sheet->cells.for_each([&](core::CellKey k, core::Cell*) { expected.push_back(k); });
  std::sort(expected.begin(), expected.end());
  auto sorted = sheet->sorted();
  // The sizes are asserted first because the loop indexes both sequences up to expected.size().
  ASSERT_EQ(sorted->keys().size(), expected.size());
  ASSERT_EQ(sorted->cells.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(sorted->keys()[i], expected[i]) << "at " << i;
    // keys() and cells run in parallel: index i must mean the same cell in both.
    ASSERT_EQ(sorted->cells[i], sheet->cells.find(expected[i])) << "at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sheet, SortedOrder,
    ::testing::Values(Layout{"few", [](Sheet& s) { rectangle(s, 30, 7, 3); }},
                      Layout{"full_rectangle", [](Sheet& s) { rectangle(s, 2000, 50, 0); }},
                      Layout{"rectangle_with_holes", [](Sheet& s) { rectangle(s, 2000, 50, 3); }},
                      Layout{"small_rectangle_with_holes", [](Sheet& s) { rectangle(s, 100, 50, 4); }},
                      Layout{"scattered",
                             [](Sheet& s) {
                               // Keys may repeat among the draws, so the sheet can end up with
                               // fewer than 100000 cells.
                               std::mt19937 rng(7);
                               for (int i = 0; i < 100000; ++i)
                                 s.cell(static_cast<std::uint32_t>(1 + rng() % 1000000),
                                        static_cast<std::uint16_t>(rng() % 16384), std::nullopt);
                             }},
                      Layout{"full_rectangle_after_deleted_rows",
                             [](Sheet& s) {
                               rectangle(s, 2100, 50, 0);
                               s.delete_rows(10, 100);
                               s.cell(1, 1, std::nullopt);  // the bounds now reach the corner
                             }}),
    [](const ::testing::TestParamInfo<Layout>& param_info) { return std::string(param_info.param.name); });

}  // namespace
