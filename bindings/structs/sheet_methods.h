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

// Marks, for its lifetime, that the calling thread searches `sheet` holding
// its read lock (a Sheet search, which may run a signal handler midway).
class SheetSearch {
 public:
  explicit SheetSearch(const core::Sheet& sheet);
  ~SheetSearch();
  SheetSearch(const SheetSearch&) = delete;
  SheetSearch& operator=(const SheetSearch&) = delete;

 private:
  friend bool sheet_busy_here(const core::Sheet& sheet);
  const core::Sheet* sheet_;
  const SheetSearch* outer_;
};

// True, with RuntimeError "Already borrowed" set, when a search of `sheet`
// is in progress on this thread: taking the sheet's write lock would wait
// for that search, which waits for the caller. Call before every write lock
// of a sheet taken for Python code.
bool sheet_busy_here(const core::Sheet& sheet);

}  // namespace vorka
