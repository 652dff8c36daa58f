// vorka.readable.ReadableCell: a read-only handle over a cell record, either
// a snapshot made for a search or a cell of a sheet snapshot.
#include "bindings/py/getset.h"
#include "bindings/py/handle.h"
#include "bindings/py/types.h"
#include "bindings/structs/cell_reads.h"
#include "bindings/structs/handles.h"

namespace vorka {

namespace {

using CellHandle = py::Handle<core::Cell>;

// One body serves all the plain attributes. Read is a compile-time argument, so every
// instantiation is an ordinary getter function whose address can go in the table below.
template <auto Read>
PyObject* get(PyObject* self, void*) {
  return py::read_record<core::Cell>(self, readable_cell_type(), "ReadableCell", Read);
}

PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    CellHandle* h = py::take<core::Cell>(self, readable_cell_type(), "ReadableCell", use);
    if (!h) return nullptr;
    py::Owned qualname(PyType_GetQualName(Py_TYPE(self)));
    if (!qualname) return nullptr;
    std::string text;
    {
      // The record is read into a C++ string under the guard, and the guard ends before any Python
      // string is made from it. That keeps the record's lock from being held across Python
      // allocations.
      core::ReadGuard g(h->record().lock());
      text = ", Coords: " + cell_reads::debug(h->record());
    }
    py::Owned tail(py::str_from(text));
    if (!tail) return nullptr;
    // The result is a new reference, or null with the error set. Both parts are released by their
    // Owned wrappers on every path, including the early returns.
    return PyUnicode_Concat(qualname.get(), tail.get());
  });
}

// Every setter is null, so assigning to an attribute raises AttributeError. The all-null entry
// ends the table and must stay last.
PyGetSetDef kGetSet[] = {
    {"row", get<cell_reads::row>, nullptr, nullptr, nullptr},
    {"column", get<cell_reads::column>, nullptr, nullptr, nullptr},
    {"letter", get<cell_reads::letter>, nullptr, nullptr, nullptr},
    {"value", get<cell_reads::value>, nullptr, nullptr, nullptr},
    {"formula", get<cell_reads::formula>, nullptr, nullptr, nullptr},
    {"style", get<cell_reads::style>, nullptr, nullptr, nullptr},
    {"data_type", get<cell_reads::data_type>, nullptr, nullptr, nullptr},
    {"is_formula", get<cell_reads::is_formula>, nullptr, nullptr, nullptr},
    {"is_value_bool", get<cell_reads::is_bool>, nullptr, nullptr, nullptr},
    {"is_value_numeric", get<cell_reads::is_numeric>, nullptr, nullptr, nullptr},
    {"is_value_integer", get<cell_reads::is_integer>, nullptr, nullptr, nullptr},
    {"is_value_datetime", get<cell_reads::is_datetime>, nullptr, nullptr, nullptr},
    {"is_value_empty", get<cell_reads::is_empty>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Cell>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Calling the type from Python raises TypeError; handles come from new_readable_cell.
PyType_Spec kSpec = {"vorka.readable.ReadableCell", sizeof(CellHandle), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

PyTypeObject* readable_cell_type() {
  static PyTypeObject* type = py::make_type(&kSpec, false);
  return type;
}

PyObject* new_readable_cell(core::CellRef cell) { return py::new_handle(readable_cell_type(), std::move(cell)); }

// The record a ReadableCell wraps, or nullptr when `obj` is not one.
core::Cell* readable_cell_record(PyObject* obj) {
  // A different type gives null without setting an exception, so the caller decides whether that
  // is an error. The pointer returned for a match is borrowed: no reference is added and no use is
  // taken, so `obj` must stay alive while it is used.
  if (!PyObject_TypeCheck(obj, readable_cell_type())) return nullptr;
  return &reinterpret_cast<CellHandle*>(obj)->record();
}

}  // namespace vorka
