// vorka.Book: the workbook, an ordered list of sheets.
#include <string>
#include <vector>

#include "bindings/py/convert.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/book_ops.h"
#include "bindings/structs/handles.h"

namespace vorka {

namespace {

using BookHandle = py::Handle<core::Book>;

struct BookOwner {
  static constexpr py::Text kName = "Book";
  static constexpr py::Text kPrefix = "";
  // The caller owns `use` and must keep it alive for as long as it works on the returned record,
  // since the use is what covers the handle after this returns.
  static core::Book* book(PyObject* self, py::SharedUse& use) {
    BookHandle* h = py::take<core::Book>(self, book_type(), "Book", use);
    return h ? &h->record() : nullptr;
  }
};
using Members = book_ops::Members<BookOwner>;

// book_ops::sheets copies the references under the book's read lock and makes the Python handles
// after releasing it, so this getter takes no lock itself.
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

using BookSig = py::Sig<"Book()">;
// Book() has no parameters, but the call is still bound, so that a stray argument raises an error
// instead of being ignored.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::call_tuple<BookSig>(args, kwargs, [&](auto&) -> PyObject* {
    auto* h = reinterpret_cast<BookHandle*>(type->tp_alloc(type, 0));
    if (!h) return nullptr;
    // tp_alloc returns zeroed memory and runs no C++ constructor, so the reference is constructed
    // in place; assigning to it would treat raw bytes as a live object.
    new (&h->ref) core::BookRef(core::BookRef::make());
    h->use = 0;
    return reinterpret_cast<PyObject*>(h);
  });
}

PyGetSetDef kGetSet[] = {{"sheets", sheets, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* create() {
  // The type keeps pointers into this table, so the vector is static and must not grow or change
  // once the type exists.
  static std::vector<PyMethodDef> methods = Members::methods();
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(construct)},
      {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Book, &core::cells_freed_with>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_getset, kGetSet},
      {Py_tp_methods, methods.data()},
      {Py_tp_doc, const_cast<char*>(BookSig::doc)},
      {0, nullptr},
  };
  static PyType_Spec spec = {"vorka.Book", sizeof(BookHandle), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  return py::make_type(&spec, true);
}

}  // namespace

// The type is created on the first call, and later calls return the same pointer, which the handle
// checks above compare against.
PyTypeObject* book_type() {
  static PyTypeObject* type = create();
  return type;
}

PyObject* new_book(core::BookRef book) { return py::new_handle(book_type(), std::move(book)); }

}  // namespace vorka
