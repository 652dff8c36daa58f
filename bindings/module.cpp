// PyInit__vorka and the module body: registers the classes, functions and
// constants of _vorka and builds the submodule vorka.readable, once per
// process.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "bindings/classes.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/xlsx/functions.h"
#include "core/ref.h"
#include "core/structs/coordinate.h"
#include "core/structs/sheet.h"

namespace {

// The package version, passed in by the build from pyproject.toml.
constexpr const char* kVersion = VORKA_VERSION;

// METH_NOARGS still passes two arguments, the second of them null, so both go unnamed.
PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

// A new str from ASCII bytes, without going through the UTF-8 decoder.
PyObject* ascii_str(const char* data, std::size_t n) {
  // The limit 127 makes a compact ASCII str of one byte per character, which the copy fills
  // directly. Every byte of data must be below 128.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
  if (s) std::memcpy(PyUnicode_DATA(s), data, n);
  return s;
}

using ColumnNumberToLetterSig = py::Sig<"column_number_to_letter(col)", "Преобразование номера колонки в букву.">;
PyObject* column_number_to_letter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call<ColumnNumberToLetterSig>(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    std::uint16_t col;
    if (!py::to_u16(p[0], "col", col)) return nullptr;
    // Column names are few and immutable: each is made once and shared,
    // like the interpreter's own cache of one-character strings.
    static PyObject* cache[65536];
    // The slot keeps its own reference and callers get a new one. A failed creation leaves the
    // slot null, so the next call for that column tries again.
    PyObject*& cached = cache[col];
    if (!cached) {
      // Four letters are enough for a 16-bit column: up to three letters give 26 + 676 + 17576 =
      // 18278 names, four far more than 65536.
      char buf[4];
      cached = ascii_str(buf, core::column_letters(col, buf));
      if (!cached) return nullptr;
    }
    return Py_NewRef(cached);
  });
}

using GetLetterCoordinateSig =
    py::Sig<"get_letter_coordinate(row, col)", "Преобразование номера колонки в координату.">;
PyObject* get_letter_coordinate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call<GetLetterCoordinateSig>(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    std::uint32_t row;
    std::uint16_t col;
    if (!py::to_u32(p[0], "row", row) || !py::to_u16(p[1], "col", col)) return nullptr;
    // Holds at most 4 letters and the 10 digits of 4294967295.
    char buf[16];
    std::size_t n = core::column_letters(col, buf);
    std::uint32_t r = row;
    char digits[10];
    std::size_t d = 0;
    // Digits come out lowest first: 120 gives '0', '2', '1', and the next loop copies them back to
    // front. Testing at the end lets row 0 still write one digit.
    do {
      digits[d++] = static_cast<char>('0' + r % 10);
      r /= 10;
    } while (r);
    while (d) buf[n++] = digits[--d];
    return ascii_str(buf, n);
  });
}

#ifdef VORKA_DEBUG_RECORDS
// Debug builds only: the number of live native records, for leak tests.
PyObject* debug_live_records(PyObject*, PyObject*) { return PyLong_FromLongLong(core::live_records()); }
#endif

PyMethodDef kMainFunctions[] = {
    {"version", version, METH_NOARGS,
     "version()\n--\n\nReturns the version of the underlying pelmo library.\n\nReturns\n-------\n"
     "version : str\n  The version of the underlying pelmo library.\n"},
    py::def<ColumnNumberToLetterSig>(column_number_to_letter),
    py::def<GetLetterCoordinateSig>(get_letter_coordinate),
#ifdef VORKA_DEBUG_RECORDS
    {"_debug_live_records", debug_live_records, METH_NOARGS,
     "_debug_live_records()\n--\n\nNumber of live native records (debug builds only)."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

bool add_function(PyObject* module, PyMethodDef* def) {
  PyObject* modname = PyModule_GetNameObject(module);
  if (!modname) return false;
  // The name becomes the function's __module__; functions of the submodule get "readable" there.
  PyObject* fn = PyCFunction_NewEx(def, module, modname);
  Py_DECREF(modname);
  if (def->ml_name[0] == '_') {
    // Private helpers stay out of __all__.
    if (!fn) return false;
    // PyModule_AddObject takes over the reference only on success, so the failing path drops fn
    // itself.
    if (PyModule_AddObject(module, def->ml_name, fn) == 0) return true;
    Py_DECREF(fn);
    return false;
  }
  return py::add_to_module(module, def->ml_name, fn);
}

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  if (!type) return false;
  // The getter hands out one shared type object, so the module needs a reference of its own.
  Py_INCREF(type);
  return py::add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "_vorka", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* build_readable() {
  py::Owned sub(PyModule_New("readable"));
  if (!sub) return nullptr;
  if (PyObject_SetAttrString(sub.get(), "__doc__", Py_None) < 0) return nullptr;
  for (const auto& [name, type] : vorka::readable_types()) {
    if (!add_type(sub.get(), name, type())) return nullptr;
  }
  for (PyMethodDef* def = vorka::readable_functions(); def->ml_name; ++def) {
    if (!add_function(sub.get(), def)) return nullptr;
  }
  return sub.release();
}

// Stops at the first step that fails; PyInit__vorka then drops the partly filled module.
bool module_body(PyObject* m) {
  py::note_main_thread();
  if (!py::add_to_module(m, "__version__", PyUnicode_FromString(kVersion))) return false;
  for (const auto& [name, type] : vorka::main_types()) {
    if (!add_type(m, name, type())) return false;
  }
  for (PyMethodDef* def = kMainFunctions; def->ml_name; ++def) {
    if (!add_function(m, def)) return false;
  }
  // The private entry points of the package module vorka.xlsx.
  for (PyMethodDef* def = vorka::xlsx_functions(); def->ml_name; ++def) {
    if (!add_function(m, def)) return false;
  }
  if (!py::add_to_module(m, "DEFAULT_ROW_HEIGHT", PyFloat_FromDouble(core::kDefaultRowHeight))) return false;
  if (!py::add_to_module(m, "DEFAULT_COLUMN_WIDTH", PyFloat_FromDouble(core::kDefaultColumnWidth))) return false;
  PyObject* sub = build_readable();
  if (!sub) return false;
  // One reference is for add_to_module to use up, the other keeps sub alive until sys.modules
  // holds it.
  Py_INCREF(sub);
  if (!py::add_to_module(m, "readable", sub)) {
    Py_DECREF(sub);
    return false;
  }
  // Import looks in sys.modules first, so this entry makes vorka.readable importable by its dotted
  // name. It comes last, so that a failure in an earlier step leaves no entry behind.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* key = PyUnicode_FromString("vorka.readable");
  if (!key) {
    Py_DECREF(sub);
    return false;
  }
  bool ok = modules && PyObject_SetItem(modules, key, sub) == 0;
  // PySys_GetObject returns null without raising, so the error is set here.
  if (!modules) PyErr_SetString(PyExc_RuntimeError, "sys.modules is not available");
  Py_DECREF(key);
  Py_DECREF(sub);
  return ok;
}

// -1 means that no interpreter has loaded the module yet.
std::atomic<std::int64_t> g_first_interpreter{-1};
std::mutex g_build_mutex;
// A strong reference that is never released, set only after a complete build and under
// g_build_mutex.
PyObject* g_module = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vorka(void) {
  return py::guard([]() -> PyObject* {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    std::int64_t expected = -1;
    // The first caller stores its id. Later the exchange fails and puts the stored id in expected:
    // with 0 stored, interpreter 0 passes and interpreter 1 gets the ImportError.
    if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "_vorka does not support sub-interpreters: it is already loaded in another "
                      "interpreter of this process");
      return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    // Another thread may be building the module; wait for it without
    // holding the interpreter lock.
    py::without_gil([] {
      // Blocking here with the interpreter lock held could deadlock: the building thread may give
      // that lock up during module_body and need it back before it can unlock the mutex.
      g_build_mutex.lock();
      return true;
    });
    // Takes over the mutex locked above, so that every return unlocks it.
    std::unique_lock<std::mutex> lock(g_build_mutex, std::adopt_lock);
    if (g_module) return Py_NewRef(g_module);
    PyObject* m = PyModule_Create(&kModuleDef);
    if (!m) return nullptr;
    if (!module_body(m)) {
      Py_DECREF(m);
      return nullptr;
    }
    // One reference stays here and one goes to the caller. A failed build never gets this far, so
    // the next import starts afresh.
    g_module = Py_NewRef(m);
    return m;
  });
}
