#pragma once
// One converter per argument kind. Each returns false with a Python
// exception set; a TypeError is reported as the argument error for `name`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/py/compat.h"

namespace py {

bool to_u32(PyObject* o, const char* name, std::uint32_t& out);
bool to_u16(PyObject* o, const char* name, std::uint16_t& out);
bool to_i32(PyObject* o, const char* name, std::int32_t& out);
bool to_f64(PyObject* o, const char* name, double& out);
bool to_bool(PyObject* o, const char* name, bool& out);
// A view of the str's UTF-8 form, valid while `o` lives.
bool to_text(PyObject* o, const char* name, std::string_view& out);
// None (or an omitted argument, o == nullptr) gives nullopt.
bool to_opt_text(PyObject* o, const char* name, std::optional<std::string_view>& out);

// Room for the UTF-8 form of a str that is read once. The interpreter keeps
// the UTF-8 form it makes of a non-ASCII str for as long as the str lives;
// for values that are copied into a cell and dropped, that copy is pure
// cost (a sheet written from a million Cyrillic labels would carry their
// UTF-8 forms twice). The overloads below write it here instead.
class Utf8Scratch {
 public:
  Utf8Scratch() = default;
  Utf8Scratch(const Utf8Scratch&) = delete;
  Utf8Scratch& operator=(const Utf8Scratch&) = delete;
  char* room(std::size_t n) {
    if (n <= sizeof small_) return small_;
    big_.resize(n);
    return big_.data();
  }

 private:
  char small_[256];
  std::string big_;
};
// The UTF-8 form of str `s`, written into `out` from the str's own storage.
// Unlike PyUnicode_AsUTF8AndSize it attaches no cached copy to the str,
// which would stay as long as the str lives. False, with no exception set,
// at a lone surrogate (or a str not yet ready).
bool encode_str(PyObject* s, std::string& out);

// As to_text and to_opt_text; the view is valid while `o` and `scratch` live.
// An ASCII str is viewed in place, any other one encoded into `scratch`.
bool to_text(PyObject* o, const char* name, Utf8Scratch& scratch, std::string_view& out);
bool to_opt_text(PyObject* o, const char* name, Utf8Scratch& scratch, std::optional<std::string_view>& out);
bool to_opt_u32(PyObject* o, const char* name, std::optional<std::uint32_t>& out);
bool to_opt_u16(PyObject* o, const char* name, std::optional<std::uint16_t>& out);
// Any sequence except str, each item converted in order.
bool to_u32_list(PyObject* o, const char* name, std::vector<std::uint32_t>& out);
bool to_u16_list(PyObject* o, const char* name, std::vector<std::uint16_t>& out);
bool to_text_list(PyObject* o, const char* name, std::vector<std::string>& out);
// A list or list subclass.
bool check_list(PyObject* o, const char* name);
// An instance of `type`; `type_name` is used in the cast error.
bool check_instance(PyObject* o, PyTypeObject* type, const char* type_name, const char* name);

// Result conversions.
inline PyObject* str_from(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}
inline PyObject* bool_from(bool b) { return Py_NewRef(b ? Py_True : Py_False); }
inline PyObject* none() { return Py_NewRef(Py_None); }

}  // namespace py
