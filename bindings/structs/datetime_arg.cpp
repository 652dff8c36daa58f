/*
 * Turns a Python datetime into the core's date-time by checking its type, refusing a tzinfo,
 * copying the fields and validating the result. The interpreter's datetime C interface is loaded
 * on first use and kept.
 */
#include "bindings/structs/datetime_arg.h"

#include <stdexcept>

#include "bindings/py/errors.h"

#include <datetime.h>

namespace vorka {

namespace {

PyDateTime_CAPI* datetime_api() {
  static PyDateTime_CAPI* api = nullptr;
  // A failed import leaves the pointer null, so the next call tries again. The Python error is
  // cleared because the C++ exception reports the failure instead.
  if (!api) {
    api = static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (!api) {
      PyErr_Clear();
      throw std::runtime_error("the host's datetime interface could not be loaded");
    }
  }
  return api;
}

}  // namespace

bool to_datetime(PyObject* o, const char* name, core::DateTime& out) {
  PyDateTime_CAPI* api = datetime_api();
  if (!PyObject_TypeCheck(o, api->DateTimeType)) {
    py::raise_cast_error(o, "datetime");
    py::wrap_argument_error(name);
    return false;
  }
  if (PyDateTime_DATE_GET_TZINFO(o) != Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected a datetime without tzinfo");
    py::wrap_argument_error(name);
    return false;
  }
  core::DateTime dt;
  dt.year = PyDateTime_GET_YEAR(o);
  dt.month = static_cast<std::uint8_t>(PyDateTime_GET_MONTH(o));
  dt.day = static_cast<std::uint8_t>(PyDateTime_GET_DAY(o));
  dt.hour = static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(o));
  dt.minute = static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(o));
  dt.second = static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(o));
  // Microseconds become nanoseconds: 250 gives 250000, and the largest, 999999, gives 999999000,
  // which fits 32 bits.
  dt.nanosecond = static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(o)) * 1000u;
  // Checking the date alone at midnight means a later failure must come from the time.
  core::DateTime date_only{dt.year, dt.month, dt.day, 0, 0, 0, 0};
  if (!core::datetime_is_valid(date_only)) {
    PyErr_SetString(PyExc_ValueError, "invalid or out-of-range date");
    return false;
  }
  if (!core::datetime_is_valid(dt)) {
    PyErr_SetString(PyExc_ValueError, "invalid or out-of-range time");
    return false;
  }
  out = dt;
  return true;
}

}  // namespace vorka
