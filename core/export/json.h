#pragma once
// The JSON document of a book: one compact text, measured first and then
// written straight into a buffer of exactly its length, without an
// intermediate tree.
//
// Document shape: {"sheets":[sheet,...]}; each sheet is
//   {"name","sheet_state","merge_cells","cells","row_dimensions",
//    "column_dimensions","comments"}
// with cells in ascending (row, column) order, optional cell keys (formula,
// style_id, hidden_value) left out when absent, and the "rows"/"columns"
// objects present only when records exist (their keys written ascending).
//
// The document is written in one of four encodings: UTF-8, or code units of
// 1, 2 or 4 bytes holding one character each (Latin-1, UCS-2, UCS-4), so
// that a caller can write it straight into a text object of the width its
// widest character needs instead of converting a UTF-8 copy.
//
// Errors: the writer has nothing to report. Every field is a number, a
// boolean or a text, and every text is copied character for character apart
// from the escaped characters, so any content produces a valid document.
// Texts reach the records as valid UTF-8 (the binding layer converts them
// from Python strings, the .xlsx reader checks them), so the output is valid
// too; well_formed() tells whether that held (encoded surrogates count as
// well-formed here). Running out of memory throws std::bad_alloc like any
// other allocation in the core.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/large_alloc.h"
#include "core/structs/sheet.h"

namespace core {

// A buffer for a whole document that lives for one call: a large one is
// mapped with huge pages and given back to the system when it is freed.
using JsonBuffer = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

// The document of a book (or of one sheet), measured when made and written
// once. The book's read lock and every sheet's read lock are held from
// construction until the document is written or destroyed, and each cell's
// and comment's read lock from the moment it is measured until it is
// written (cells: unless CellLocks::WritersExcluded): the text written is
// the one measured, whatever other threads do meanwhile. Large sheets are
// measured and written in blocks of cells on the worker pool.
class JsonDocument {
 public:
  // Whether each cell's read lock is taken (two locked instructions per
  // cell, a good part of the time of a large document). A caller that keeps
  // every writer of the book's cells out for the document's whole life may
  // leave them out.
  enum class CellLocks { Take, WritersExcluded };

  explicit JsonDocument(const Book& book, CellLocks cell_locks = CellLocks::Take);
  // One sheet object; the caller may hold the book's lock (the lock order
  // stays book, sheet, cell).
  explicit JsonDocument(const Sheet& sheet);
  ~JsonDocument();
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

  // The length in UTF-8 bytes and in characters.
  std::size_t utf8_size() const noexcept;
  std::size_t length() const noexcept;
  // An upper bound of the code points that is exact in its class: 0x7F when
  // every character is ASCII, 0xFF when the widest is below 0x100, 0xFFFF
  // when it is below 0x10000, else 0x10FFFF. Meaningful when well_formed().
  char32_t max_char() const noexcept;
  bool well_formed() const noexcept;

  // Write the document into out, which has room for exactly utf8_size()
  // bytes, or length() code units for the others. Latin-1 needs max_char()
  // <= 0xFF, UCS-2 max_char() <= 0xFFFF, and both need well_formed(). Call
  // one of them once; the locks are released as the records are written.
  //
  // With `fresh_output`, out is memory nobody has touched yet: each block
  // maps in its pages with one system call before it writes them, rather
  // than a page fault per page (see prefault_for_write).
  void write_utf8(char* out, bool fresh_output = false);
  void write_latin1(std::uint8_t* out, bool fresh_output = false);
  void write_ucs2(std::uint16_t* out, bool fresh_output = false);
  void write_ucs4(std::uint32_t* out, bool fresh_output = false);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Appends the document of `book` to `out`; what `out` held before is kept.
void write_book_json(const Book& book, std::string& out);

// Appends the object of one sheet to `out`.
void write_sheet_json(const Sheet& sheet, std::string& out);

}  // namespace core
