#include "core/parallel/parallel.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/large_alloc.h"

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

// ---- futex waits on a 32-bit atomic word ----------------------------------------

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

// Sleeps while word holds expected, at most timeout_ms (no limit when
// negative); may also return early.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept {
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1'000'000L};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          timeout_ms < 0 ? nullptr : &ts, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Starts a thread with the asynchronous signals blocked: signals meant for
// the process go to the threads of the program, whose system calls they
// interrupt (the interpreter relies on that to see Ctrl-C during a sleep).
// Faults stay with the thread that causes them. Returns false when the
// thread cannot be made.
template <class F>
bool start_thread(F&& f) noexcept {
  sigset_t all, old;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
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

// How long a worker that ran out of requests keeps looking before it sleeps.
constexpr int kSpinMicros = 200;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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
    if (state.fetch_sub(1, std::memory_order_acq_rel) == (kClosed | 1)) futex_wake(state, INT_MAX);
  }
};

std::atomic<std::uint64_t> g_generation{0};

// ---- the workers --------------------------------------------------------------

// Requests wait in a queue under a mutex. Sleeping and waking go through a
// futex word of their own (an event count: a worker reads it before it
// looks at the queue and sleeps only while it is unchanged, and every post
// advances it after queueing), not through std::condition_variable, whose
// wait needs a newer C++ runtime than the wheel's platform tag promises.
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
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    // Either this sees a worker that is about to sleep and wakes it, or
    // that worker sees the new count and does not sleep.
    events_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake(events_, count);
    return count;
  }

 private:
  void start_workers() {
    while (started_ < workers_ && !failed_) {
      if (start_thread([this] { work(); })) ++started_;
      else failed_ = true;
    }
  }

  // The next request, or nullptr when the queue is empty.
  GangState* take() {
    std::lock_guard<std::mutex> l(mu_);
    if (queue_.empty()) return nullptr;
    GangState* g = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return g;
  }

  [[noreturn]] void work() noexcept {
    for (;;) {
      // Searches often come one after another: a worker that has just
      // finished looks for the next request a little while before it
      // sleeps, since waking a sleeping thread takes a good part of a
      // millisecond here.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
      for (int i = 1; queued_.load(std::memory_order_relaxed) == 0; ++i) {
        cpu_relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until) break;
      }
      GangState* g;
      for (;;) {
        const std::uint32_t seen = events_.load(std::memory_order_acquire);
        if ((g = take())) break;
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (events_.load(std::memory_order_seq_cst) == seen) futex_wait(events_, seen, -1);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
      }
      g->help();
      g->unref();
    }
  }

  const int workers_;
  std::mutex mu_;
  std::deque<GangState*> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for looking without the lock
  std::atomic<std::uint32_t> events_{0};
  std::atomic<int> sleepers_{0};
  int started_ = 0;
  bool failed_ = false;
};

// ---- the clock of the checks ----------------------------------------------

class Clock {
 public:
  // Makes sure g_tick advances once more, about kCheckIntervalMs from now.
  void want() noexcept {
    if (wanted_.load(std::memory_order_relaxed) || wanted_.exchange(1, std::memory_order_relaxed)) return;
    if (!started_.load(std::memory_order_acquire)) start();
    futex_wake(wanted_, 1);
  }

 private:
  void start() noexcept {
    std::lock_guard<std::mutex> l(mu_);
    if (started_.load(std::memory_order_relaxed) || failed_) return;
    if (start_thread([this] { run(); })) started_.store(true, std::memory_order_release);
    else failed_ = true;  // no checks then: forms run to their end
  }

  [[noreturn]] void run() noexcept {
    for (;;) {
      while (wanted_.load(std::memory_order_relaxed) == 0) futex_wait(wanted_, 0, -1);
      wanted_.store(0, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(kCheckIntervalMs));
      detail::g_tick.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint32_t> wanted_{0};
  std::atomic<bool> started_{false};
  std::mutex mu_;
  bool failed_ = false;
};

// ---- the prefaulting helper ------------------------------------------------

// One thread, started on the first request, that faults in the ranges it is
// given, oldest first. The lock is only ever tried by those who post: a
// caller never waits for the helper.
class Prefaulter {
 public:
  void post(void* p, std::size_t bytes) noexcept {
    {
      std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
      if (!l.owns_lock() || failed_ || count_ == kQueued) return;
      if (!started_) {
        if (!start_thread([this] { run(); })) {
          failed_ = true;
          return;
        }
        started_ = true;
      }
      queue_[(head_ + count_++) % kQueued] = Job{p, bytes};
    }
    events_.fetch_add(1, std::memory_order_release);
    futex_wake(events_, 1);
  }

 private:
  struct Job {
    void* p = nullptr;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kQueued = 8;

  [[noreturn]] void run() noexcept {
    for (;;) {
      const std::uint32_t seen = events_.load(std::memory_order_acquire);
      Job job;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (count_) {
          job = queue_[head_];
          head_ = (head_ + 1) % kQueued;
          --count_;
        }
      }
      if (job.p) prefault_for_write(job.p, job.bytes);
      else futex_wait(events_, seen, -1);
    }
  }

  std::mutex mu_;
  std::array<Job, kQueued> queue_{};
  std::size_t head_ = 0, count_ = 0;
  std::atomic<std::uint32_t> events_{0};
  bool started_ = false, failed_ = false;
};

// ---- the pool of this process ---------------------------------------------

struct Runtime {
  Runtime() : pool(pool_concurrency() - 1), generation(g_generation.load()) {}
  Pool pool;
  Clock clock;
  Prefaulter prefaulter;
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

void prefault_ahead(void* p, std::size_t bytes) noexcept {
  if (pool_concurrency() <= 1) return;
  try {
    runtime().prefaulter.post(p, bytes);
  } catch (const std::bad_alloc&) {  // no runtime yet, and no memory for one
  }
}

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
