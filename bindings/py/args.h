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

// The arguments of one call, bound through `sig`: p[i] is the i-th parameter
// (nullptr for an omitted one with a default); with var_keywords, kwargs is
// the dict of the other keywords, owned until the Params is dropped. Made by
// py::call and py::call_tuple (sig.h).
template <int N>
class Params {
 public:
  explicit Params(const Signature& sig) : sig_(sig) {}
  ~Params() { Py_XDECREF(kwargs); }
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  PyObject* operator[](int i) const { return v_[static_cast<std::size_t>(i)]; }
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::bind(sig_, args, nargs, kwnames, v_.data(), sig_.var_keywords ? &kwargs : nullptr);
  }
  bool bind_tuple(PyObject* args, PyObject* kw) { return py::bind_tuple(sig_, args, kw, v_.data()); }

  PyObject* kwargs = nullptr;

 private:
  const Signature& sig_;
  std::array<PyObject*, (N > 0 ? N : 1)> v_{};
};

}  // namespace py
