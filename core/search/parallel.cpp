#include "core/search/parallel.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace core {

namespace {

int configured_concurrency() {
  if (const char* env = std::getenv("VORKA_NUM_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v <= 4096) return static_cast<int>(v);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// ---- futex waits on a 32-bit atomic word, with a timeout --------------------

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept {
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000L};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Starts a thread with every signal blocked: signals meant for the process
// go to the threads of the program, whose system calls they interrupt (the
// interpreter relies on that to see Ctrl-C during a sleep). Returns false
// when the thread cannot be made.
template <class F>
bool start_thread(F&& f) noexcept {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool ok = true;
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (...) {
    ok = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// ---- one call of a form -----------------------------------------------------

constexpr std::uint32_t kClosed = 1u << 31;

// Shared by the calling thread and every request posted for it; the last of
// them to let go deletes it. A request taken after the caller closed it does
// nothing else.
struct GangState {
  GangState(detail::GangBody b, void* c, std::uint64_t gen, int r) noexcept
      : body(b), context(c), generation(gen), refs(r) {}

  const detail::GangBody body;
  void* const context;
  const std::uint64_t generation;
  std::atomic<int> refs;
  // kClosed once the caller stops admitting workers, plus the number of
  // workers inside the body.
  std::atomic<std::uint32_t> state{0};
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::exception_ptr error;

  void unref() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Run by a worker that took a request.
  void help() noexcept {
    std::uint32_t s = state.load(std::memory_order_relaxed);
    do {
      if (s & kClosed) return;
    } while (!state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed));
    try {
      body(context, false, stop);
    } catch (...) {
      std::lock_guard<std::mutex> g(error_mu);
      if (!error) error = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
    // The last worker out of a closed call wakes its caller.
    if (state.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) futex_wake_all(state);
  }
};

std::atomic<std::uint64_t> g_generation{0};

// ---- the workers --------------------------------------------------------------

class Pool {
 public:
  explicit Pool(int workers) : workers_(workers) {}

  // Queues `count` requests for g (each holding one of its references) and
  // returns how many were queued: none when no worker could be started.
  int post(GangState* g, int count) {
    {
      std::lock_guard<std::mutex> l(mu_);
      start_workers();
      if (started_ == 0) return 0;
      for (int i = 0; i < count; ++i) queue_.push_back(g);
    }
    if (count >= started_)
      cv_.notify_all();
    else
      for (int i = 0; i < count; ++i) cv_.notify_one();
    return count;
  }

 private:
  void start_workers() {
    while (started_ < workers_ && !failed_) {
      if (start_thread([this] { work(); }))
        ++started_;
      else
        failed_ = true;
    }
  }

  [[noreturn]] void work() noexcept {
    for (;;) {
      GangState* g;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        g = queue_.front();
        queue_.pop_front();
      }
      g->help();
      g->unref();
    }
  }

  const int workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<GangState*> queue_;
  int started_ = 0;
  bool failed_ = false;
};

// ---- the clock of the checks ----------------------------------------------

class Clock {
 public:
  // Makes sure g_tick advances once more, about kCheckIntervalMs from now.
  void want() noexcept {
    if (wanted_.load(std::memory_order_relaxed) || wanted_.exchange(true, std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!started_ && !failed_) {
      if (start_thread([this] { run(); }))
        started_ = true;
      else
        failed_ = true;  // no checks then: forms run to their end
    }
    cv_.notify_one();
  }

 private:
  [[noreturn]] void run() noexcept {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return wanted_.load(std::memory_order_relaxed); });
      }
      wanted_.store(false, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(kCheckIntervalMs));
      detail::g_tick.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> wanted_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool failed_ = false;
};

// ---- the pool of this process ---------------------------------------------

struct Runtime {
  Runtime() : pool(pool_concurrency() - 1), generation(g_generation.load()) {}
  Pool pool;
  Clock clock;
  const std::uint64_t generation;
};

std::atomic<Runtime*> g_runtime{nullptr};

// In the child of a fork only the forking thread exists: the workers, the
// clock and whatever they held are gone. The old runtime is left as it is
// (never freed, never used again) and a new one is made on demand.
void after_fork_in_child() noexcept {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  g_runtime.store(nullptr, std::memory_order_relaxed);
}

Runtime& runtime() {
  Runtime* r = g_runtime.load(std::memory_order_acquire);
  if (r) return *r;
  static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)registered;
  auto* fresh = new Runtime();
  if (g_runtime.compare_exchange_strong(r, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh;
  delete fresh;
  return *r;
}

struct CheckSlot {
  CheckFn fn = nullptr;
  void* context = nullptr;
};
thread_local CheckSlot t_check;

// Waits until no worker is inside g's body; g must be closed. With a check,
// runs it about every kCheckIntervalMs; its exception is the caller's to
// handle. Throws when a fork left the call without its workers.
void wait_for_workers(GangState& g, Checker* check) {
  for (;;) {
    const std::uint32_t s = g.state.load(std::memory_order_acquire);
    if ((s & ~kClosed) == 0) return;
    if (g.generation != g_generation.load(std::memory_order_relaxed))
      throw std::runtime_error("a search on the worker pool was cut short by fork()");
    futex_wait(g.state, s, kCheckIntervalMs);
    if (check) (*check)();
  }
}

}  // namespace

int pool_concurrency() {
  static const int n = configured_concurrency();
  return n;
}

CheckScope::CheckScope(CheckFn fn, void* context) noexcept : prev_fn_(t_check.fn), prev_context_(t_check.context) {
  t_check.fn = fn;
  t_check.context = context;
}

CheckScope::~CheckScope() {
  t_check.fn = prev_fn_;
  t_check.context = prev_context_;
}

Checker::Checker() : fn_(t_check.fn), context_(t_check.context) {
  if (fn_) {
    seen_ = detail::g_tick.load(std::memory_order_relaxed);
    runtime().clock.want();
  }
}

void Checker::fire() {
  seen_ = detail::g_tick.load(std::memory_order_relaxed);
  runtime().clock.want();
  fn_(context_);
}

namespace detail {

std::atomic<std::uint32_t> g_tick{0};

void run_gang(int helpers, GangBody body, void* context, Checker& check) {
  Runtime& rt = runtime();
  if (helpers < 0) helpers = 0;
  auto* g = new GangState(body, context, rt.generation, 1 + helpers);
  const int posted = helpers > 0 ? rt.pool.post(g, helpers) : 0;
  if (posted < helpers) g->refs.fetch_sub(helpers - posted, std::memory_order_relaxed);

  // Closes the call, tells its workers to stop and waits for them without
  // checks: used on the way out with an exception of the caller.
  auto abandon = [g] {
    g->stop.store(true, std::memory_order_relaxed);
    g->state.fetch_or(kClosed, std::memory_order_acq_rel);
    wait_for_workers(*g, nullptr);
    g->unref();
  };
  try {
    body(context, true, g->stop);
    g->state.fetch_or(kClosed, std::memory_order_acq_rel);
    wait_for_workers(*g, &check);
  } catch (...) {
    // Also the forced unwind of a thread being ended (abi::__forced_unwind),
    // which must go on: no worker may be left using the caller's frames.
    abandon();
    throw;
  }
  std::exception_ptr error = std::move(g->error);
  g->unref();
  if (error) std::rethrow_exception(error);
}

}  // namespace detail

}  // namespace core
