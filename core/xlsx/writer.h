#pragma once
// Writing a book as an .xlsx workbook (an Office Open XML spreadsheet).
//
// The book is read under its locks (the book's and every sheet's read lock
// for the whole call, each cell's and comment's while it is read), checked in
// full, then generated: the sheets' XML in blocks of rows on the worker pool,
// each block compressed as a DEFLATE piece of its part, and the container
// laid out around the pieces. Nothing is produced when a check fails.
//
// What is written: sheets in book order with names and states; Text values
// as shared strings; Number and Integer as numbers; Boolean as boolean
// cells; DateTime as date serials (1900 date system) with a date-time
// number format; Empty cells as empty cell elements; non-finite numbers as
// the strings "NaN", "inf" and "-inf", their text forms. Formulas (without
// their leading "=") carry the cell's value as the cached result, and the
// workbook asks for recalculation on open. Each style id becomes a named
// cell style. Merged ranges, comments (with the drawing that makes them
// visible), row and column dimensions and the sheet defaults. Hidden values
// and data-type codes have no place in the format and are not written.
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/structs/sheet.h"
#include "core/xlsx/zip_writer.h"

namespace core::xlsx {

// Formats of a named cell style. Colors are "RRGGBB" (six hex digits);
// border is one of thin, medium, thick, dashed, dotted, double; align one of
// left, center, right, justify; valign one of top, center, bottom. The
// caller checks the values.
struct CellFormat {
  std::optional<std::string> num_format, font_name, font_color, fill_color, border_color, border, align, valign;
  std::optional<double> font_size;
  bool bold = false, italic = false, underline = false, wrap = false;
};

struct StyleFormat {
  std::string id;
  CellFormat format;
};

// The grid of the format.
inline constexpr std::uint32_t kMaxRow = 1048576;
inline constexpr std::uint16_t kMaxColumn = 16384;

// The workbook of `book`, ready to be written out; or an error (kind Xlsx)
// naming the sheet and the cell or range that the format cannot hold.
// `formats` gives the formats of style ids; ids not listed get none.
Result<ZipLayout> write_book(const Book& book, const std::vector<StyleFormat>& formats);

// The XML of one sheet part exactly as write_book generates it, uncompressed
// (for measuring the compression alone). Same locks as write_book.
Result<std::string> sheet_xml(const Book& book, std::size_t sheet_index);

// Compresses `data` in pieces on the worker pool as write_book compresses a
// sheet part; returns the compressed size.
std::size_t deflate_in_pieces(std::string_view data);

}  // namespace core::xlsx
