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

// Binds the arguments, takes shared use of the handle and runs `work`.
template <int N, class Work>
PyObject* method(const char* display, const char* const* names, int required, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, Work work) {
  return py::guard([&]() -> PyObject* {
    py::Params<N> p{{display, names, N, required}};
    if (!p.bind(args, nargs, kwnames)) return nullptr;
    py::SharedUse use;
    BookHandle* h = py::take<core::Book>(self, book_type(), "Book", use);
    if (!h) return nullptr;
    return work(h->record(), p);
  });
}

const char* const kNoParams[] = {nullptr};
const char* const kAddParams[] = {"name", "sheet_state"};
const char* const kCopyParams[] = {"sheet"};
const char* const kIdxParams[] = {"idx"};
const char* const kNameParams[] = {"name"};

PyObject* add_sheet(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<2>("Book.add_sheet()", kAddParams, 1, self, a, n, kw,
                   [](core::Book& b, auto& p) { return book_ops::add_sheet(b, p[0], p[1]); });
}
PyObject* copy_sheet(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<1>("Book.copy_sheet()", kCopyParams, 1, self, a, n, kw,
                   [](core::Book& b, auto& p) { return book_ops::copy_sheet(b, p[0]); });
}
PyObject* get_sheet_index(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<1>("Book.get_sheet_index()", kIdxParams, 1, self, a, n, kw,
                   [](core::Book& b, auto& p) { return book_ops::get_sheet_index(b, p[0]); });
}
PyObject* get_sheet_name(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<1>("Book.get_sheet_name()", kNameParams, 1, self, a, n, kw,
                   [](core::Book& b, auto& p) { return book_ops::get_sheet_name(b, p[0]); });
}
PyObject* to_json(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<0>("Book.to_json()", kNoParams, 0, self, a, n, kw,
                   [](core::Book& b, auto&) { return book_ops::to_json(b); });
}
PyObject* to_dict(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<0>("Book.to_dict()", kNoParams, 0, self, a, n, kw,
                   [](core::Book& b, auto&) { return book_ops::to_dict(b); });
}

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
    {"add_sheet", py::fastcall(add_sheet), py::kFastKw, "add_sheet($self, name, sheet_state=\"visible\")\n--\n\n"},
    {"copy_sheet", py::fastcall(copy_sheet), py::kFastKw, "copy_sheet($self, sheet)\n--\n\n"},
    {"get_sheet_index", py::fastcall(get_sheet_index), py::kFastKw, "get_sheet_index($self, idx)\n--\n\n"},
    {"get_sheet_name", py::fastcall(get_sheet_name), py::kFastKw, "get_sheet_name($self, name)\n--\n\n"},
    {"to_json", py::fastcall(to_json), py::kFastKw, "to_json($self)\n--\n\n"},
    {"to_dict", py::fastcall(to_dict), py::kFastKw, "to_dict($self)\n--\n\n"},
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
