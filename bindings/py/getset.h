#pragma once
// Building blocks for class files: reading a record under its lock and
// converting the copied result, and the common setter prologue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/handle.h"

namespace py {

inline PyObject* to_py(bool v) { return bool_from(v); }
inline PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(std::uint16_t v) { return PyLong_FromLong(v); }
inline PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(const std::string& v) { return str_from(v); }
inline PyObject* to_py(const std::optional<std::string>& v) { return v ? str_from(*v) : none(); }

// Deleting an attribute that has a setter.
inline bool refuse_delete(PyObject* value) {
  if (value) return false;
  PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
  return true;
}

// Copies a value out of a record under its read lock (Python objects are
// built only after the lock is released), then converts it.
template <class T, class Read>
PyObject* read_record(PyObject* self, PyTypeObject* type, const char* type_name, Read&& read) {
  return guard([&]() -> PyObject* {
    SharedUse use;
    Handle<T>* h = take<T>(self, type, type_name, use);
    if (!h) return nullptr;
    auto v = [&] {
      core::ReadGuard g(h->record().lock());
      return read(h->record());
    }();
    return to_py(v);
  });
}

}  // namespace py
