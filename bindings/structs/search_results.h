#pragma once
// Converting search results to Python objects: cell records become new
// handles made by `make`, texts become str, nothing becomes None, and a core
// error value becomes its exception.
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/structs/handles.h"
#include "core/error.h"
#include "core/structs/cell.h"

namespace vorka {

template <class Make>
PyObject* to_result(core::CellRef r, Make make) {
  return r ? make(std::move(r)) : py::none();
}
template <class Make>
PyObject* to_result(std::vector<core::CellRef> v, Make make) {
  return list_of(v, make);
}
template <class Make>
PyObject* to_result(std::optional<std::string> s, Make) {
  return s ? py::str_from(*s) : py::none();
}
template <class Make>
PyObject* to_result(std::string s, Make) {
  return py::str_from(s);
}
template <class Make>
PyObject* to_result(std::vector<std::string> v, Make) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = py::str_from(v[i]);
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}
template <class T, class Make>
PyObject* to_result(core::Result<T> r, Make make) {
  if (!r.ok()) {
    py::raise_core_error(r.error());
    return nullptr;
  }
  return to_result(std::move(r).value(), make);
}

}  // namespace vorka
