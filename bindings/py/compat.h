#pragma once
// Newer C API functions on older interpreters, with the same behaviour.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#if PY_VERSION_HEX < 0x030C0000
static inline PyObject* PyErr_GetRaisedException(void) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

static inline void PyErr_SetRaisedException(PyObject* exc) {
  if (!exc) {
    PyErr_Clear();
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif

#if PY_VERSION_HEX < 0x030D0000
static inline int PyUnicode_EqualToUTF8AndSize(PyObject* unicode, const char* str, Py_ssize_t size) {
  Py_ssize_t len;
  const char* data = PyUnicode_AsUTF8AndSize(unicode, &len);
  if (!data) {
    PyErr_Clear();
    return 0;
  }
  return len == size && std::memcmp(data, str, static_cast<std::size_t>(size)) == 0;
}
#endif

#if PY_VERSION_HEX < 0x030E0000
// Before 3.14 a heap type is made immutable by its flag; setting it after
// creation and signalling the change has the same effect.
static inline int PyType_Freeze(PyTypeObject* type) {
  type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(type);
  return 0;
}
#endif

// True once the interpreter is being finalized: from then on a thread other
// than the finalizing one that asks for the interpreter lock is ended.
static inline int vorka_is_finalizing(void) {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}
