#pragma once
// Pieces shared by Sheet and ReadableSheet: the search methods of Sheet, the
// merged-range list and the direct value look-up.
#include <string>
#include <vector>

#include "bindings/py/compat.h"
#include "core/structs/sheet.h"

namespace vorka {

// The search methods of Sheet (find_* and get_cells_by_range).
const std::vector<PyMethodDef>& sheet_search_methods();
// The search methods of ReadableSheet.
const std::vector<PyMethodDef>& readable_sheet_search_methods();

// A new list of (start_row, end_row, start_col, end_col) tuples.
PyObject* merged_ranges_list(const std::vector<core::MergedRange>& ranges);

// The sheet's merged ranges, copied under its read lock, as merged_ranges_list.
PyObject* merged_ranges_of(const core::Sheet& sheet);

// Every stored cell ascending by (row, column), each with a new reference,
// taken under the sheet's read lock.
std::vector<core::CellRef> sorted_cell_refs(const core::Sheet& sheet);

// The value text of the cell stored at (row, col), "" when there is none.
// Takes the sheet's and the cell's read locks.
std::string value_at(const core::Sheet& sheet, std::uint32_t row, std::uint16_t col);

}  // namespace vorka
