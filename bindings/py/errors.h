#pragma once
// Exceptions seen by Python callers: the cast error, the argument error, the
// integer range error, core error values, and the internal-failure exception
// raised when native code fails unexpectedly.
#include <cxxabi.h>

#include <exception>
#include <new>

#include "bindings/py/compat.h"
#include "core/error.h"

namespace py {

inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// TypeError "'<type qualname>' object cannot be cast as '<target>'"; returns false.
bool raise_cast_error(PyObject* obj, const char* target);

// When the pending exception is a TypeError, replaces it by a TypeError
// "argument '<name>': <original text>" whose __cause__ is the original.
// Other exceptions are left as they are.
void wrap_argument_error(const char* name);

bool raise_out_of_range();

// Pattern and JSON errors become RuntimeError, a text that is not a letter
// coordinate ValueError; the message is the error's description.
void raise_core_error(const core::Error& e);

// The exception class for unexpected native failures: derived from
// BaseException, created once per process on first use.
PyObject* internal_failure_type();
void raise_internal_failure(const char* message);

// Thrown through native frames when the Python exception that ends the call
// is already set (a signal handler raised during a search).
struct ExceptionSet {};

// Runs an entry point body, turning any escaping C++ exception into a Python
// exception: MemoryError for allocation failure, the internal-failure
// exception for anything else; ExceptionSet leaves the exception that is set.
//
// The forced unwind of a thread that the interpreter ends at exit (see
// gil.h) is passed on: swallowing it aborts the process. For the same reason
// these functions are not noexcept.
template <class R, class F>
inline R guarded(R failure, F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const ExceptionSet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure(nullptr);
  }
  return failure;
}

template <class F>
inline PyObject* guard(F&& body) {
  return guarded<PyObject*>(nullptr, std::forward<F>(body));
}

template <class F>
inline int guard_int(F&& body) {
  return guarded<int>(-1, std::forward<F>(body));
}

}  // namespace py
