#pragma once
// The sheet forms of the cell searches: each takes the sheet record's read
// lock, builds the scanned sequence from its cell map, runs the operation of
// operations.h, takes a reference on every result record and releases the
// lock. The records returned stay valid after the sheet changes or goes away.
//
// Sequences:
// - sorted: every stored cell ascending by (row, column); used by the list
//   searches.
// - store order: the cell map's own iteration order, which is not defined;
//   used by find_cell_by_str, find_cell_by_regex, find_cell_by_letter and the
//   value look-ups, so with several matching cells which one they return, or
//   in which order the texts come, is not defined either.
// - direct look-up of the key (row, col): find_cell_by_coords,
//   find_value_by_coords, get_value_cell.
//
// The caller must not hold the sheet's lock.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/search/operations.h"
#include "core/structs/cell.h"
#include "core/structs/sheet.h"

namespace core {

// Store order.
CellRef find_cell_by_str(const Sheet& sheet, std::string_view value);
Result<CellRef> find_cell_by_regex(const Sheet& sheet, std::string_view regex);
Result<CellRef> find_cell_by_letter(const Sheet& sheet, std::string_view letter);
std::vector<std::string> find_values_by_col_rows(const Sheet& sheet, std::uint16_t col,
                                                 std::span<const std::uint32_t> rows);
std::vector<std::string> find_values_by_row_cols(const Sheet& sheet, std::uint32_t row,
                                                 std::span<const std::uint16_t> cols);

// Sorted sheet sequence.
std::vector<CellRef> find_cells_by_str(const Sheet& sheet, std::string_view value);
Result<std::vector<CellRef>> find_cells_by_regex(const Sheet& sheet, std::string_view regex);
std::vector<CellRef> find_cells_range_cols(const Sheet& sheet, std::uint16_t start_col, std::uint16_t end_col);
std::vector<CellRef> find_cells_range_rows(const Sheet& sheet, std::uint32_t start_row, std::uint32_t end_row);
Result<std::vector<CellRef>> find_cells_multi_regex(const Sheet& sheet, std::string_view before_regex,
                                                    std::string_view after_regex);
Result<std::vector<CellRef>> find_cells_between_regex(const Sheet& sheet, std::string_view before_regex,
                                                      std::string_view after_regex);
Result<std::vector<CellRef>> find_cells_for_cols_by_regex(const Sheet& sheet, std::string_view regex,
                                                          std::uint32_t row_stop);
Result<std::vector<CellRef>> find_cells_for_rows_by_regex(const Sheet& sheet, std::string_view regex,
                                                          std::uint16_t col_stop);

// The rectangle of get_cells_by_range, ascending by (row, column).
std::vector<CellRef> get_cells_by_range(const Sheet& sheet, const RangeBounds& bounds);

// Direct look-ups of the key (row, col).
CellRef find_cell_by_coords(const Sheet& sheet, std::uint32_t row, std::uint16_t col);
// The stored cell's value text; nullopt when nothing is stored there.
std::optional<std::string> find_value_by_coords(const Sheet& sheet, std::uint32_t row, std::uint16_t col);
// As find_value_by_coords, with "" when nothing is stored there.
std::string get_value_cell(const Sheet& sheet, std::uint32_t row, std::uint16_t col);

}  // namespace core
