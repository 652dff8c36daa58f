/*
 * Converts the Python objects of a call into C++ values, returning false when one does not fit.
 * Scalars have a short path for the common exact type and leave the rest to the interpreter's
 * conversion. The list forms run the scalar converters over each item, and the optional forms
 * treat a null pointer and None alike as absent. Text comes out as a view into the str itself or
 * into the caller's scratch buffer, so it must not outlive either.
 */
#include "bindings/py/convert.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "bindings/py/errors.h"
#include "core/utf8.h"

namespace py {

namespace {

// The value of an int of at most one digit (30 bits: every row and column
// number a sheet is written with), read in place; false for any other
// object, which takes the general conversion.
inline bool small_int(PyObject* o, long& v) noexcept {
  // Subclasses of int, bool among them, take the general path.
  if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
  v = static_cast<long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
  return true;
#else
  // Here the size is the digit count with the sign of the number: -5 has size -1 and digit 5,
  // giving -1 * 5. Zero has size 0 and its digit is not read.
  const Py_ssize_t size = Py_SIZE(o);
  if (size < -1 || size > 1) return false;
  v = size == 0 ? 0L : static_cast<long>(size) * static_cast<long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
  return true;
#endif
}

// The integer rules: read as a C long (honouring __index__), then check the
// range of the kind.
template <class T>
bool to_integer(PyObject* o, const char* name, T& out) {
  long v;
  if (!small_int(o, v)) {
    v = PyLong_AsLong(o);
    // -1 is also a valid result, so only a pending exception marks a failure.
    if (v == -1 && PyErr_Occurred()) {
      wrap_argument_error(name);
      return false;
    }
  }
  // For a 16-bit kind 65535 passes, while 65536 and -1 are out of range. out is written only after
  // this check.
  if (v < static_cast<long>(std::numeric_limits<T>::min()) || v > static_cast<long>(std::numeric_limits<T>::max()))
    return raise_out_of_range();
  out = static_cast<T>(v);
  return true;
}

bool is_numpy_bool(PyObject* o) {
  // Going by the type's name recognises NumPy's bool without importing NumPy; the name differs
  // between its releases.
  const char* n = Py_TYPE(o)->tp_name;
  return std::strcmp(n, "numpy.bool_") == 0 || std::strcmp(n, "numpy.bool") == 0;
}

template <class T, class Conv>
bool to_list(PyObject* o, const char* name, std::vector<T>& out, Conv conv) {
  // A str is a sequence too; without this test "AB" would be read as the items "A" and "B".
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_cast_error(o, "Sequence");
    wrap_argument_error(name);
    return false;
  }
  PyObject* fast = PySequence_Fast(o, "");
  if (!fast) {
    wrap_argument_error(name);
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  std::vector<T> items;
  items.reserve(static_cast<std::size_t>(n));
  // The size is read again each round because fast may be the caller's own list, and a conversion
  // can run Python code that shortens it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    T v{};
    if (!conv(PySequence_Fast_GET_ITEM(fast, i), name, v)) {
      Py_DECREF(fast);
      return false;
    }
    items.push_back(std::move(v));
  }
  Py_DECREF(fast);
  // out is replaced only once every item has converted, so a failure leaves it untouched.
  out = std::move(items);
  return true;
}

}  // namespace

bool to_u32(PyObject* o, const char* name, std::uint32_t& out) { return to_integer(o, name, out); }
bool to_u16(PyObject* o, const char* name, std::uint16_t& out) { return to_integer(o, name, out); }
bool to_i32(PyObject* o, const char* name, std::int32_t& out) { return to_integer(o, name, out); }

bool to_f64(PyObject* o, const char* name, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // Also takes ints and objects with __float__ or __index__. NaN and infinity pass through.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    wrap_argument_error(name);
    return false;
  }
  out = v;
  return true;
}

// Strict on purpose of type, not truth: 1, 0 and None are refused, only the two bool singletons
// and NumPy's bool pass.
bool to_bool(PyObject* o, const char* name, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  raise_cast_error(o, "bool");
  wrap_argument_error(name);
  return false;
}

bool to_text(PyObject* o, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    raise_cast_error(o, "str");
    wrap_argument_error(name);
    return false;
  }
  Py_ssize_t n;
  // The bytes belong to the str object, which keeps them for later calls, so the view is valid
  // only while that object lives.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) {
    wrap_argument_error(name);
    return false;
  }
  out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

bool to_opt_text(PyObject* o, const char* name, std::optional<std::string_view>& out) {
  // An empty str is not absent: it gives a set optional holding an empty view.
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::string_view v;
  if (!to_text(o, name, v)) return false;
  out = v;
  return true;
}

// Encodes without leaving a cached UTF-8 copy in the str. The failing returns here raise nothing
// themselves, and out may then hold unfinished bytes.
bool encode_str(PyObject* s, std::string& out) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyUnicode_IS_READY(s)) return false;
#endif
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  const void* data = PyUnicode_DATA(s);
  if (PyUnicode_IS_ASCII(s)) {
    out.assign(static_cast<const char*>(data), n);
    return true;
  }
  const int kind = PyUnicode_KIND(s);
  // Sized for the worst case first, then cut to the bytes really written.
  out.resize(core::utf8::max_size(n, kind));
  char* end;
  switch (kind) {
    case PyUnicode_1BYTE_KIND: end = core::utf8::encode(static_cast<const Py_UCS1*>(data), n, out.data()); break;
    case PyUnicode_2BYTE_KIND: end = core::utf8::encode(static_cast<const Py_UCS2*>(data), n, out.data()); break;
    default: end = core::utf8::encode(static_cast<const Py_UCS4*>(data), n, out.data()); break;
  }
  if (!end) return false;
  out.resize(static_cast<std::size_t>(end - out.data()));
  return true;
}

// Unlike the form without scratch, this one leaves no cached UTF-8 copy in a non-ASCII str. ASCII
// text needs no buffer, as its stored bytes already are UTF-8.
bool to_text(PyObject* o, const char* name, Utf8Scratch& scratch, std::string_view& out) {
  if (!PyUnicode_Check(o)) return to_text(o, name, out);  // the same error
#if PY_VERSION_HEX < 0x030C0000
  if (!PyUnicode_IS_READY(o)) return to_text(o, name, out);
#endif
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
  if (PyUnicode_IS_ASCII(o)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)), n);
    return true;
  }
  const int kind = PyUnicode_KIND(o);
  char* buf = scratch.room(core::utf8::max_size(n, kind));
  char* end;
  switch (kind) {
    case PyUnicode_1BYTE_KIND: end = core::utf8::encode(PyUnicode_1BYTE_DATA(o), n, buf); break;
    case PyUnicode_2BYTE_KIND: end = core::utf8::encode(PyUnicode_2BYTE_DATA(o), n, buf); break;
    default: end = core::utf8::encode(PyUnicode_4BYTE_DATA(o), n, buf); break;
  }
  // A surrogate: the interpreter's own conversion raises its usual error.
  if (!end) return to_text(o, name, out);
  out = std::string_view(buf, static_cast<std::size_t>(end - buf));
  return true;
}

bool to_opt_text(PyObject* o, const char* name, Utf8Scratch& scratch, std::optional<std::string_view>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  // emplace sets the optional before the conversion, so after a failure it is not empty; go by the
  // return value.
  return to_text(o, name, scratch, out.emplace());
}

bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  // Converting into a local first leaves out unchanged on failure. 0 is a value here, distinct
  // from absent.
  std::uint32_t v = 0;
  if (!to_u32(o, name, v)) return false;
  out = v;
  return true;
}

bool to_opt_u16(PyObject* o, const char* name, std::optional<std::uint16_t>& out) {
  if (!o || o == Py_None) {
    out.reset();
    return true;
  }
  std::uint16_t v = 0;
  if (!to_u16(o, name, v)) return false;
  out = v;
  return true;
}

bool to_u32_list(PyObject* o, const char* name, std::vector<std::uint32_t>& out) {
  // Each item is converted under the list's own parameter name, so an error does not tell which
  // item failed.
  return to_list(o, name, out, [](PyObject* i, const char* n, std::uint32_t& v) { return to_u32(i, n, v); });
}
bool to_u16_list(PyObject* o, const char* name, std::vector<std::uint16_t>& out) {
  return to_list(o, name, out, [](PyObject* i, const char* n, std::uint16_t& v) { return to_u16(i, n, v); });
}
bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  return to_list(o, name, out, [](PyObject* i, const char* n, std::string& v) {
    std::string_view s;
    if (!to_text(i, n, s)) return false;
    // Copied, because the view points into an item that the finished list does not keep alive.
    v.assign(s);
    return true;
  });
}

bool check_list(PyObject* o, const char* name) {
  // Subclasses of list pass, but a tuple does not, unlike in to_list.
  if (PyList_Check(o)) return true;
  raise_cast_error(o, "list");
  wrap_argument_error(name);
  return false;
}

bool check_instance(PyObject* o, PyTypeObject* type, const char* type_name, const char* name) {
  // Subclasses pass too; type_name serves only the error text.
  if (PyObject_TypeCheck(o, type)) return true;
  raise_cast_error(o, type_name);
  wrap_argument_error(name);
  return false;
}

}  // namespace py
