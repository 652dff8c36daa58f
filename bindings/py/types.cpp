/*
 * Builds heap types and publishes objects in a module, signalling failure by null or false with
 * the Python exception left set.
 */
#include "bindings/py/types.h"

namespace py {

PyTypeObject* make_type(PyType_Spec* spec, bool doc_is_none) {
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  if (!type) return nullptr;
  // A type whose spec has Py_TPFLAGS_IMMUTABLETYPE refuses attribute assignment, so None goes
  // straight into its dict.
  if (doc_is_none && PyDict_SetItemString(type->tp_dict, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  PyType_Freeze(type);
  return type;
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return false;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return false;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  // The name is listed last, so a failed assignment adds nothing to __all__.
  bool ok = key && PyObject_SetAttr(module, key, value) == 0 && PyList_Append(all, key) == 0;
  Py_XDECREF(key);
  Py_DECREF(all);
  Py_DECREF(value);
  return ok;
}

}  // namespace py
