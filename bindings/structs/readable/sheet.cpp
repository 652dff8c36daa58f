// vorka.readable.ReadableSheet: a read-only handle over a sheet snapshot held
// by a Finder. Its searches release the interpreter lock (sheet_searches.cpp).
#include <string>

#include "bindings/py/convert.h"
#include "bindings/py/getset.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/structs/sheet_methods.h"

namespace vorka {

namespace {

using SheetHandle = py::Handle<core::Sheet>;

// Read is a compile-time argument, so each of the four plain attributes gets its own getter
// function from this one body.
template <auto Read>
PyObject* get(PyObject* self, void*) {
  return py::read_record<core::Sheet>(self, readable_sheet_type(), "ReadableSheet", Read);
}

std::string name(const core::Sheet& s) { return s.name; }
std::string state(const core::Sheet& s) { return s.sheet_state; }
std::uint32_t max_row(const core::Sheet& s) { return s.max_row(); }
std::uint16_t max_column(const core::Sheet& s) { return s.max_column(); }

// Supplies the type and class name for the members below. `use` belongs to the caller, so the
// shared use lasts as long as the caller's scope, not just this call.
SheetHandle* take(PyObject* self, py::SharedUse& use) {
  return py::take<core::Sheet>(self, readable_sheet_type(), "ReadableSheet", use);
}

PyObject* cells(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = take(self, use);
    if (!h) return nullptr;
    // `refs` is a local vector, so list_of can move the references out of it without changing the
    // sheet. Each read of the attribute makes a new list with new handles.
    auto refs = sorted_cell_refs(h->record());
    return list_of(refs, new_readable_cell);
  });
}

PyObject* merge_cells(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = take(self, use);
    if (!h) return nullptr;
    return merged_ranges_of(h->record());
  });
}

using GetValueCellSig = py::Sig<"get_value_cell($self, row, col)">;
PyObject* get_value_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return py::call<GetValueCellSig, "ReadableSheet">(args, nargs, kw, [&](auto& p) -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = take(self, use);
    if (!h) return nullptr;
    std::uint32_t row;
    std::uint16_t col;
    // || stops at the first failure, so a bad row returns before the column is converted and a
    // single exception is set. `row` and `col` are read below just when both conversions
    // succeeded.
    if (!py::to_u32(p[0], "row", row) || !py::to_u16(p[1], "col", col)) return nullptr;
    return py::str_from(value_at(h->record(), row, col));
  });
}

PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = take(self, use);
    if (!h) return nullptr;
    py::Owned qualname(PyType_GetQualName(Py_TYPE(self)));
    if (!qualname) return nullptr;
    std::string text;
    {
      core::ReadGuard g(h->record().lock());
      // Name and count are read under the same guard, so they belong together. A sheet named Data
      // with 12 cells reads "ReadableSheet (Data) cells: 12".
      text = " (" + h->record().name + ") cells: " + std::to_string(h->record().cells.size());
    }
    py::Owned tail(py::str_from(text));
    if (!tail) return nullptr;
    return PyUnicode_Concat(qualname.get(), tail.get());
  });
}

PyGetSetDef kGetSet[] = {
    {"name", get<name>, nullptr, nullptr, nullptr},       {"sheet_state", get<state>, nullptr, nullptr, nullptr},
    {"max_row", get<max_row>, nullptr, nullptr, nullptr}, {"max_column", get<max_column>, nullptr, nullptr, nullptr},
    {"cells", cells, nullptr, nullptr, nullptr},          {"merge_cells", merge_cells, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the type at run time because its method table joins get_value_cell with the search
// methods that another function supplies. Everything the type is made from is static: Python's
// method descriptors keep pointers to the PyMethodDef entries.
PyTypeObject* create() {
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> m = {
        py::def<GetValueCellSig>(get_value_cell),
    };
    for (const PyMethodDef& d : readable_sheet_search_methods()) m.push_back(d);
    // The null entry ends the table, so it is added after the searches; a method placed behind it
    // would not be seen. The vector must not grow later, since that could move the entries the
    // type points to.
    m.push_back({nullptr, nullptr, 0, nullptr});
    return m;
  }();
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Sheet, &core::cells_freed_with>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_getset, kGetSet},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  static PyType_Spec spec = {"vorka.readable.ReadableSheet", sizeof(SheetHandle), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return py::make_type(&spec, false);
}

}  // namespace

PyTypeObject* readable_sheet_type() {
  // `create` runs once, on the first call, and later calls return the same type object. The type
  // checks in `get` and `take` depend on that.
  static PyTypeObject* type = create();
  return type;
}

PyObject* new_readable_sheet(core::SheetRef sheet) { return py::new_handle(readable_sheet_type(), std::move(sheet)); }

}  // namespace vorka
