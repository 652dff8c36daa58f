// The fifteen module-level searches of vorka.readable. Each converts its
// arguments and snapshots the `cells` list with the interpreter lock held,
// releases the lock while the search runs on the worker pool (checking for
// signals on the main thread, py/gil.h), and returns new ReadableCell
// handles over the matched records.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/classes.h"
#include "bindings/py/convert.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/structs/readable/snapshot.h"
#include "bindings/structs/search_results.h"
#include "core/parallel/parallel.h"
#include "core/search/operations.h"

namespace vorka {

namespace {

// Results of the core operations hold raw records of the scanned sequence;
// they get their own references before the sequence is dropped. A record
// this call made (only the sequence holds it) takes its text over from the
// call's text arena first, so that what the caller keeps holds no chunk.
// (A search that found nothing gives null.)
core::CellRef keep(core::Cell* c) {
  // The count is read before `share` adds a reference; after it, the count could not be 1. A
  // record also held elsewhere, say by a sheet, counts at least 2 and its text is left alone. If
  // one record is matched twice, the first pass has already taken its text over, and the second
  // sees a count of 2 and skips it.
  if (c && c->use_count() == 1) c->own_text();
  return core::CellRef::share(c);
}
// Keeps the order of the matches and any duplicates; each entry gets its own reference.
std::vector<core::CellRef> keep(const std::vector<core::Cell*>& v) {
  std::vector<core::CellRef> out;
  out.reserve(v.size());
  for (core::Cell* c : v) out.push_back(keep(c));
  return out;
}
// Strings own their characters and do not point into the scanned records, so they pass through
// unchanged. These overloads let `run` call `keep` on text results as well as on records.
std::optional<std::string> keep(std::optional<std::string> s) { return s; }
std::vector<std::string> keep(std::vector<std::string> s) { return s; }
// An error passes through as it is, and a value is converted by the matching overload, so a Result
// of Cell* becomes a Result of CellRef. The other overloads must be declared above this one: the
// lookup by argument type searches the namespaces of the arguments, not this unnamed one.
template <class T>
auto keep(core::Result<T> r) -> core::Result<decltype(keep(std::declval<T>()))> {
  if (!r.ok()) return r.error();
  return keep(std::move(r).value());
}

// Drops the call's references to its snapshot records, without the
// interpreter lock and, for a long list, on the worker pool: freeing a
// record costs about as much as making it.
void release_records(std::vector<core::CellRef>& records) {
  constexpr std::size_t kChunk = 8192;
  const std::size_t n = records.size();
  // Rounds up to whole chunks: 20000 records give (20000 + 8191) / 8192 = 3 chunks, of 8192, 8192
  // and 3616. An empty list gives 0 chunks, so nothing is called. The chunks do not overlap, so
  // they can be released at the same time.
  core::for_each_index((n + kChunk - 1) / kChunk, [&](std::size_t b) {
    core::release_cells(records.data() + b * kChunk, std::min(kChunk, n - b * kChunk));
  });
}

// Binds the arguments with S, whose last parameter is `cells`, converts the
// others with `convert` and runs `work` over the snapshot of `cells`.
template <class S, class Convert, class Work>
PyObject* run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Convert convert, Work work) {
  return py::call<S>(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    // Runs before `cells` is looked at, so a bad leading argument is reported first and no
    // snapshot is made for it. `convert` fills locals of the calling function, which `work` reads
    // later by reference; both calls finish before `run` returns, so those locals are still alive.
    if (!convert(p)) return nullptr;
    PyObject* cells = p[S::count - 1];
    if (!py::check_list(cells, "cells")) return nullptr;
    std::vector<core::CellRef> records;
    if (!snapshot_cell_list(cells, records)) return nullptr;
    // The searches take raw pointers. `records` owns the references behind them, so it must stay
    // filled until the search and `keep` are done.
    std::vector<core::Cell*> seq;
    seq.reserve(records.size());
    for (const auto& r : records) seq.push_back(r.get());
    auto result = py::without_gil([&] {
      // `keep` has to finish before release_records. The search returns raw pointers into the
      // snapshot, and a record held by nothing else would be freed by the release before its
      // result got a reference.
      auto r = keep(work(core::CellSeq(seq.data(), seq.size())));
      release_records(records);
      return r;
    });
    // The raw pointers may refer to freed records by now, so they are dropped and nothing below
    // reads them.
    seq.clear();
    records.clear();
    // Making Python objects needs the interpreter lock, so the result is converted after
    // without_gil has returned.
    return to_result(std::move(result), new_readable_cell);
  });
}

using Seq = core::CellSeq;

using FindCellByCoordsSig = py::Sig<"find_cell_by_coords(row, col, cells)">;
// && stops at the first failed conversion, and `run` then returns before the search, so `row` and
// `col` are not read unless both were set. Rows are converted as 32-bit numbers and columns as
// 16-bit ones throughout these searches.
PyObject* find_cell_by_coords(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return run<FindCellByCoordsSig>(
      a, n, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](Seq s) { return core::find_cell_by_coords(row, col, s); });
}

using FindValueByCoordsSig = py::Sig<"find_value_by_coords(row, col, cells)">;
PyObject* find_value_by_coords(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return run<FindValueByCoordsSig>(
      a, n, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](Seq s) { return core::find_value_by_coords(row, col, s); });
}

using FindCellByRegexSig = py::Sig<"find_cell_by_regex(regex, cells)">;
// The search reads this view while the interpreter lock is released. The caller of a Python
// function keeps its arguments referenced until the call returns, so the string object outlives
// the search.
PyObject* find_cell_by_regex(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  return run<FindCellByRegexSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", re); },
      [&](Seq s) { return core::find_cell_by_regex(re, s); });
}

using FindCellByStrSig = py::Sig<"find_cell_by_str(value, cells)">;
PyObject* find_cell_by_str(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<FindCellByStrSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "value", v); },
      [&](Seq s) { return core::find_cell_by_str(v, s); });
}

using FindCellByLetterSig = py::Sig<"find_cell_by_letter(letter, cells)">;
PyObject* find_cell_by_letter(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<FindCellByLetterSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "letter", v); },
      [&](Seq s) { return core::find_cell_by_letter(v, s); });
}

using FindCellsByRegexSig = py::Sig<"find_cells_by_regex(regex, cells)">;
PyObject* find_cells_by_regex(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  return run<FindCellsByRegexSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", re); },
      [&](Seq s) { return core::find_cells_by_regex(re, s); });
}

using FindCellsByStrSig = py::Sig<"find_cells_by_str(value, cells)">;
PyObject* find_cells_by_str(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<FindCellsByStrSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "value", v); },
      [&](Seq s) { return core::find_cells_by_str(v, s); });
}

using FindCellsForRowsByRegexSig = py::Sig<"find_cells_for_rows_by_regex(regex, col_stop, cells)">;
// The limit counts columns here and is converted to 16 bits; in the column-wise search below it is
// a row and takes 32. `cells` is the third parameter, which `run` finds through S::count - 1 = 2.
PyObject* find_cells_for_rows_by_regex(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  std::uint16_t stop;
  return run<FindCellsForRowsByRegexSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", re) && py::to_u16(p[1], "col_stop", stop); },
      [&](Seq s) { return core::find_cells_for_rows_by_regex(re, stop, s); });
}

using FindCellsForColsByRegexSig = py::Sig<"find_cells_for_cols_by_regex(regex, row_stop, cells)">;
PyObject* find_cells_for_cols_by_regex(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  std::uint32_t stop;
  return run<FindCellsForColsByRegexSig>(
      a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", re) && py::to_u32(p[1], "row_stop", stop); },
      [&](Seq s) { return core::find_cells_for_cols_by_regex(re, stop, s); });
}

using FindCellsMultiRegexSig = py::Sig<"find_cells_multi_regex(before_regex, after_regex, cells)">;
// The patterns are converted from left to right, so when both arguments are bad the error names
// before_regex.
PyObject* find_cells_multi_regex(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view before, after;
  return run<FindCellsMultiRegexSig>(
      a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "before_regex", before) && py::to_text(p[1], "after_regex", after); },
      [&](Seq s) { return core::find_cells_multi_regex(before, after, s); });
}

using FindCellsBetweenRegexSig = py::Sig<"find_cells_between_regex(before_regex, after_regex, cells)">;
PyObject* find_cells_between_regex(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view before, after;
  return run<FindCellsBetweenRegexSig>(
      a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "before_regex", before) && py::to_text(p[1], "after_regex", after); },
      [&](Seq s) { return core::find_cells_between_regex(before, after, s); });
}

using FindCellsRangeRowsSig = py::Sig<"find_cells_range_rows(start_row, end_row, cells)">;
// The two bounds are not compared here: a start of 9 with an end of 3 reaches the core search as
// given.
PyObject* find_cells_range_rows(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t lo, hi;
  return run<FindCellsRangeRowsSig>(
      a, n, kw, [&](auto& p) { return py::to_u32(p[0], "start_row", lo) && py::to_u32(p[1], "end_row", hi); },
      [&](Seq s) { return core::find_cells_range_rows(lo, hi, s); });
}

using FindCellsRangeColsSig = py::Sig<"find_cells_range_cols(start_col, end_col, cells)">;
PyObject* find_cells_range_cols(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint16_t lo, hi;
  return run<FindCellsRangeColsSig>(
      a, n, kw, [&](auto& p) { return py::to_u16(p[0], "start_col", lo) && py::to_u16(p[1], "end_col", hi); },
      [&](Seq s) { return core::find_cells_range_cols(lo, hi, s); });
}

using FindValuesByColRowsSig = py::Sig<"find_values_by_col_rows(col, rows, cells)">;
// The row numbers are copied out of the Python list up front, because its elements are Python
// objects and may not be read while the search runs without the interpreter lock.
PyObject* find_values_by_col_rows(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint16_t col;
  std::vector<std::uint32_t> rows;
  return run<FindValuesByColRowsSig>(
      a, n, kw, [&](auto& p) { return py::to_u16(p[0], "col", col) && py::to_u32_list(p[1], "rows", rows); },
      [&](Seq s) { return core::find_values_by_col_rows(col, rows, s); });
}

using FindValuesByRowColsSig = py::Sig<"find_values_by_row_cols(row, cols, cells)">;
// The widths swap against the function above: one 32-bit row and a list of 16-bit columns.
PyObject* find_values_by_row_cols(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::vector<std::uint16_t> cols;
  return run<FindValuesByRowColsSig>(
      a, n, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16_list(p[1], "cols", cols); },
      [&](Seq s) { return core::find_values_by_row_cols(row, cols, s); });
}

}  // namespace

// The entry of create_finder, made by finder.cpp; the searches follow it.
PyMethodDef create_finder_method();

// The table is static because Python's function objects keep pointers to their PyMethodDef
// entries, so these must live as long as the module's functions. It is filled on the first call.
// Each entry names the same Sig that its function binds with, and the null entry must stay last,
// as Python stops reading there.
PyMethodDef* readable_functions() {
  static PyMethodDef defs[] = {
      create_finder_method(),
      py::def<FindCellByCoordsSig>(find_cell_by_coords),
      py::def<FindValueByCoordsSig>(find_value_by_coords),
      py::def<FindCellByRegexSig>(find_cell_by_regex),
      py::def<FindCellByStrSig>(find_cell_by_str),
      py::def<FindCellByLetterSig>(find_cell_by_letter),
      py::def<FindCellsByRegexSig>(find_cells_by_regex),
      py::def<FindCellsByStrSig>(find_cells_by_str),
      py::def<FindCellsForRowsByRegexSig>(find_cells_for_rows_by_regex),
      py::def<FindCellsForColsByRegexSig>(find_cells_for_cols_by_regex),
      py::def<FindCellsMultiRegexSig>(find_cells_multi_regex),
      py::def<FindCellsBetweenRegexSig>(find_cells_between_regex),
      py::def<FindCellsRangeRowsSig>(find_cells_range_rows),
      py::def<FindCellsRangeColsSig>(find_cells_range_cols),
      py::def<FindValuesByColRowsSig>(find_values_by_col_rows),
      py::def<FindValuesByRowColsSig>(find_values_by_row_cols),
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

}  // namespace vorka
