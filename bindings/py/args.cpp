/*
 * Sorts the arguments of a Python call into an array with one borrowed slot per parameter, or
 * raises the TypeError that fits. Both entry points end in bind: bind_tuple first lays its tuple
 * and dict out like a vectorcall. bind places the positional arguments, then the keywords, and
 * only then looks for required slots still empty. The assertions at the end check at compile time
 * how signature lines are parsed.
 */
#include "bindings/py/args.h"

#include <cstring>
#include <string>
#include <vector>

#include "bindings/py/errors.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"

namespace py {

namespace {

// Returns false so that bind can return the call itself. With 1 required of 3 and 4 given it reads
// "takes from 1 to 3 positional arguments but 4 were given".
bool too_many(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == sig.count) {
    PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given", sig.display, sig.count, given,
                 verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given", sig.display,
                 sig.required, sig.count, given, verb);
  }
  return false;
}

// Counts first, because the separators depend on the total: two names read 'a' and 'b', three read
// 'a', 'b', and 'c'.
bool missing(const Signature& sig, PyObject** out) {
  std::string names;
  int n = 0;
  int total = 0;
  for (int i = 0; i < sig.required; ++i)
    if (!out[i]) ++total;
  for (int i = 0; i < sig.required; ++i) {
    if (out[i]) continue;
    if (n > 0) {
      if (total == 2) names += " and ";
      else if (n == total - 1) names += ", and ";
      else names += ", ";
    }
    names += "'";
    names += sig.names[i];
    names += "'";
    ++n;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %d required positional %s: %s", sig.display, total,
               total == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

int find_param(const Signature& sig, PyObject* key) {
  Py_ssize_t len;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  if (!k) {
    // A key with no UTF-8 form, such as a lone surrogate, cannot equal a parameter name, so it
    // counts as unknown.
    PyErr_Clear();
    return -1;
  }
  for (int i = 0; i < sig.count; ++i) {
    if (static_cast<Py_ssize_t>(std::strlen(sig.names[i])) == len &&
        std::memcmp(sig.names[i], k, static_cast<std::size_t>(len)) == 0)
      return i;
  }
  return -1;
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
          PyObject** kwargs) {
  // Clears the flag bit a vectorcall may carry in nargs; a plain count passes unchanged.
  nargs = PyVectorcall_NARGS(nargs);
  if (nargs > sig.count) return too_many(sig, nargs);
  for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  PyObject* extra = nullptr;
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      // Keyword values follow the positional ones: with nargs 1 and kwnames ("b", "c"), b is
      // args[1] and c is args[2].
      PyObject* value = args[nargs + j];
      int i = find_param(sig, key);
      // A positional-only name given by keyword is treated as unknown: it goes into the extra dict
      // or is refused.
      if (i >= 0 && i < sig.positional_only) i = -1;
      if (i < 0) {
        if (!sig.var_keywords) {
          Py_XDECREF(extra);
          PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.display, key);
          return false;
        }
        if (!extra && !(extra = PyDict_New())) return false;
        if (PyDict_SetItem(extra, key, value) < 0) {
          Py_DECREF(extra);
          return false;
        }
        continue;
      }
      if (out[i]) {
        Py_XDECREF(extra);
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display, sig.names[i]);
        return false;
      }
      out[i] = value;
    }
  }
  for (int i = 0; i < sig.required; ++i) {
    if (!out[i]) {
      Py_XDECREF(extra);
      return missing(sig, out);
    }
  }
  if (sig.var_keywords && kwargs) {
    // The caller gets a dict of its own even when there were no other keywords.
    if (!extra && !(extra = PyDict_New())) return false;
    *kwargs = extra;
  } else {
    Py_XDECREF(extra);
  }
  return true;
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  std::vector<PyObject*> flat;
  flat.reserve(static_cast<std::size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  Owned kwnames(nkw > 0 ? PyTuple_New(nkw) : nullptr);
  if (nkw > 0) {
    if (!kwnames) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0, i = 0;
    // Names and values are added in the same pass, so the j-th name matches flat[nargs + j].
    // SET_ITEM takes over a reference, hence the new one for the key.
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(k));
      flat.push_back(v);
    }
  }
  return bind(sig, flat.data(), nargs, kwnames.get(), out);
}

// How signature lines (sig.h) read: every kind of parameter in one line.
namespace {
using Every = Sig<"f($self, a, b=\"x\", /, c=None, **kw)", "Text.">;
constexpr const Signature& kEvery = Every::signature<"T">;
static_assert(std::string_view(Every::doc) == "f($self, a, b=\"x\", /, c=None, **kw)\n--\n\nText.");
static_assert(std::string_view(Every::name) == "f" && std::string_view(kEvery.display) == "T.f()");
// Neither $self nor **kw counts as a parameter: a, b and c make 3, only a lacks a default, and a
// and b stand before the slash.
static_assert(kEvery.count == 3 && kEvery.required == 1 && kEvery.positional_only == 2 && kEvery.var_keywords);
static_assert(std::string_view(kEvery.names[1]) == "b" && std::string_view(kEvery.names[2]) == "c");
static_assert(std::string_view(Sig<"g()">::signature<"">.display) == "g()" && Sig<"g()">::count == 0);
}  // namespace

}  // namespace py
