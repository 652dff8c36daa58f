#pragma once
// Binding positional and keyword arguments of a METH_FASTCALL|METH_KEYWORDS
// call to parameter names, with the interpreter's usual error texts.
#include <array>

#include "bindings/py/compat.h"

namespace py {

struct Signature {
  const char* display;        // "get_letter_coordinate()" or "Sheet.cell()"
  const char* const* names;   // parameter names, positional order
  int count;                  // number of parameters
  int required;               // the first `required` have no default
  int positional_only = 0;    // the first `positional_only` cannot be given by keyword
  bool var_keywords = false;  // collect other keywords into a dict (**kwargs)
};

// Fills out[0..count) with borrowed references (nullptr for an omitted
// parameter with a default). With var_keywords, *kwargs receives a new dict
// of the keywords that name no parameter. Returns false with TypeError set.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject** kwargs = nullptr);
// The same for a call made with an argument tuple and a keyword dict (a
// type's tp_new): the arguments are laid out as a vectorcall's, so that the
// errors read the same as everywhere else. The references in out are
// borrowed from `args` and `kwargs`.
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <int N>
struct Params {
  Signature sig;
  std::array<PyObject*, (N > 0 ? N : 1)> v{};
  PyObject* operator[](int i) const { return v[static_cast<std::size_t>(i)]; }
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** kwargs = nullptr) {
    return py::bind(sig, args, nargs, kwnames, v.data(), kwargs);
  }
  bool bind_tuple(PyObject* args, PyObject* kwargs) { return py::bind_tuple(sig, args, kwargs, v.data()); }
};

}  // namespace py
