#include "core/structs/sheet.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using core::CellRef;
using core::Sheet;

TEST(Sheet, CellRefGivesTheCallerAReferenceOfItsOwnToNewAndExistingCells) {
  auto sheet = core::Ref<Sheet>::make("S", "visible");
  CellRef made = sheet->cell_ref(2, 3, std::optional<std::string_view>("12"));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->use_count(), 2u);  // the map's and the caller's
  EXPECT_EQ(made->integer(), 12);
  EXPECT_EQ(sheet->cell(2, 3, std::nullopt), made.get());
  EXPECT_EQ(made->use_count(), 2u);  // cell() adds none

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

}  // namespace
