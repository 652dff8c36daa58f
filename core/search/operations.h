#pragma once
// The cell search operations. Fifteen of them scan a sequence of cell
// records (positions count from 0; the caller keeps the records alive for the
// call); get_cells_by_range selects a rectangle of a sheet's sorted cells by
// their map keys.
//
// Shared rules:
// - Each record is read under its own read lock, one record at a time, and
//   only while it is tested.
// - Single-result scans return the selected cell at the lowest position;
//   list results hold one entry per selected position, in sequence order.
//   Both hold however the scan is split over the worker pool.
// - Patterns are compiled ("(?i)" + the caller's text) before any cell is
//   read; the two-pattern operations compile before_regex first. A compile
//   failure is an Error of kind Pattern, also for an empty sequence.
// - Value texts are the cell's text form; text comparisons and matches look
//   at nothing else.
// - Every scan runs the calling thread's check (core::CheckScope in
//   parallel.h) between two cells; an exception of the check ends the
//   operation with that exception once no thread scans for it any more.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/structs/cell.h"
#include "core/structs/sheet.h"

namespace core {

using CellSeq = std::span<Cell* const>;

// Trimmed (Unicode White_Space) value text equals trimmed value, byte for byte.
Cell* find_cell_by_str(std::string_view value, CellSeq cells);
std::vector<Cell*> find_cells_by_str(std::string_view value, CellSeq cells);

// The pattern matches somewhere in the value text.
Result<Cell*> find_cell_by_regex(std::string_view regex, CellSeq cells);
Result<std::vector<Cell*>> find_cells_by_regex(std::string_view regex, CellSeq cells);

Cell* find_cell_by_coords(std::uint32_t row, std::uint16_t col, CellSeq cells);

// letter is read as a letter coordinate ("B7", "$b$7") before the scan; a
// text that is not one is an Error of kind Coordinate.
Result<Cell*> find_cell_by_letter(std::string_view letter, CellSeq cells);

// Value text of the cell find_cell_by_coords selects; nullopt when none.
std::optional<std::string> find_value_by_coords(std::uint32_t row, std::uint16_t col, CellSeq cells);

// Inclusive ranges; a start above its end selects nothing.
std::vector<Cell*> find_cells_range_cols(std::uint16_t start_col, std::uint16_t end_col, CellSeq cells);
std::vector<Cell*> find_cells_range_rows(std::uint32_t start_row, std::uint32_t end_row, CellSeq cells);

// Marker scan, in sequence order on the calling thread: outside, a cell
// matching before_regex is emitted as a start marker; inside, a cell
// matching after_regex is emitted as its end marker. Returns the markers.
Result<std::vector<Cell*>> find_cells_multi_regex(std::string_view before_regex, std::string_view after_regex,
                                                  CellSeq cells);

// Every cell whose row lies between the rows of the first marker pair
// (inclusive), or at or below the first start marker's row when it has no
// end marker; nothing without a start marker.
Result<std::vector<Cell*>> find_cells_between_regex(std::string_view before_regex, std::string_view after_regex,
                                                    CellSeq cells);

// Value texts of the cells in column col (resp. row row) whose row (resp.
// column) is an element of the list, in sequence order, one per cell.
std::vector<std::string> find_values_by_col_rows(std::uint16_t col, std::span<const std::uint32_t> rows, CellSeq cells);
std::vector<std::string> find_values_by_row_cols(std::uint32_t row, std::span<const std::uint16_t> cols, CellSeq cells);

// Cells with row <= row_stop (resp. column <= col_stop) whose value text the
// pattern matches. The bound is tested first; cells beyond it are never
// turned into text.
Result<std::vector<Cell*>> find_cells_for_cols_by_regex(std::string_view regex, std::uint32_t row_stop, CellSeq cells);
Result<std::vector<Cell*>> find_cells_for_rows_by_regex(std::string_view regex, std::uint16_t col_stop, CellSeq cells);

// Bounds of get_cells_by_range; an absent bound takes its default.
struct RangeBounds {
  std::optional<std::uint32_t> start_row, end_row;
  std::optional<std::uint16_t> start_col, end_col;
};
inline constexpr std::uint32_t kDefaultStartRow = 1, kDefaultEndRow = 1048576;
inline constexpr std::uint16_t kDefaultStartCol = 1, kDefaultEndCol = 16384;

// The cells whose map key lies in the rectangle, ascending by (row, column).
std::vector<Cell*> get_cells_by_range(const SortedCells& sorted, const RangeBounds& bounds);

}  // namespace core
