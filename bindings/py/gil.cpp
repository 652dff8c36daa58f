#include "bindings/py/gil.h"

#include <pthread.h>

#include <atomic>

namespace py {

namespace {

std::atomic<unsigned long> g_main_thread{0};

void main_after_fork() noexcept { g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

// The check of work that keeps the lock.
void check_signals_held(void*) {
  if (PyErr_CheckSignals() < 0) throw ExceptionSet{};
}

}  // namespace

void note_main_thread() {
  unsigned long ident = PyThread_get_thread_ident();
  // The module may be imported on another thread than the main one.
  if (PyObject* threading = PyImport_ImportModule("threading")) {
    if (PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr)) {
      if (PyObject* id = PyObject_GetAttrString(main, "ident")) {
        const unsigned long v = PyLong_AsUnsignedLong(id);
        if (!PyErr_Occurred()) ident = v;
        Py_DECREF(id);
      }
      Py_DECREF(main);
    }
    Py_DECREF(threading);
  }
  PyErr_Clear();
  g_main_thread.store(ident, std::memory_order_relaxed);
  static const bool registered = pthread_atfork(nullptr, nullptr, main_after_fork) == 0;
  (void)registered;
}

bool on_main_thread() noexcept { return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed); }

SignalChecks::SignalChecks() noexcept : scope_(on_main_thread() ? check_signals_held : nullptr, nullptr) {}

namespace detail {

void check_signals_released(void* p) {
  auto& state = *static_cast<ReleasedState*>(p);
  // Taking the lock back makes the thread holding it hand it over; every
  // other interval is enough to stay well within a tenth of a second.
  if (++state.ticks % 2) return;
  PyEval_RestoreThread(state.thread);
  const int rc = PyErr_CheckSignals();
  state.thread = PyEval_SaveThread();
  if (rc < 0) throw ExceptionSet{};
}

}  // namespace detail

}  // namespace py
