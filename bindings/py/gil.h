#pragma once
// The interpreter lock around native work, and signals during searches.
//
// Signals. CPython runs Python signal handlers only on the main thread, with
// the interpreter lock held, when the program asks for them
// (PyErr_CheckSignals). A long search would otherwise see Ctrl-C only at its
// end. While a search runs on the main thread, its calling thread asks every
// core::kCheckIntervalMs (between two tested cells, never inside one): a
// search that holds the lock asks directly, one that released it takes the
// lock back for the question. The pool's workers never touch the
// interpreter: they only see the search's stop flag, which the calling
// thread sets when a handler raised. The handler's exception then ends the
// search (ExceptionSet carries it through the native frames) and the call
// returns with it, having changed nothing. A handler that does not raise
// lets the search go on.
//
// Ending threads. At interpreter exit, a thread that asks for the lock
// (PyEval_RestoreThread, or Python code switching threads) is ended by
// pthread_exit, which unwinds its stack with abi::__forced_unwind. That
// unwind must pass through every native frame: it is never caught for good
// (py::guarded rethrows it) and never meets a noexcept function, so no
// function here that may take the lock or run Python code is noexcept.
#include "bindings/py/compat.h"
#include "bindings/py/errors.h"
#include "core/parallel/parallel.h"

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace py {

// Records which thread is the interpreter's main thread: called once when the
// module is made (lock held); a forked child takes its only thread as main,
// as the interpreter does.
void note_main_thread();
// True on the thread that runs Python signal handlers. Needs no lock.
bool on_main_thread() noexcept;

// For work that keeps the interpreter lock: while alive on the main thread,
// the forms of the core check for signals on this thread.
class SignalChecks {
 public:
  SignalChecks() noexcept;
  SignalChecks(const SignalChecks&) = delete;
  SignalChecks& operator=(const SignalChecks&) = delete;

 private:
  core::CheckScope scope_;
};

namespace detail {
// The check of work that released the lock: takes it back briefly.
struct ReleasedState {
  PyThreadState* thread;
  unsigned ticks = 0;
};
void check_signals_released(void* state);
}  // namespace detail

// Runs f() without the interpreter lock and returns its result. Nothing in f
// may touch a Python object. On the main thread the forms of the core that f
// runs check for signals (see the top). An exception of f is rethrown once
// the lock is held again; the forced unwind of an ending thread is passed on
// without taking the lock.
template <class F>
auto without_gil(F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "without_gil needs a result");
  const bool main = on_main_thread();
  detail::ReleasedState state{PyEval_SaveThread()};
  std::optional<R> result;
  std::exception_ptr error;
  try {
    core::CheckScope scope(main ? detail::check_signals_released : nullptr, &state);
    result.emplace(f());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; it does not hold the lock
  } catch (...) {
    error = std::current_exception();
  }
  PyEval_RestoreThread(state.thread);  // may end this thread at exit: nothing is in flight here
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace py
