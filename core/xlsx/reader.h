#pragma once
// Reading an .xlsx workbook (an Office Open XML spreadsheet) into a book.
//
// The container is read in memory (core/xlsx/zip_reader.h), the workbook,
// relationships, styles, shared strings and comments with expat, and each
// worksheet's XML inflated in chunks and scanned as it comes (by the
// scanner of core/xlsx/sheet_scanner.h), one sheet per task on the worker
// pool, a large sheet cut into pieces parsed on all the workers. The book
// is assembled once every sheet is
// complete: the result is a whole book or an error (kind Xlsx) that names
// the part, and the cell where there is one.
//
// What is read: worksheets in workbook order with names and states
// (chartsheets and dialog sheets are skipped); values stored by cell type
// (shared and inline strings as Text with rich-text runs joined; numbers as
// Integer when integral and within 32 bits, else Number; numbers under a
// date or time number format as DateTime in the workbook's date system;
// booleans; error cells as their text); formulas with a leading "=" and
// the cached result as the value, shared formulas expanded with their
// relative references shifted; the named cell style of each cell when it is
// not the default one; merged ranges; comments with their authors; row and
// column dimensions. Shared strings longer than a cell's inline room are
// kept once and held by every cell that refers to them.
#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "core/structs/sheet.h"

namespace core::xlsx {

// How worksheet parts are parsed: by the scanner of our own (the default;
// core/xlsx/sheet_scanner.h), or by expat, kept for measuring the two.
enum class SheetParser { Scanner, Expat };

// piece_bytes: the size of the pieces a large worksheet part is cut into
// for parsing on several workers; 0 for the default (tests choose small
// pieces to cut small parts).
Result<BookRef> read_book(std::string_view data, SheetParser parser = SheetParser::Scanner,
                          std::size_t piece_bytes = 0);

// True when a number format code shows a date or a time: a token d, m, y,
// h or s outside quoted text, bracketed sections and escaped characters.
bool is_date_format_code(std::string_view code) noexcept;

// A shared formula written for the cell at (row, col) moved by (drow, dcol):
// every relative reference shifted, absolute parts kept; a reference moved
// off the grid becomes #REF!.
std::string shift_formula(std::string_view formula, std::int64_t drow, std::int64_t dcol);

}  // namespace core::xlsx
