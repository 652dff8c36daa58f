// vorka.Comment: a handle over one comment record of a sheet. Its setters
// take exclusive use of the handle.
#include "bindings/py/convert.h"
#include "bindings/py/getset.h"
#include "bindings/py/handle.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"

namespace vorka {

namespace {

using CommentHandle = py::Handle<core::Comment>;

// Read is a compile-time argument, so every instantiation is a plain function with the C signature
// that a PyGetSetDef entry needs, and one body serves the four plain fields.
template <auto Read>
PyObject* get(PyObject* self, void*) {
  return py::read_record<core::Comment>(self, comment_type(), "Comment", Read);
}

std::string author(const core::Comment& c) { return c.author; }
std::string text(const core::Comment& c) { return c.text; }
std::uint32_t row(const core::Comment& c) { return c.row; }
std::uint16_t column(const core::Comment& c) { return c.column; }

PyObject* coordinate(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    CommentHandle* h = py::take<core::Comment>(self, comment_type(), "Comment", use);
    if (!h) return nullptr;
    std::uint32_t r;
    std::uint16_t c;
    {
      // Row and column are copied under one read guard, so the pair comes from a single moment.
      // The Python tuple is built after the guard has gone.
      core::ReadGuard g(h->record().lock());
      r = h->record().row;
      c = h->record().column;
    }
    // Variadic arguments are not converted to suit the format: "k" reads an unsigned long, hence
    // the cast, and "H" reads the promoted 16-bit column. Row 3, column 2 gives (3, 2).
    return Py_BuildValue("(kH)", static_cast<unsigned long>(r), c);
  });
}

template <std::string core::Comment::*Field>
int set_field(PyObject* self, PyObject* value, void*) {
  return py::guard_int([&]() -> int {
    // Python calls a setter with a null value for `del`, so this test has to come before the text
    // conversion.
    if (py::refuse_delete(value)) return -1;
    std::string_view t;
    if (!py::to_text(value, "val", t)) return -1;
    py::ExclusiveUse use;
    CommentHandle* h = py::take<core::Comment>(self, comment_type(), "Comment", use);
    if (!h) return -1;
    // The copy is made before the write guard, so an allocation failure leaves the field untouched
    // and just a move runs under the lock.
    std::string copy(t);
    core::WriteGuard g(h->record().lock());
    h->record().*Field = std::move(copy);
    return 0;
  });
}

PyGetSetDef kGetSet[] = {
    {"author", get<author>, set_field<&core::Comment::author>, nullptr, nullptr},
    {"text", get<text>, set_field<&core::Comment::text>, nullptr, nullptr},
    {"coordinate", coordinate, nullptr, nullptr, nullptr},
    {"row", get<row>, nullptr, nullptr, nullptr},
    {"column", get<column>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Comment>)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = {"vorka.Comment", sizeof(CommentHandle), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyTypeObject* comment_type() {
  static PyTypeObject* type = py::make_type(&kSpec, false);
  return type;
}

PyObject* new_comment(core::CommentRef comment) { return py::new_handle(comment_type(), std::move(comment)); }

}  // namespace vorka
