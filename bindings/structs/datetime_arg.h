#pragma once
// The argument conversion from a Python datetime to the core's date-time, for
// the members that take one. It lives here rather than in the reusable
// toolkit of bindings/py, which knows nothing of the core's records.
#include "bindings/py/compat.h"
#include "core/structs/value.h"

namespace vorka {

// A datetime.datetime (or subclass) without tzinfo; false with TypeError
// (named for the argument) or ValueError set otherwise.
bool to_datetime(PyObject* o, const char* name, core::DateTime& out);

}  // namespace vorka
