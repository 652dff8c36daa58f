#pragma once
// Handles: the Python objects of the module's classes. A handle holds one
// counted reference to a shared native record and a use counter that makes
// shared and exclusive use of the handle visible (0 idle, >0 shared uses in
// progress, -1 one exclusive use).
#include <cstddef>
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

// Memory of freed handles of one record kind, kept for the next ones: a
// handle per Sheet.cell call is made and dropped by the million, and these
// skip the allocator. Touched only with the interpreter lock held. None are
// kept under AddressSanitizer, which should see every handle freed.
template <class T>
struct FreeHandles {
  static constexpr int kKept = 32;
  inline static void* blocks[kKept];
  inline static int count = 0;
};

// Makes a new handle of `type` over `ref`.
template <class T>
PyObject* new_handle(PyTypeObject* type, core::Ref<T> ref) {
  Handle<T>* h;
  if (FreeHandles<T>::count > 0 && type->tp_free == PyObject_Free) {
    h = static_cast<Handle<T>*>(FreeHandles<T>::blocks[--FreeHandles<T>::count]);
    PyObject_Init(reinterpret_cast<PyObject*>(h), type);
  } else {
    h = PyObject_New(Handle<T>, type);
    if (!h) return nullptr;
  }
  new (&h->ref) core::Ref<T>(std::move(ref));
  h->use = 0;
  return reinterpret_cast<PyObject*>(h);
}

// Records that free at least this many cells with them are destroyed with
// the interpreter lock released: dropping a book of a million cells takes
// tens of milliseconds, which other Python threads need not wait for. No
// other thread can reach a record whose last reference has gone, and its
// destruction touches nothing of the interpreter's.
inline constexpr std::size_t kFreeWithoutLockFrom = std::size_t{1} << 15;

template <class T>
using FreedCells = std::size_t (*)(const T&) noexcept;

// For records that hold no cells (a Cell, a Comment).
template <class T>
std::size_t no_cells(const T&) noexcept {
  return 0;
}

// Drops `ref`; when that was the last reference, destroys the record, with
// the interpreter lock released if `freed` counts enough cells in it.
template <class T, FreedCells<T> freed = &no_cells<T>>
void release_record(core::Ref<T>& ref) {
  T* p = ref.leak();
  if (!p || !p->release()) return;
  if (freed(*p) >= kFreeWithoutLockFrom) {
    PyThreadState* state = PyEval_SaveThread();
    delete p;
    // At interpreter exit this may end a thread other than the main one;
    // the record is gone by then, and the handle's memory goes with the
    // process.
    PyEval_RestoreThread(state);
    return;
  }
  delete p;
}

// tp_dealloc of a handle; `freed` as for release_record.
template <class T, FreedCells<T> freed = &no_cells<T>>
void handle_dealloc(PyObject* self) {
  auto* h = reinterpret_cast<Handle<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  release_record<T, freed>(h->ref);
  h->ref.~Ref();
#if !defined(__SANITIZE_ADDRESS__)
  if (type->tp_free == PyObject_Free && FreeHandles<T>::count < FreeHandles<T>::kKept) {
    FreeHandles<T>::blocks[FreeHandles<T>::count++] = self;
  } else {
    type->tp_free(self);
  }
#else
  type->tp_free(self);
#endif
  Py_DECREF(type);
}

// RAII use of a handle. acquire() fails with RuntimeError when the use
// conflicts with one in progress; the use ends with the guard.
//
// Which use a member takes is part of what callers see, not a consequence of
// what the member changes. Sheet.add_merge_cells, Sheet.add_comment and the
// two Comment setters take exclusive use, so they fail with "Already
// borrowed" while any other call on the same handle is in progress (a search
// that released the interpreter lock, say). Every other member takes shared
// use, the mutating ones too (delete_rows, set_value, ...): what keeps them
// sound is the record's own write lock, which they take for the change, not
// the handle's use counter.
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
  PyObject* release() {
    PyObject* o = o_;
    o_ = nullptr;
    return o;
  }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

}  // namespace py
