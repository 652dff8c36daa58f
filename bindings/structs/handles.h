#pragma once
// Type objects of the module's classes and constructors of their handles.
#include "bindings/py/compat.h"
#include "core/structs/cell.h"
#include "core/structs/comment.h"
#include "core/structs/sheet.h"

namespace py {
class SharedUse;
}

namespace vorka {

PyTypeObject* service_type();
PyTypeObject* book_type();
PyTypeObject* sheet_type();
PyTypeObject* cell_type();
PyTypeObject* comment_type();
PyTypeObject* finder_type();
PyTypeObject* readable_sheet_type();
PyTypeObject* readable_cell_type();

PyObject* new_book(core::BookRef book);
PyObject* new_sheet(core::SheetRef sheet);
PyObject* new_cell(core::CellRef cell);
PyObject* new_comment(core::CommentRef comment);
PyObject* new_readable_sheet(core::SheetRef sheet);
PyObject* new_readable_cell(core::CellRef cell);

// A new list holding one new handle per record, made by `make`.
template <class R, class Make>
PyObject* list_of(std::vector<R>& records, Make make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = make(std::move(records[i]));
    if (!item) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace vorka

namespace vorka {
// The record a ReadableCell wraps, or nullptr when `obj` is not one.
core::Cell* readable_cell_record(PyObject* obj);
}  // namespace vorka

namespace vorka {
// The book record of a Service object, with shared use of the object taken
// through `use`; nullptr with an exception set when `obj` is not a Service
// or is in exclusive use.
core::Book* service_book(PyObject* obj, py::SharedUse& use);
}  // namespace vorka
