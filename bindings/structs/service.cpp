// vorka.Service: the base class of report services written in Python. It
// keeps the connection object it is given (never using it), owns a
// workbook record, and declares the two report hooks subclasses implement.
// It is the only class of the module that Python code may subclass.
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

// Python allocates this as raw zeroed memory and runs no C++ constructors, so `construct` builds
// `book` by placement new and `dealloc` destroys it by hand. Any further member with a constructor
// needs the same pair of steps.
struct ServiceObject {
  PyObject_HEAD
  PyObject* conn_db;
  core::BookRef book;
  std::int32_t use;
};

// The type check admits instances of Python subclasses too. The use counter is held by the
// caller's `use`, so the returned pointer is meant to be used only while that variable is in
// scope. Null means that the caller must return at once.
ServiceObject* take(PyObject* self, py::SharedUse& use) {
  if (!PyObject_TypeCheck(self, service_type())) {
    py::raise_cast_error(self, "Service");
    return nullptr;
  }
  auto* s = reinterpret_cast<ServiceObject*>(self);
  if (!use.acquire(s->use)) return nullptr;
  return s;
}

}  // namespace

// The pointer is borrowed from the service: it stays good while `obj` is alive, and the caller
// must keep `use` in scope as long as it works on the record.
core::Book* service_book(PyObject* obj, py::SharedUse& use) {
  ServiceObject* s = take(obj, use);
  return s ? s->book.get() : nullptr;
}

namespace {

using ServiceSig = py::Sig<"Service(conn_db)">;
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::call_tuple<ServiceSig>(args, kwargs, [&](auto& p) -> PyObject* {
    // The record is made before the object is allocated. If making it throws, there is no
    // half-built service yet whose `dealloc` would run over an unbuilt `book`.
    auto book = core::BookRef::make();
    auto* s = reinterpret_cast<ServiceObject*>(type->tp_alloc(type, 0));
    if (!s) return nullptr;
    s->conn_db = Py_NewRef(p[0]);
    new (&s->book) core::BookRef(std::move(book));
    s->use = 0;
    return reinterpret_cast<PyObject*>(s);
  });
}

// Instances of a heap type own a reference to their type, so the type is visited along with the
// connection. Py_VISIT skips a null `conn_db`.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(reinterpret_cast<ServiceObject*>(self)->conn_db);
  return 0;
}

// Runs from the collector and again from `dealloc`. Py_CLEAR nulls the field before dropping the
// reference, so the second run finds nothing to release.
int clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<ServiceObject*>(self)->conn_db);
  return 0;
}

// The order matters: the object leaves the collector before its fields are torn down, the type is
// read while the object still exists, and the type's reference is dropped only after `tp_free` has
// used it.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  clear(self);
  core::BookRef& book = reinterpret_cast<ServiceObject*>(self)->book;
  py::release_record<core::Book, &core::cells_freed_with>(book);
  book.~Ref();
  type->tp_free(self);
  Py_DECREF(type);
}

struct ServiceOwner {
  static constexpr py::Text kName = "Service";
  static constexpr py::Text kPrefix = "_";
  static core::Book* book(PyObject* self, py::SharedUse& use) { return service_book(self, use); }
};
using Members = book_ops::Members<ServiceOwner>;

using Summary0Sig = py::Sig<"summary_0($self, sheets, /, **kwargs)">;
PyObject* summary_0(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call<Summary0Sig, "Service">(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    py::SharedUse use;
    if (!take(self, use)) return nullptr;
    if (!py::check_list(p[0], "sheets")) return nullptr;
    if (!PyDict_Check(p.kwargs)) {
      py::raise_cast_error(p.kwargs, "dict");
      py::wrap_argument_error("kwargs");
      return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "Method 'summary_0' is not implemented");
    return nullptr;
  });
}

using Fmt0Sig = py::Sig<"_fmt_0($self, **kwargs)">;
// Python sees this hook as `_fmt_0`. Like `summary_0` it never returns a value: bad arguments
// raise their own error first, and a well-formed call ends in NotImplementedError.
PyObject* fmt_0(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call<Fmt0Sig, "Service">(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    py::SharedUse use;
    if (!take(self, use)) return nullptr;
    if (!PyDict_Check(p.kwargs)) {
      py::raise_cast_error(p.kwargs, "dict");
      py::wrap_argument_error("kwargs");
      return nullptr;
    }
    PyErr_SetString(PyExc_NotImplementedError, "Method 'fmt_0' is not implemented");
    return nullptr;
  });
}

// After `clear` has run the field is null, and the getter then answers None.
PyObject* conn_db(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    ServiceObject* s = take(self, use);
    if (!s) return nullptr;
    return Py_NewRef(s->conn_db ? s->conn_db : Py_None);
  });
}

PyObject* sheets(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    ServiceObject* s = take(self, use);
    if (!s) return nullptr;
    return book_ops::sheets(*s->book);
  });
}

// The name comes from the object's actual type, so a subclass `Report` holding two sheets prints
// as "Report, sheets: 2".
PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::Owned qualname(PyType_GetQualName(Py_TYPE(self)));
    if (!qualname) return nullptr;
    py::SharedUse use;
    ServiceObject* s = take(self, use);
    if (!s) return nullptr;
    return PyUnicode_FromFormat("%U, sheets: %zu", qualname.get(), book_ops::sheet_count(*s->book));
  });
}

PyGetSetDef kGetSet[] = {
    {"_conn_db", conn_db, nullptr, nullptr, nullptr},
    {"_sheets", sheets, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The tables are static because the type's method and attribute descriptors keep pointing into
// them. The vector must not change once `data()` has been handed over.
PyTypeObject* create() {
  static std::vector<PyMethodDef> methods =
      Members::methods({py::def<Summary0Sig>(summary_0), py::def<Fmt0Sig>(fmt_0)});
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(construct)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(clear)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_getset, kGetSet},
      {Py_tp_methods, methods.data()},
      {Py_tp_doc, const_cast<char*>(ServiceSig::doc)},
      {0, nullptr},
  };
  // Collector support is needed because the connection object may refer back to the service and
  // form a cycle.
  static PyType_Spec spec = {"vorka.Service", sizeof(ServiceObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
                             slots};
  return py::make_type(&spec, true);
}

}  // namespace

PyTypeObject* service_type() {
  static PyTypeObject* type = create();
  return type;
}

}  // namespace vorka
