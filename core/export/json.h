#pragma once
// The JSON document of a book: one compact UTF-8 text written in a single
// pass straight into a byte buffer, without an intermediate tree.
//
// Document shape: {"sheets":[sheet,...]}; each sheet is
//   {"name","sheet_state","merge_cells","cells","row_dimensions",
//    "column_dimensions","comments"}
// with cells in ascending (row, column) order, optional cell keys (formula,
// style_id, hidden_value) left out when absent, and the "rows"/"columns"
// objects present only when records exist (their keys written ascending).
//
// Errors: the writer has nothing to report. Every field is a number, a
// boolean or a text, and every text is copied byte for byte apart from the
// escaped characters, so any content produces a valid document. Texts reach
// the records as valid UTF-8 (the binding layer converts them from Python
// strings), so the output is valid UTF-8 too. The only possible failure is
// running out of memory, which throws std::bad_alloc like any other
// allocation in the core.
#include <string>

#include "core/large_alloc.h"
#include "core/structs/sheet.h"

namespace core {

// A buffer for a whole document that lives for one call: a large one is
// mapped with huge pages and given back to the system when it is freed.
using JsonBuffer = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

// Appends the document of `book` to `out`; what `out` held before is kept.
// Takes the book's read lock for the whole document, each sheet's read lock
// while that sheet is written and each cell's and comment's read lock while
// that record is written.
void write_book_json(const Book& book, std::string& out);
void write_book_json(const Book& book, JsonBuffer& out);

// Appends the object of one sheet to `out`. Takes the sheet's read lock and
// the cell and comment locks as above; a caller that holds the book's lock
// keeps the lock order book, sheet, cell.
void write_sheet_json(const Sheet& sheet, std::string& out);

}  // namespace core
