// vorka.Cell: a handle over one cell record of a sheet. Changes made through
// it are changes to the sheet (and to every other handle of the record).
#include "bindings/py/convert.h"
#include "bindings/py/getset.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/cell_reads.h"
#include "bindings/structs/datetime_arg.h"
#include "bindings/structs/handles.h"

namespace vorka {

namespace {

using CellHandle = py::Handle<core::Cell>;

// The reader is a template argument because a getset entry needs a plain function pointer:
// get<cell_reads::row> and get<cell_reads::column> are two separate C functions.
template <auto Read>
PyObject* get(PyObject* self, void*) {
  return py::read_record<core::Cell>(self, cell_type(), "Cell", Read);
}

// Setters convert the assigned text first, then take the handle's use and
// change the record under its write lock.
template <class Apply>
int set_text(PyObject* self, PyObject* value, Apply apply) {
  // A setter reports failure as -1 rather than null, hence guard_int here and guard in the
  // methods.
  return py::guard_int([&]() -> int {
    // Python calls the setter with a null value for `del cell.value`, so this check has to come
    // before the conversion.
    if (py::refuse_delete(value)) return -1;
    py::Utf8Scratch scratch;
    std::string_view text;
    if (!py::to_text(value, "value", scratch, text)) return -1;
    py::SharedUse use;
    CellHandle* h = py::take<core::Cell>(self, cell_type(), "Cell", use);
    if (!h) return -1;
    // The view does not own its characters, so the record is given a string of its own. Copying
    // before the lock is taken keeps the allocation out of the locked section.
    std::string copy(text);
    core::WriteGuard g(h->record().lock());
    apply(h->record(), std::move(copy));
    return 0;
  });
}

// The property hands over text and leaves the choice of value to assign_from_text; the set_value_*
// methods below build a value of a stated type instead.
int set_value(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, [](core::Cell& c, std::string t) { c.assign_from_text(t); });
}
// Both changes run inside the one write lock that set_text holds, so a reader that takes the read
// lock cannot see the new formula with the old code character.
int set_formula(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, [](core::Cell& c, std::string t) {
    c.set_formula(t);
    c.set_code_char('f');
  });
}
int set_style(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, [](core::Cell& c, std::string t) { c.set_style(t); });
}
int set_hidden_value(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, [](core::Cell& c, std::string t) { c.set_hidden_value(t); });
}

// The set_value_* methods: bind `value`, take shared use, convert, assign.
template <class S, class Convert>
PyObject* set_value_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Convert convert) {
  // "Cell" is the owner name for binding errors, which therefore speak of, for example,
  // "Cell.set_value_number()".
  return py::call<S, "Cell">(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    py::SharedUse use;
    CellHandle* h = py::take<core::Cell>(self, cell_type(), "Cell", use);
    if (!h) return nullptr;
    core::Value v;
    // Conversion fills a local value before the write lock is taken. If it fails, the method
    // returns with the exception set and the record unchanged, and no Python object is examined
    // while the lock is held.
    if (!convert(p[0], v)) return nullptr;
    core::WriteGuard g(h->record().lock());
    h->record().assign(std::move(v));
    return py::none();
  });
}

using SetValueNumberSig = py::Sig<"set_value_number($self, value)">;
PyObject* set_value_number(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_value_method<SetValueNumberSig>(self, args, nargs, kw, [](PyObject* o, core::Value& v) {
    double d;
    if (!py::to_f64(o, "value", d)) return false;
    v = core::Value::of_number(d);
    return true;
  });
}

using SetValueTextSig = py::Sig<"set_value_text($self, value)">;
// The text becomes a text value directly, without passing through assign_from_text as an
// assignment to the `value` property does.
PyObject* set_value_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_value_method<SetValueTextSig>(self, args, nargs, kw, [](PyObject* o, core::Value& v) {
    py::Utf8Scratch scratch;
    std::string_view t;
    if (!py::to_text(o, "value", scratch, t)) return false;
    v = core::Value::of_text(t);
    return true;
  });
}

using SetValueIntegerSig = py::Sig<"set_value_integer($self, value)">;
// The argument has to fit a signed 32-bit integer: 2147483647 is the largest that the local can
// hold, and larger numbers need set_value_number.
PyObject* set_value_integer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_value_method<SetValueIntegerSig>(self, args, nargs, kw, [](PyObject* o, core::Value& v) {
    std::int32_t i;
    if (!py::to_i32(o, "value", i)) return false;
    v = core::Value::of_integer(i);
    return true;
  });
}

using SetValueBoolSig = py::Sig<"set_value_bool($self, value)">;
PyObject* set_value_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_value_method<SetValueBoolSig>(self, args, nargs, kw, [](PyObject* o, core::Value& v) {
    bool b;
    if (!py::to_bool(o, "value", b)) return false;
    v = core::Value::of_boolean(b);
    return true;
  });
}

using SetValueDatetimeSig = py::Sig<"set_value_datetime($self, value)">;
// Uses the bindings' own to_datetime, not a py:: converter; like the others it returns false on
// failure, which ends the call before the cell is touched.
PyObject* set_value_datetime(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return set_value_method<SetValueDatetimeSig>(self, args, nargs, kw, [](PyObject* o, core::Value& v) {
    core::DateTime dt;
    if (!to_datetime(o, "value", dt)) return false;
    v = core::Value::of_datetime(dt);
    return true;
  });
}

// The text is put together under the read lock and turned into a Python str after the inner block
// has released it.
PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    CellHandle* h = py::take<core::Cell>(self, cell_type(), "Cell", use);
    if (!h) return nullptr;
    std::string text;
    {
      core::ReadGuard g(h->record().lock());
      text = "Cell, Coords: " + cell_reads::debug(h->record());
    }
    return py::str_from(text);
  });
}

// An entry with a null setter is read-only, and assigning to it raises AttributeError. Only value,
// formula, style and hidden_value can be assigned; the type tests follow from the stored value.
PyGetSetDef kGetSet[] = {
    {"row", get<cell_reads::row>, nullptr, nullptr, nullptr},
    {"column", get<cell_reads::column>, nullptr, nullptr, nullptr},
    {"letter", get<cell_reads::letter>, nullptr, nullptr, nullptr},
    {"value", get<cell_reads::value>, set_value, nullptr, nullptr},
    {"formula", get<cell_reads::formula>, set_formula, nullptr, nullptr},
    {"style", get<cell_reads::style>, set_style, nullptr, nullptr},
    {"data_type", get<cell_reads::data_type>, nullptr, nullptr, nullptr},
    {"hidden_value", get<cell_reads::hidden_value>, set_hidden_value, nullptr, nullptr},
    {"is_formula", get<cell_reads::is_formula>, nullptr, nullptr, nullptr},
    {"is_value_bool", get<cell_reads::is_bool>, nullptr, nullptr, nullptr},
    {"is_value_numeric", get<cell_reads::is_numeric>, nullptr, nullptr, nullptr},
    {"is_value_integer", get<cell_reads::is_integer>, nullptr, nullptr, nullptr},
    {"is_value_datetime", get<cell_reads::is_datetime>, nullptr, nullptr, nullptr},
    {"is_value_empty", get<cell_reads::is_empty>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kMethods[] = {
    py::def<SetValueNumberSig>(set_value_number),     py::def<SetValueTextSig>(set_value_text),
    py::def<SetValueIntegerSig>(set_value_integer),   py::def<SetValueBoolSig>(set_value_bool),
    py::def<SetValueDatetimeSig>(set_value_datetime), {nullptr, nullptr, 0, nullptr},
};

// There is neither a tp_new nor a doc slot here, so __doc__ is already None and make_type is
// called with doc_is_none false.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Cell>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Calling vorka.Cell() from Python raises TypeError, so handles come from new_cell over an
// existing record. Without Py_TPFLAGS_BASETYPE the class cannot be subclassed either, which keeps
// the instance layout exactly that of CellHandle.
PyType_Spec kSpec = {"vorka.Cell", sizeof(CellHandle), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// The static makes the type once, on first use; creating it again would give a second class that
// handles of the first do not match.
PyTypeObject* cell_type() {
  static PyTypeObject* type = py::make_type(&kSpec, false);
  return type;
}

// Takes the reference by value and moves it into the handle, which then shares the record with the
// sheet instead of copying the cell.
PyObject* new_cell(core::CellRef cell) { return py::new_handle(cell_type(), std::move(cell)); }

}  // namespace vorka
