// The search methods of Sheet and ReadableSheet. Both run the same sheet
// forms of the searches; a Sheet keeps the interpreter lock and returns live
// Cell handles, a ReadableSheet (whose snapshot nobody writes) releases the
// lock around the search and returns ReadableCell handles. On the main
// thread both check for signals while they search (py/gil.h).
#include <string>

#include "bindings/py/args.h"
#include "bindings/py/convert.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/structs/search_results.h"
#include "bindings/structs/sheet_methods.h"
#include "core/search/sheet_search.h"

namespace vorka {

namespace {

struct SheetPolicy {
  static PyTypeObject* type() { return sheet_type(); }
  static constexpr const char* kName = "Sheet";
  static constexpr bool kReleaseGil = false;
  static PyObject* make(core::CellRef r) { return new_cell(std::move(r)); }
};

struct ReadablePolicy {
  static PyTypeObject* type() { return readable_sheet_type(); }
  static constexpr const char* kName = "ReadableSheet";
  static constexpr bool kReleaseGil = true;
  static PyObject* make(core::CellRef r) { return new_readable_cell(std::move(r)); }
};

// Binds and converts the arguments with the interpreter lock held, runs the
// sheet form (without the lock for a ReadableSheet) and converts the result.
// A Sheet search holds the sheet's read lock while a signal handler may run
// on its thread; SheetSearch makes writes to that sheet from there fail
// instead of waiting for the search forever.
template <class P, int N, class Convert, class Work>
PyObject* run(const char* method, const char* const* names, int required, PyObject* self, PyObject* const* args,
              Py_ssize_t nargs, PyObject* kwnames, Convert convert, Work work) {
  return py::guard([&]() -> PyObject* {
    const std::string display = std::string(P::kName) + "." + method + "()";
    py::Params<N> p{{display.c_str(), names, N, required}};
    if (!p.bind(args, nargs, kwnames)) return nullptr;
    py::SharedUse use;
    py::Handle<core::Sheet>* h = py::take<core::Sheet>(self, P::type(), P::kName, use);
    if (!h) return nullptr;
    if (!convert(p)) return nullptr;
    const core::Sheet& sheet = h->record();
    if constexpr (P::kReleaseGil) {
      auto result = py::without_gil([&] { return work(sheet); });
      return to_result(std::move(result), P::make);
    } else {
      auto result = [&] {
        SheetSearch searching(sheet);
        py::SignalChecks checks;
        return work(sheet);
      }();
      return to_result(std::move(result), P::make);
    }
  });
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

const char* const kValue[] = {"value"};
const char* const kRegex[] = {"regex"};
const char* const kLetter[] = {"letter"};
const char* const kCols[] = {"start_col", "end_col"};
const char* const kRows[] = {"start_row", "end_row"};
const char* const kTwoRegex[] = {"before_regex", "after_regex"};
const char* const kRegexRowStop[] = {"regex", "row_stop"};
const char* const kRegexColStop[] = {"regex", "col_stop"};
const char* const kRowCol[] = {"row", "col"};
const char* const kRange[] = {"start_row", "end_row", "start_col", "end_col"};
const char* const kColRows[] = {"col", "rows"};
const char* const kRowCols[] = {"row", "cols"};

template <class P>
PyObject* find_cell_by_str(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, 1>(
      "find_cell_by_str", kValue, 1, self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "value", v); },
      [&](const core::Sheet& s) { return core::find_cell_by_str(s, v); });
}
template <class P>
PyObject* find_cells_by_str(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, 1>(
      "find_cells_by_str", kValue, 1, self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "value", v); },
      [&](const core::Sheet& s) { return core::find_cells_by_str(s, v); });
}
template <class P>
PyObject* find_cell_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, 1>(
      "find_cell_by_regex", kRegex, 1, self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", v); },
      [&](const core::Sheet& s) { return core::find_cell_by_regex(s, v); });
}
template <class P>
PyObject* find_cells_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, 1>(
      "find_cells_by_regex", kRegex, 1, self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "regex", v); },
      [&](const core::Sheet& s) { return core::find_cells_by_regex(s, v); });
}
template <class P>
PyObject* find_cell_by_letter(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view v;
  return run<P, 1>(
      "find_cell_by_letter", kLetter, 1, self, a, n, kw, [&](auto& p) { return py::to_text(p[0], "letter", v); },
      [&](const core::Sheet& s) { return core::find_cell_by_letter(s, v); });
}
template <class P>
PyObject* find_cells_range_cols(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint16_t lo, hi;
  return run<P, 2>(
      "find_cells_range_cols", kCols, 2, self, a, n, kw,
      [&](auto& p) { return py::to_u16(p[0], "start_col", lo) && py::to_u16(p[1], "end_col", hi); },
      [&](const core::Sheet& s) { return core::find_cells_range_cols(s, lo, hi); });
}
template <class P>
PyObject* find_cells_range_rows(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t lo, hi;
  return run<P, 2>(
      "find_cells_range_rows", kRows, 2, self, a, n, kw,
      [&](auto& p) { return py::to_u32(p[0], "start_row", lo) && py::to_u32(p[1], "end_row", hi); },
      [&](const core::Sheet& s) { return core::find_cells_range_rows(s, lo, hi); });
}
template <class P>
PyObject* find_cells_multi_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view before, after;
  return run<P, 2>(
      "find_cells_multi_regex", kTwoRegex, 2, self, a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "before_regex", before) && py::to_text(p[1], "after_regex", after); },
      [&](const core::Sheet& s) { return core::find_cells_multi_regex(s, before, after); });
}
template <class P>
PyObject* find_cells_between_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view before, after;
  return run<P, 2>(
      "find_cells_between_regex", kTwoRegex, 2, self, a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "before_regex", before) && py::to_text(p[1], "after_regex", after); },
      [&](const core::Sheet& s) { return core::find_cells_between_regex(s, before, after); });
}
template <class P>
PyObject* find_cells_for_cols_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  std::uint32_t stop;
  return run<P, 2>(
      "find_cells_for_cols_by_regex", kRegexRowStop, 2, self, a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "regex", re) && py::to_u32(p[1], "row_stop", stop); },
      [&](const core::Sheet& s) { return core::find_cells_for_cols_by_regex(s, re, stop); });
}
template <class P>
PyObject* find_cells_for_rows_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::string_view re;
  std::uint16_t stop;
  return run<P, 2>(
      "find_cells_for_rows_by_regex", kRegexColStop, 2, self, a, n, kw,
      [&](auto& p) { return py::to_text(p[0], "regex", re) && py::to_u16(p[1], "col_stop", stop); },
      [&](const core::Sheet& s) { return core::find_cells_for_rows_by_regex(s, re, stop); });
}
template <class P>
PyObject* find_value_by_coords(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return run<P, 2>(
      "find_value_by_coords", kRowCol, 2, self, a, n, kw,
      [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](const core::Sheet& s) { return core::find_value_by_coords(s, row, col); });
}
template <class P>
PyObject* find_cell_by_coords(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return run<P, 2>(
      "find_cell_by_coords", kRowCol, 2, self, a, n, kw,
      [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](const core::Sheet& s) { return core::find_cell_by_coords(s, row, col); });
}
template <class P>
PyObject* get_cells_by_range(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  core::RangeBounds b;
  return run<P, 4>(
      "get_cells_by_range", kRange, 0, self, a, n, kw,
      [&](auto& p) {
        return py::to_opt_u32(p[0], "start_row", b.start_row) && py::to_opt_u32(p[1], "end_row", b.end_row) &&
               py::to_opt_u16(p[2], "start_col", b.start_col) && py::to_opt_u16(p[3], "end_col", b.end_col);
      },
      [&](const core::Sheet& s) { return core::get_cells_by_range(s, b); });
}
template <class P>
PyObject* find_values_by_col_rows(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint16_t col;
  std::vector<std::uint32_t> rows;
  return run<P, 2>(
      "find_values_by_col_rows", kColRows, 2, self, a, n, kw,
      [&](auto& p) { return py::to_u16(p[0], "col", col) && py::to_u32_list(p[1], "rows", rows); },
      [&](const core::Sheet& s) { return core::find_values_by_col_rows(s, col, rows); });
}
template <class P>
PyObject* find_values_by_row_cols(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  std::uint32_t row;
  std::vector<std::uint16_t> cols;
  return run<P, 2>(
      "find_values_by_row_cols", kRowCols, 2, self, a, n, kw,
      [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16_list(p[1], "cols", cols); },
      [&](const core::Sheet& s) { return core::find_values_by_row_cols(s, row, cols); });
}

template <class P>
std::vector<PyMethodDef> common_methods() {
  return {
      {"find_cell_by_str", py::fastcall(find_cell_by_str<P>), py::kFastKw, "find_cell_by_str($self, value)\n--\n\n"},
      {"find_cells_by_str", py::fastcall(find_cells_by_str<P>), py::kFastKw, "find_cells_by_str($self, value)\n--\n\n"},
      {"find_cell_by_regex", py::fastcall(find_cell_by_regex<P>), py::kFastKw,
       "find_cell_by_regex($self, regex)\n--\n\n"},
      {"find_cells_by_regex", py::fastcall(find_cells_by_regex<P>), py::kFastKw,
       "find_cells_by_regex($self, regex)\n--\n\n"},
      {"find_cell_by_letter", py::fastcall(find_cell_by_letter<P>), py::kFastKw,
       "find_cell_by_letter($self, letter)\n--\n\n"},
      {"find_value_by_coords", py::fastcall(find_value_by_coords<P>), py::kFastKw,
       "find_value_by_coords($self, row, col)\n--\n\n"},
      {"find_cells_range_cols", py::fastcall(find_cells_range_cols<P>), py::kFastKw,
       "find_cells_range_cols($self, start_col, end_col)\n--\n\n"},
      {"find_cells_range_rows", py::fastcall(find_cells_range_rows<P>), py::kFastKw,
       "find_cells_range_rows($self, start_row, end_row)\n--\n\n"},
      {"find_cells_multi_regex", py::fastcall(find_cells_multi_regex<P>), py::kFastKw,
       "find_cells_multi_regex($self, before_regex, after_regex)\n--\n\n"},
      {"find_cells_between_regex", py::fastcall(find_cells_between_regex<P>), py::kFastKw,
       "find_cells_between_regex($self, before_regex, after_regex)\n--\n\n"},
      {"find_cells_for_cols_by_regex", py::fastcall(find_cells_for_cols_by_regex<P>), py::kFastKw,
       "find_cells_for_cols_by_regex($self, regex, row_stop)\n--\n\n"},
      {"find_cells_for_rows_by_regex", py::fastcall(find_cells_for_rows_by_regex<P>), py::kFastKw,
       "find_cells_for_rows_by_regex($self, regex, col_stop)\n--\n\n"},
      {"get_cells_by_range", py::fastcall(get_cells_by_range<P>), py::kFastKw,
       "get_cells_by_range($self, start_row=None, end_row=None, start_col=None, end_col=None)\n--\n\n"},
  };
}

}  // namespace

const std::vector<PyMethodDef>& sheet_search_methods() {
  static const std::vector<PyMethodDef> methods = common_methods<SheetPolicy>();
  return methods;
}

const std::vector<PyMethodDef>& readable_sheet_search_methods() {
  static const std::vector<PyMethodDef> methods = [] {
    auto m = common_methods<ReadablePolicy>();
    m.push_back({"find_cell_by_coords", py::fastcall(find_cell_by_coords<ReadablePolicy>), py::kFastKw,
                 "find_cell_by_coords($self, row, col)\n--\n\n"});
    m.push_back({"find_values_by_col_rows", py::fastcall(find_values_by_col_rows<ReadablePolicy>), py::kFastKw,
                 "find_values_by_col_rows($self, col, rows)\n--\n\n"});
    m.push_back({"find_values_by_row_cols", py::fastcall(find_values_by_row_cols<ReadablePolicy>), py::kFastKw,
                 "find_values_by_row_cols($self, row, cols)\n--\n\n"});
    return m;
  }();
  return methods;
}

}  // namespace vorka
