/*
 * Runs the sequence searches on a whole sheet and turns the raw Cell pointers they yield into
 * counted references. Each search locks the sheet for reading, gets its cells from a temporary
 * pointer array, from sheet.sorted() or by key, and passes them to the overload that takes a
 * sequence. Cell results then go through retain while the guard is still held; text results are
 * returned as strings and need no reference.
 */
#include "core/search/sheet_search.h"

#include <utility>

#include "core/large_alloc.h"
#include "core/rwlock.h"
#include "core/structs/value.h"

namespace core {

namespace {

// Runs f over the store-order sheet sequence. The pointer array is made for
// the call and freed after it: a large one is mapped with huge pages, so it
// costs few page faults, and it goes back to the system as soon as the call
// is done rather than staying with the calling thread.
template <class F>
auto with_store_order(const Sheet& sheet, F&& f) {
  std::vector<Cell*, LargeAllocator<Cell*>> seq;
  seq.reserve(sheet.cells.size());
  sheet.cells.for_each([&](CellKey, Cell* c) { seq.push_back(c); });
  // The CellSeq views seq, which dies on return, so f must not return the view or anything
  // pointing into the array. Cell pointers copied out of it are fine while the sheet lock is held.
  return f(CellSeq(seq.data(), seq.size()));
}

// Must run under the sheet lock, so that the record cannot leave the sheet between being found and
// being referenced. A look-up that found nothing passes null here.
CellRef retain(Cell* c) { return CellRef::share(c); }

// Keeps order and length: entry i of the result refers to cells[i], and an empty list gives an
// empty vector.
std::vector<CellRef> retain(const std::vector<Cell*>& cells) {
  std::vector<CellRef> out;
  out.reserve(cells.size());
  for (Cell* c : cells) out.push_back(CellRef::share(c));
  return out;
}

// The return type follows the overload chosen for T: Result<Cell*> becomes Result<CellRef>, and a
// vector of pointers becomes a vector of references. Both plain overloads must be declared above
// this template to be found.
template <class T>
auto retain(Result<T>&& r) -> Result<decltype(retain(std::declval<T&>()))> {
  // An error passes through unchanged, and no reference is taken.
  if (!r) return r.error();
  return retain(*r);
}

}  // namespace

CellRef find_cell_by_str(const Sheet& sheet, std::string_view value) {
  ReadGuard g(sheet.lock());
  // The text comes first and the sequence last, which selects the sequence overload instead of
  // calling this function again.
  return retain(with_store_order(sheet, [&](CellSeq s) { return find_cell_by_str(value, s); }));
}

Result<CellRef> find_cell_by_regex(const Sheet& sheet, std::string_view regex) {
  ReadGuard g(sheet.lock());
  // The pointer array is filled before the regex is looked at, so a regex that fails still costs
  // one pass over the cell map.
  return retain(with_store_order(sheet, [&](CellSeq s) { return find_cell_by_regex(regex, s); }));
}

Result<CellRef> find_cell_by_letter(const Sheet& sheet, std::string_view letter) {
  ReadGuard g(sheet.lock());
  return retain(with_store_order(sheet, [&](CellSeq s) { return find_cell_by_letter(letter, s); }));
}

std::vector<std::string> find_values_by_col_rows(const Sheet& sheet, std::uint16_t col,
                                                 std::span<const std::uint32_t> rows) {
  ReadGuard g(sheet.lock());
  return with_store_order(sheet, [&](CellSeq s) { return find_values_by_col_rows(col, rows, s); });
}

std::vector<std::string> find_values_by_row_cols(const Sheet& sheet, std::uint32_t row,
                                                 std::span<const std::uint16_t> cols) {
  ReadGuard g(sheet.lock());
  return with_store_order(sheet, [&](CellSeq s) { return find_values_by_row_cols(row, cols, s); });
}

std::vector<CellRef> find_cells_by_str(const Sheet& sheet, std::string_view value) {
  ReadGuard g(sheet.lock());
  // Kept as one expression: whatever sorted() returns lives until the full expression ends, so its
  // cells outlast both the search and retain.
  return retain(find_cells_by_str(value, sheet.sorted()->cells));
}

Result<std::vector<CellRef>> find_cells_by_regex(const Sheet& sheet, std::string_view regex) {
  ReadGuard g(sheet.lock());
  return retain(find_cells_by_regex(regex, sheet.sorted()->cells));
}

std::vector<CellRef> find_cells_range_cols(const Sheet& sheet, std::uint16_t start_col, std::uint16_t end_col) {
  ReadGuard g(sheet.lock());
  // The bounds are handed on as given, without a check here.
  return retain(find_cells_range_cols(start_col, end_col, sheet.sorted()->cells));
}

std::vector<CellRef> find_cells_range_rows(const Sheet& sheet, std::uint32_t start_row, std::uint32_t end_row) {
  ReadGuard g(sheet.lock());
  return retain(find_cells_range_rows(start_row, end_row, sheet.sorted()->cells));
}

Result<std::vector<CellRef>> find_cells_multi_regex(const Sheet& sheet, std::string_view before_regex,
                                                    std::string_view after_regex) {
  ReadGuard g(sheet.lock());
  return retain(find_cells_multi_regex(before_regex, after_regex, sheet.sorted()->cells));
}

Result<std::vector<CellRef>> find_cells_between_regex(const Sheet& sheet, std::string_view before_regex,
                                                      std::string_view after_regex) {
  ReadGuard g(sheet.lock());
  return retain(find_cells_between_regex(before_regex, after_regex, sheet.sorted()->cells));
}

Result<std::vector<CellRef>> find_cells_for_cols_by_regex(const Sheet& sheet, std::string_view regex,
                                                          std::uint32_t row_stop) {
  ReadGuard g(sheet.lock());
  return retain(find_cells_for_cols_by_regex(regex, row_stop, sheet.sorted()->cells));
}

Result<std::vector<CellRef>> find_cells_for_rows_by_regex(const Sheet& sheet, std::string_view regex,
                                                          std::uint16_t col_stop) {
  ReadGuard g(sheet.lock());
  return retain(find_cells_for_rows_by_regex(regex, col_stop, sheet.sorted()->cells));
}

std::vector<CellRef> get_cells_by_range(const Sheet& sheet, const RangeBounds& bounds) {
  ReadGuard g(sheet.lock());
  return retain(get_cells_by_range(*sheet.sorted(), bounds));
}

CellRef find_cell_by_coords(const Sheet& sheet, std::uint32_t row, std::uint16_t col) {
  ReadGuard g(sheet.lock());
  return retain(sheet.cells.find(make_key(row, col)));
}

std::optional<std::string> find_value_by_coords(const Sheet& sheet, std::uint32_t row, std::uint16_t col) {
  ReadGuard g(sheet.lock());
  const Cell* c = sheet.cells.find(make_key(row, col));
  if (!c) return std::nullopt;
  char buf[kValueTextBuffer];
  // The sheet lock is taken first, then the cell's; code holding both should keep that order to
  // avoid deadlock. The returned string is built before cg and buf are destroyed, so it depends on
  // neither.
  ReadGuard cg(c->lock());
  return std::string(c->value_text(buf));
}

std::string get_value_cell(const Sheet& sheet, std::uint32_t row, std::uint16_t col) {
  // Takes no lock itself, since the call below does. A caller that must tell a missing cell from
  // one with empty text needs find_value_by_coords.
  return find_value_by_coords(sheet, row, col).value_or(std::string());
}

}  // namespace core
