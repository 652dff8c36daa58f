#pragma once
// The workbook operations shared by Book and Service (whose members of the
// same meaning carry a leading underscore). Each takes the book record and
// the bound, not yet converted, arguments; the caller has taken the use of
// its handle.
#include <initializer_list>
#include <vector>

#include "bindings/py/compat.h"
#include "bindings/py/errors.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "core/structs/sheet.h"

namespace vorka::book_ops {

PyObject* sheets(core::Book& book);
PyObject* add_sheet(core::Book& book, PyObject* name, PyObject* sheet_state);
PyObject* copy_sheet(core::Book& book, PyObject* sheet);
PyObject* get_sheet_index(core::Book& book, PyObject* idx);
PyObject* get_sheet_name(core::Book& book, PyObject* name);
PyObject* to_json(core::Book& book);
PyObject* to_dict(core::Book& book);
std::size_t sheet_count(core::Book& book);

// The fastcall entries of the six book members, once for both classes.
// Owner names its class, gives the prefix of the four sheet members (those
// of Service carry a leading underscore) and finds the book of `self`,
// taking shared use of its handle:
//   static constexpr py::Text kName = "Book";
//   static constexpr py::Text kPrefix = "";
//   static core::Book* book(PyObject* self, py::SharedUse& use);  // nullptr with an exception set
template <class Owner>
struct Members {
  template <py::Text Line>
  using Prefixed = py::Sig<Owner::kPrefix + Line>;
  using AddSheet = Prefixed<"add_sheet($self, name, sheet_state=\"visible\")">;
  using CopySheet = Prefixed<"copy_sheet($self, sheet)">;
  using GetSheetIndex = Prefixed<"get_sheet_index($self, idx)">;
  using GetSheetName = Prefixed<"get_sheet_name($self, name)">;
  using ToJson = py::Sig<"to_json($self)">;
  using ToDict = py::Sig<"to_dict($self)">;

  static PyObject* add_sheet(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<AddSheet>(self, a, n, kw, [](core::Book& b, auto& p) { return book_ops::add_sheet(b, p[0], p[1]); });
  }
  static PyObject* copy_sheet(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<CopySheet>(self, a, n, kw, [](core::Book& b, auto& p) { return book_ops::copy_sheet(b, p[0]); });
  }
  static PyObject* get_sheet_index(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<GetSheetIndex>(self, a, n, kw,
                              [](core::Book& b, auto& p) { return book_ops::get_sheet_index(b, p[0]); });
  }
  static PyObject* get_sheet_name(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<GetSheetName>(self, a, n, kw, [](core::Book& b, auto& p) { return book_ops::get_sheet_name(b, p[0]); });
  }
  static PyObject* to_json(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<ToJson>(self, a, n, kw, [](core::Book& b, auto&) { return book_ops::to_json(b); });
  }
  static PyObject* to_dict(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<ToDict>(self, a, n, kw, [](core::Book& b, auto&) { return book_ops::to_dict(b); });
  }

  // The class's method table: the six members, then `more`, then the
  // terminating entry.
  static std::vector<PyMethodDef> methods(std::initializer_list<PyMethodDef> more = {}) {
    std::vector<PyMethodDef> m = {
        py::def<AddSheet>(add_sheet),          py::def<CopySheet>(copy_sheet), py::def<GetSheetIndex>(get_sheet_index),
        py::def<GetSheetName>(get_sheet_name), py::def<ToJson>(to_json),       py::def<ToDict>(to_dict),
    };
    m.insert(m.end(), more);
    m.push_back({nullptr, nullptr, 0, nullptr});
    return m;
  }

 private:
  // Binds the arguments with S, takes shared use of the handle and runs
  // `work` on the book.
  template <class S, class Work>
  static PyObject* run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Work work) {
    return py::call<S, Owner::kName>(args, nargs, kwnames, [&](auto& p) -> PyObject* {
      py::SharedUse use;
      core::Book* book = Owner::book(self, use);
      if (!book) return nullptr;
      return work(*book, p);
    });
  }
};

}  // namespace vorka::book_ops
