#pragma once
// The workbook operations shared by Book and Service (whose members of the
// same meaning carry a leading underscore). Each takes the book record and
// the bound, not yet converted, arguments; the caller has taken the use of
// its handle.
#include "bindings/py/args.h"
#include "bindings/py/compat.h"
#include "bindings/py/errors.h"
#include "bindings/py/handle.h"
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
// Owner gives the display names of its members, in the order of Member,
// and finds the book of `self`, taking shared use of its handle:
//   static constexpr const char* kDisplay[kMemberCount];
//   static core::Book* book(PyObject* self, py::SharedUse& use);  // nullptr with an exception set
enum Member { kAddSheet, kCopySheet, kGetSheetIndex, kGetSheetName, kToJson, kToDict, kMemberCount };

template <class Owner>
struct Members {
  static PyObject* add_sheet(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    static const char* const names[] = {"name", "sheet_state"};
    return run<2>(kAddSheet, names, 1, self, a, n, kw,
                  [](core::Book& b, auto& p) { return book_ops::add_sheet(b, p[0], p[1]); });
  }
  static PyObject* copy_sheet(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    static const char* const names[] = {"sheet"};
    return run<1>(kCopySheet, names, 1, self, a, n, kw,
                  [](core::Book& b, auto& p) { return book_ops::copy_sheet(b, p[0]); });
  }
  static PyObject* get_sheet_index(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    static const char* const names[] = {"idx"};
    return run<1>(kGetSheetIndex, names, 1, self, a, n, kw,
                  [](core::Book& b, auto& p) { return book_ops::get_sheet_index(b, p[0]); });
  }
  static PyObject* get_sheet_name(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    static const char* const names[] = {"name"};
    return run<1>(kGetSheetName, names, 1, self, a, n, kw,
                  [](core::Book& b, auto& p) { return book_ops::get_sheet_name(b, p[0]); });
  }
  static PyObject* to_json(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<0>(kToJson, nullptr, 0, self, a, n, kw, [](core::Book& b, auto&) { return book_ops::to_json(b); });
  }
  static PyObject* to_dict(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
    return run<0>(kToDict, nullptr, 0, self, a, n, kw, [](core::Book& b, auto&) { return book_ops::to_dict(b); });
  }

 private:
  // Binds the arguments, takes shared use of the handle and runs `work` on
  // the book.
  template <int N, class Work>
  static PyObject* run(Member m, const char* const* names, int required, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames, Work work) {
    return py::guard([&]() -> PyObject* {
      py::Params<N> p{{Owner::kDisplay[m], names, N, required}};
      if (!p.bind(args, nargs, kwnames)) return nullptr;
      py::SharedUse use;
      core::Book* book = Owner::book(self, use);
      if (!book) return nullptr;
      return work(*book, p);
    });
  }
};

}  // namespace vorka::book_ops
