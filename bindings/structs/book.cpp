// vorka.Book: the workbook, an ordered list of sheets.
#include <string>

#include "bindings/py/args.h"
#include "bindings/py/convert.h"
#include "bindings/py/handle.h"
#include "bindings/py/types.h"
#include "bindings/structs/book_ops.h"
#include "bindings/structs/handles.h"

namespace vorka {

namespace {

using BookHandle = py::Handle<core::Book>;

const char* const kNoParams[] = {nullptr};

struct BookOwner {
  static constexpr const char* kDisplay[book_ops::kMemberCount] = {
      "Book.add_sheet()",      "Book.copy_sheet()", "Book.get_sheet_index()",
      "Book.get_sheet_name()", "Book.to_json()",    "Book.to_dict()",
  };
  static core::Book* book(PyObject* self, py::SharedUse& use) {
    BookHandle* h = py::take<core::Book>(self, book_type(), "Book", use);
    return h ? &h->record() : nullptr;
  }
};
using Members = book_ops::Members<BookOwner>;

PyObject* sheets(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    BookHandle* h = py::take<core::Book>(self, book_type(), "Book", use);
    if (!h) return nullptr;
    return book_ops::sheets(h->record());
  });
}

PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    BookHandle* h = py::take<core::Book>(self, book_type(), "Book", use);
    if (!h) return nullptr;
    return py::str_from("Book, sheets: " + std::to_string(book_ops::sheet_count(h->record())));
  });
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard([&]() -> PyObject* {
    py::Params<0> p{{"Book()", kNoParams, 0, 0}};
    if (!p.bind_tuple(args, kwargs)) return nullptr;
    auto* h = reinterpret_cast<BookHandle*>(type->tp_alloc(type, 0));
    if (!h) return nullptr;
    new (&h->ref) core::BookRef(core::BookRef::make());
    h->use = 0;
    return reinterpret_cast<PyObject*>(h);
  });
}

PyGetSetDef kGetSet[] = {{"sheets", sheets, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef kMethods[] = {
    {"add_sheet", py::fastcall(Members::add_sheet), py::kFastKw,
     "add_sheet($self, name, sheet_state=\"visible\")\n--\n\n"},
    {"copy_sheet", py::fastcall(Members::copy_sheet), py::kFastKw, "copy_sheet($self, sheet)\n--\n\n"},
    {"get_sheet_index", py::fastcall(Members::get_sheet_index), py::kFastKw, "get_sheet_index($self, idx)\n--\n\n"},
    {"get_sheet_name", py::fastcall(Members::get_sheet_name), py::kFastKw, "get_sheet_name($self, name)\n--\n\n"},
    {"to_json", py::fastcall(Members::to_json), py::kFastKw, "to_json($self)\n--\n\n"},
    {"to_dict", py::fastcall(Members::to_dict), py::kFastKw, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Book>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("Book()\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kSpec = {"vorka.Book", sizeof(BookHandle), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

PyTypeObject* book_type() {
  static PyTypeObject* type = py::make_type(&kSpec, true);
  return type;
}

PyObject* new_book(core::BookRef book) { return py::new_handle(book_type(), std::move(book)); }

}  // namespace vorka
