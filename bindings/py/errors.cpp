/*
 * Turns failures of the bindings into pending Python exceptions; the caller still has to return
 * its own failure value. The bool functions return false, so a converter can raise and fail in one
 * statement. wrap_argument_error works as a second step, on an exception that is already pending.
 * The interpreter lock must be held throughout.
 */
#include "bindings/py/errors.h"

#include <string>

namespace py {

bool raise_cast_error(PyObject* obj, const char* target) {
  PyObject* qualname = PyType_GetQualName(Py_TYPE(obj));
  if (!qualname) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'<failed to extract type name>' object cannot be cast as '%s'", target);
    return false;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", qualname, target);
  Py_DECREF(qualname);
  return false;
}

void wrap_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // Takes the exception out of the pending slot, so that PyObject_Str runs with none set. If a
  // step below fails, its own error stays pending and the original is dropped.
  PyObject* cause = PyErr_GetRaisedException();
  PyObject* text = PyObject_Str(cause);
  if (!text) {
    Py_DECREF(cause);
    return;
  }
  PyObject* msg = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  if (!msg) {
    Py_DECREF(cause);
    return;
  }
  PyObject* exc = PyObject_CallOneArg(PyExc_TypeError, msg);
  Py_DECREF(msg);
  if (!exc) {
    Py_DECREF(cause);
    return;
  }
  Py_INCREF(cause);
  PyException_SetContext(exc, cause);  // steals the new reference
  PyException_SetCause(exc, cause);    // steals the original reference
  PyErr_SetRaisedException(exc);
}

bool raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, kOutOfRange);
  return false;
}

void raise_core_error(const core::Error& e) {
  // Stands for a kind that the switch does not list.
  PyObject* type = PyExc_RuntimeError;
  switch (e.kind) {
    case core::Error::Kind::Coordinate:
    case core::Error::Kind::Xlsx: type = PyExc_ValueError; break;
    case core::Error::Kind::Pattern: type = PyExc_RuntimeError; break;
  }
  PyErr_SetString(type, e.message.c_str());
}

PyObject* internal_failure_type() {
  // Holds its reference for the life of the process. It stays null when creation fails, so the
  // next call tries again.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("vorka.InternalFailure",
                                     "Raised when native code called from Python fails in a way it does not\n"
                                     "report as an ordinary error. Like SystemExit it derives from\n"
                                     "BaseException and is meant to propagate to the top of the program.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_internal_failure(const char* message) {
  PyObject* type = internal_failure_type();
  if (!type) return;  // creating the class failed; that error is set
  // A null message, as from the catch-all in guarded, or an empty one gets the fixed text.
  PyErr_SetString(type, message && *message ? message : "native code failed unexpectedly");
}

}  // namespace py
