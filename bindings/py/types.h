#pragma once
// Creating the module's heap types and adding names to a module together
// with its __all__ list.
#include "bindings/py/compat.h"

namespace py {

// Creates an immutable heap type from `spec`. When `doc_is_none`, the type's
// __doc__ is set to None (a doc made of a signature line only would otherwise
// read as ""), while __text_signature__ still comes from the signature line.
PyTypeObject* make_type(PyType_Spec* spec, bool doc_is_none);

// Sets `name` on `module` to `value` (stealing the reference) and appends the
// name to the module's __all__, creating the list when missing.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// Casts a METH_FASTCALL|METH_KEYWORDS function for a PyMethodDef.
template <class F>
inline PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

}  // namespace py
