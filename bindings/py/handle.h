#pragma once
// Handles: the Python objects of the module's classes. A handle holds one
// counted reference to a shared native record and a use counter that makes
// shared and exclusive use of the handle visible (0 idle, >0 shared uses in
// progress, -1 one exclusive use).
#include <cstdint>
#include <new>

#include "bindings/py/compat.h"
#include "bindings/py/errors.h"
#include "core/ref.h"

namespace py {

template <class T>
struct Handle {
  PyObject_HEAD
  core::Ref<T> ref;
  std::int32_t use;

  T& record() const noexcept { return *ref; }
};

// Makes a new handle of `type` over `ref`.
template <class T>
PyObject* new_handle(PyTypeObject* type, core::Ref<T> ref) {
  auto* h = PyObject_New(Handle<T>, type);
  if (!h) return nullptr;
  new (&h->ref) core::Ref<T>(std::move(ref));
  h->use = 0;
  return reinterpret_cast<PyObject*>(h);
}

template <class T>
void handle_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<Handle<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  h->ref.~Ref();
  type->tp_free(self);
  Py_DECREF(type);
}

// RAII use of a handle. acquire() fails with RuntimeError when the use
// conflicts with one in progress; the use ends with the guard.
class SharedUse {
 public:
  SharedUse() = default;
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  ~SharedUse() {
    if (use_) --*use_;
  }
  bool acquire(std::int32_t& use) {
    if (use < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    ++use;
    use_ = &use;
    return true;
  }

 private:
  std::int32_t* use_ = nullptr;
};

class ExclusiveUse {
 public:
  ExclusiveUse() = default;
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  ~ExclusiveUse() {
    if (use_) *use_ = 0;
  }
  bool acquire(std::int32_t& use) {
    if (use != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    use = -1;
    use_ = &use;
    return true;
  }

 private:
  std::int32_t* use_ = nullptr;
};

// Tests `self` against the class and takes its use. Returns the handle or
// nullptr with an exception set.
template <class T, class Use>
Handle<T>* take(PyObject* self, PyTypeObject* type, const char* type_name, Use& use) {
  if (!PyObject_TypeCheck(self, type)) {
    raise_cast_error(self, type_name);
    return nullptr;
  }
  auto* h = reinterpret_cast<Handle<T>*>(self);
  if (!use.acquire(h->use)) return nullptr;
  return h;
}

// Owned reference that is released on scope exit. The forced unwind of a
// thread ended at interpreter exit (gil.h) runs this destructor on a thread
// that does not hold the interpreter lock; such unwinds happen only once
// the interpreter is being finalized, and from then on the reference is left
// alone (as the interpreter leaves the references of the C frames of such a
// thread). Releasing it could run Python code, which may end the thread
// too: hence noexcept(false).
class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* o) : o_(o) {}
  ~Owned() noexcept(false) {
    if (o_ && !vorka_is_finalizing()) Py_DECREF(o_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PyObject* get() const { return o_; }
  PyObject* release() { PyObject* o = o_; o_ = nullptr; return o; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

}  // namespace py
