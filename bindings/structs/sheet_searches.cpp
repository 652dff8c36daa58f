// The search methods of Sheet and ReadableSheet. Both run the same sheet
// forms of the searches; a Sheet keeps the interpreter lock and returns live
// Cell handles, a ReadableSheet (whose snapshot nobody writes) releases the
// lock around the search and returns ReadableCell handles. On the main
// thread both check for signals while they search (py/gil.h).
#include <string_view>

#include "bindings/py/convert.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/structs/search_results.h"
#include "bindings/structs/sheet_methods.h"
#include "core/search/sheet_search.h"

namespace vorka {

namespace {

// Settings for `run`, fixed at compile time. They decide which type `self` must be, which name
// goes into error messages, whether the interpreter lock is released and what kind of handle a
// found cell becomes.
struct SheetPolicy {
  static PyTypeObject* type() { return sheet_type(); }
  static constexpr py::Text kName = "Sheet";
  static constexpr bool kReleaseGil = false;
  static PyObject* make(core::CellRef r) { return new_cell(std::move(r)); }
};

// Releasing the interpreter lock also relies on the `work` lambdas touching no Python objects:
// they may use only the sheet and the values that `convert` has prepared.
struct ReadablePolicy {
  static PyTypeObject* type() { return readable_sheet_type(); }
  static constexpr py::Text kName = "ReadableSheet";
  static constexpr bool kReleaseGil = true;
  static PyObject* make(core::CellRef r) { return new_readable_cell(std::move(r)); }
};

// Binds and converts the arguments with the interpreter lock held, runs the
// sheet form (without the lock for a ReadableSheet) and converts the result.
// A Sheet search holds the sheet's read lock while a signal handler may run
// on its thread; SheetSearch makes writes to that sheet from there fail
// instead of waiting for the search forever.
template <class P, class S, class Convert, class Work>
PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Convert convert, Work work) {
  return py::call<S, P::kName>(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    // Held until the result has been converted, so the handle stays in use even while the
    // interpreter lock is released and other Python threads run.
    py::SharedUse use;
    py::Handle<core::Sheet>* h = py::take<core::Sheet>(self, P::type(), P::kName.chars, use);
    if (!h) return nullptr;
    // Conversion reads Python objects, so it has to be finished before the branch that gives up
    // the interpreter lock.
    if (!convert(p)) return nullptr;
    const core::Sheet& sheet = h->record();
    if constexpr (P::kReleaseGil) {
      // Text views made by `convert` stay readable in here, because the caller keeps the argument
      // objects alive for the whole call.
      auto result = py::without_gil([&] { return work(sheet); });
      // Runs with the interpreter lock held again, as it creates Python objects. The overload of
      // `to_result` follows from the type the search returns.
      return to_result(std::move(result), P::make);
    } else {
      // The lambda is called on the spot to bound the two guards: both have ended before
      // `to_result` builds Python objects, so the sheet is no longer marked as being searched by
      // then.
      auto result = [&] {
        // Declared before `checks` and so destroyed after it. The sheet is therefore marked for
        // the whole time in which signal checks may run a handler.
        SheetSearch searching(sheet);
        py::SignalChecks checks;
        return work(sheet);
      }();
      return to_result(std::move(result), P::make);
    }
  });
}

using FindCellByStrSig = py::Sig<"find_cell_by_str($self, value)">;
// `v` lives in this frame and both lambdas capture it by reference: `convert` fills it and `work`
// reads it, all before `run` returns. The other searches pass their arguments the same way. An
// empty cell reference becomes None.
template <class P>
PyObject* find_cell_by_str(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, FindCellByStrSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "value", v); },
      [&](const core::Sheet& s) { return core::find_cell_by_str(s, v); });
}

using FindCellsByStrSig = py::Sig<"find_cells_by_str($self, value)">;
// A vector of cells becomes a new list, which is empty when nothing matched.
template <class P>
PyObject* find_cells_by_str(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, FindCellsByStrSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "value", v); },
      [&](const core::Sheet& s) { return core::find_cells_by_str(s, v); });
}

using FindCellByRegexSig = py::Sig<"find_cell_by_regex($self, regex)">;
// The pattern is handed to the core as text and is not examined here. If the core returns an error
// value, `to_result` raises the matching exception.
template <class P>
PyObject* find_cell_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, FindCellByRegexSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", v); },
      [&](const core::Sheet& s) { return core::find_cell_by_regex(s, v); });
}

using FindCellsByRegexSig = py::Sig<"find_cells_by_regex($self, regex)">;
template <class P>
PyObject* find_cells_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, FindCellsByRegexSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", v); },
      [&](const core::Sheet& s) { return core::find_cells_by_regex(s, v); });
}

using FindCellByLetterSig = py::Sig<"find_cell_by_letter($self, letter)">;
// The conversion only makes sure that the argument is text; how the letter is read is decided by
// the core search.
template <class P>
PyObject* find_cell_by_letter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, FindCellByLetterSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "letter", v); },
      [&](const core::Sheet& s) { return core::find_cell_by_letter(s, v); });
}

using FindCellsRangeColsSig = py::Sig<"find_cells_range_cols($self, start_col, end_col)">;
// The bounds are passed on in the order given, with no swap when the first is larger.
template <class P>
PyObject* find_cells_range_cols(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint16_t lo, hi;
  return run<P, FindCellsRangeColsSig>(
      self, a, n, kw, [&](auto& p) { return py::to_u16(p[0], "start_col", lo) && py::to_u16(p[1], "end_col", hi); },
      [&](const core::Sheet& s) { return core::find_cells_range_cols(s, lo, hi); });
}

using FindCellsRangeRowsSig = py::Sig<"find_cells_range_rows($self, start_row, end_row)">;
// Same shape as the column search, but with 32-bit bounds, because rows can exceed what a column
// number holds.
template <class P>
PyObject* find_cells_range_rows(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t lo, hi;
  return run<P, FindCellsRangeRowsSig>(
      self, a, n, kw, [&](auto& p) { return py::to_u32(p[0], "start_row", lo) && py::to_u32(p[1], "end_row", hi); },
      [&](const core::Sheet& s) { return core::find_cells_range_rows(s, lo, hi); });
}

using FindCellsMultiRegexSig = py::Sig<"find_cells_multi_regex($self, before_regex, after_regex)">;
// Both patterns have the same type, so only their order keeps them apart. It must be the same in
// the signature, the conversion and the core call.
template <class P>
PyObject* find_cells_multi_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view before, after;
  return run<P, FindCellsMultiRegexSig>(
      self, a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "before_regex", before) && py::to_text(p[1], "after_regex", after); },
      [&](const core::Sheet& s) { return core::find_cells_multi_regex(s, before, after); });
}

using FindCellsBetweenRegexSig = py::Sig<"find_cells_between_regex($self, before_regex, after_regex)">;
// Takes the same arguments as `find_cells_multi_regex` and differs only in the core function it
// calls.
template <class P>
PyObject* find_cells_between_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view before, after;
  return run<P, FindCellsBetweenRegexSig>(
      self, a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "before_regex", before) && py::to_text(p[1], "after_regex", after); },
      [&](const core::Sheet& s) { return core::find_cells_between_regex(s, before, after); });
}

using FindCellsForColsByRegexSig = py::Sig<"find_cells_for_cols_by_regex($self, regex, row_stop)">;
// The limit for this column search is a row number, hence 32 bits.
template <class P>
PyObject* find_cells_for_cols_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  std::uint32_t stop;
  return run<P, FindCellsForColsByRegexSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", re) && py::to_u32(p[1], "row_stop", stop); },
      [&](const core::Sheet& s) { return core::find_cells_for_cols_by_regex(s, re, stop); });
}

using FindCellsForRowsByRegexSig = py::Sig<"find_cells_for_rows_by_regex($self, regex, col_stop)">;
// The mirror image of the search above: rows are searched and the limit is a column number, hence
// 16 bits.
template <class P>
PyObject* find_cells_for_rows_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  std::uint16_t stop;
  return run<P, FindCellsForRowsByRegexSig>(
      self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", re) && py::to_u16(p[1], "col_stop", stop); },
      [&](const core::Sheet& s) { return core::find_cells_for_rows_by_regex(s, re, stop); });
}

using FindValueByCoordsSig = py::Sig<"find_value_by_coords($self, row, col)">;
// Gives back text instead of a cell handle, so `P::make` goes unused in the conversion. With an
// optional text, a missing value becomes None while a present but empty one stays an empty str.
template <class P>
PyObject* find_value_by_coords(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return run<P, FindValueByCoordsSig>(
      self, a, n, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](const core::Sheet& s) { return core::find_value_by_coords(s, row, col); });
}

using FindCellByCoordsSig = py::Sig<"find_cell_by_coords($self, row, col)">;
// Registered only for ReadableSheet, although the template would accept either policy.
template <class P>
PyObject* find_cell_by_coords(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return run<P, FindCellByCoordsSig>(
      self, a, n, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](const core::Sheet& s) { return core::find_cell_by_coords(s, row, col); });
}

using GetCellsByRangeSig =
    py::Sig<"get_cells_by_range($self, start_row=None, end_row=None, start_col=None, end_col=None)">;
// Each bound can be left out on its own. A call with start_row=2 and end_row=5 sets the two row
// bounds and leaves both column bounds as None, and the core search then interprets the missing
// ones.
template <class P>
PyObject* get_cells_by_range(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  core::RangeBounds b;
  return run<P, GetCellsByRangeSig>(
      self, a, n, kw,
      [&](auto& p) {
        return py::to_opt_u32(p[0], "start_row", b.start_row) && py::to_opt_u32(p[1], "end_row", b.end_row) &&
               py::to_opt_u16(p[2], "start_col", b.start_col) && py::to_opt_u16(p[3], "end_col", b.end_col);
      },
      [&](const core::Sheet& s) { return core::get_cells_by_range(s, b); });
}

using FindValuesByColRowsSig = py::Sig<"find_values_by_col_rows($self, col, rows)">;
// The Python list is turned into a C++ vector up front, since the search runs without the
// interpreter lock and could not read the list itself.
template <class P>
PyObject* find_values_by_col_rows(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint16_t col;
  std::vector<std::uint32_t> rows;
  return run<P, FindValuesByColRowsSig>(
      self, a, n, kw, [&](auto& p) { return py::to_u16(p[0], "col", col) && py::to_u32_list(p[1], "rows", rows); },
      [&](const core::Sheet& s) { return core::find_values_by_col_rows(s, col, rows); });
}

using FindValuesByRowColsSig = py::Sig<"find_values_by_row_cols($self, row, cols)">;
// The counterpart for a single row: here the list holds the 16-bit column numbers and the row is
// the 32-bit one.
template <class P>
PyObject* find_values_by_row_cols(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::vector<std::uint16_t> cols;
  return run<P, FindValuesByRowColsSig>(
      self, a, n, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16_list(p[1], "cols", cols); },
      [&](const core::Sheet& s) { return core::find_values_by_row_cols(s, row, cols); });
}

// Builds the entries for one policy; each search is compiled once per sheet type but shares its
// signature text. The list has no end marker, so whoever hands it to Python must append one after
// the last method.
template <class P>
std::vector<PyMethodDef> common_methods() {
  return {
      py::def<FindCellByStrSig>(find_cell_by_str<P>),
      py::def<FindCellsByStrSig>(find_cells_by_str<P>),
      py::def<FindCellByRegexSig>(find_cell_by_regex<P>),
      py::def<FindCellsByRegexSig>(find_cells_by_regex<P>),
      py::def<FindCellByLetterSig>(find_cell_by_letter<P>),
      py::def<FindValueByCoordsSig>(find_value_by_coords<P>),
      py::def<FindCellsRangeColsSig>(find_cells_range_cols<P>),
      py::def<FindCellsRangeRowsSig>(find_cells_range_rows<P>),
      py::def<FindCellsMultiRegexSig>(find_cells_multi_regex<P>),
      py::def<FindCellsBetweenRegexSig>(find_cells_between_regex<P>),
      py::def<FindCellsForColsByRegexSig>(find_cells_for_cols_by_regex<P>),
      py::def<FindCellsForRowsByRegexSig>(find_cells_for_rows_by_regex<P>),
      py::def<GetCellsByRangeSig>(get_cells_by_range<P>),
  };
}

}  // namespace

// Built once and then shared. The type setup of Sheet copies the entries into its own table, so
// this vector stays unchanged.
const std::vector<PyMethodDef>& sheet_search_methods() {
  static const std::vector<PyMethodDef> methods = common_methods<SheetPolicy>();
  return methods;
}

// Adds three look-ups by coordinates that Sheet does not get from its list. They are appended
// inside the lambda so that the finished vector can be const.
const std::vector<PyMethodDef>& readable_sheet_search_methods() {
  static const std::vector<PyMethodDef> methods = [] {
    auto m = common_methods<ReadablePolicy>();
    m.push_back(py::def<FindCellByCoordsSig>(find_cell_by_coords<ReadablePolicy>));
    m.push_back(py::def<FindValuesByColRowsSig>(find_values_by_col_rows<ReadablePolicy>));
    m.push_back(py::def<FindValuesByRowColsSig>(find_values_by_row_cols<ReadablePolicy>));
    return m;
  }();
  return methods;
}

}  // namespace vorka
