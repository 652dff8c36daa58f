#pragma once
// The process-wide worker pool and the data-parallel forms the searches use:
// find-first (lowest position wins, early stop), order-preserving
// filter-collect and filter-map-collect, and sort. Inputs below a cutoff run
// sequentially on the calling thread: waking the pool costs more than
// scanning a few thousand cells.
//
// How a form runs on the pool. The calling thread is always one of the
// scanners: it posts up to pool_concurrency() - 1 requests for help to the
// pool's workers and then claims blocks of the input itself until none are
// left. A worker that takes a request joins the same claiming, unless the
// caller has already finished, in which case the request is dropped. So:
// - a caller never runs work of another call, and never waits for a worker
//   that has not started on its own call: while every worker is busy with a
//   long search of another thread, a short search runs alone on its calling
//   thread at its single-thread speed;
// - the caller waits only for the workers that are scanning a block of its
//   own call, and tells them to stop as soon as it has to give up (a check
//   threw, see CheckScope) or one of them failed.
//
// The pool holds plain threads of its own. A process forked while a form was
// running keeps none of them and finds the pool's locks in whatever state they
// were: the child therefore forgets the whole pool (it is leaked, never
// touched again) and builds a new one on its first form. (A form that was
// running on the forking thread itself, say in a signal handler that forked,
// lost its workers' blocks: it ends with std::runtime_error in the child.)
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

namespace core {

// The number of threads a form runs on, the calling one included: the value
// of VORKA_NUM_THREADS when that is a positive integer, else the number of
// processors available to the process.
int pool_concurrency();

inline constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

// Below this many positions a scan runs on the calling thread.
inline constexpr std::size_t kParallelCutoff = 16384;
// Positions a thread claims at a time.
inline constexpr std::size_t kBlock = 4096;

// ---- help with fresh memory -------------------------------------------------

// Faults the pages of [p, p + bytes) in for writing on a helper thread of the
// pool, for memory the caller is about to fill: the kernel maps and clears
// them on another processor meanwhile, rather than one page fault at a time
// in the caller's way. Faulting a page in never changes what it holds, so
// the caller may write to the range meanwhile. Does nothing when the pool
// runs on one thread, when the helper is a few requests behind, or when it
// cannot be started: the writes then fault as usual.
void prefault_ahead(void* p, std::size_t bytes) noexcept;

// ---- interruption ----------------------------------------------------------

// A check of the calling thread: returns to let the form go on, or throws to
// end it. The exception leaves the form (and the operation around it) after
// every worker scanning for that form has stopped; the form's result is lost.
using CheckFn = void (*)(void* context);

// While a CheckScope lives, every form started on its thread runs its check
// on that thread, between two tests of positions (never inside one), about
// every kCheckIntervalMs (a clock thread of the pool counts the intervals),
// and also while it waits for its workers. Forms
// started on other threads are not affected. Scopes nest; the innermost one
// is used.
inline constexpr int kCheckIntervalMs = 20;
class CheckScope {
 public:
  CheckScope(CheckFn fn, void* context) noexcept;
  ~CheckScope();
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  CheckFn prev_fn_;
  void* prev_context_;
};

namespace detail {

// Advanced by the pool's clock thread every kCheckIntervalMs while some form
// with a check runs.
extern std::atomic<std::uint32_t> g_tick;

}  // namespace detail

// The check of the innermost CheckScope, for a loop on the calling thread:
// the forms below use it, and so does any operation that scans on its
// calling thread. Call operator() between two positions; it costs one load
// when it is not yet time to check, and may throw the check's exception.
class Checker {
 public:
  // The check of the innermost CheckScope of this thread, if any.
  Checker();
  // No check.
  explicit Checker(std::nullptr_t) noexcept : fn_(nullptr), context_(nullptr) {}
  void operator()() {
    if (fn_ && detail::g_tick.load(std::memory_order_relaxed) != seen_) fire();
  }

 private:
  void fire();
  CheckFn fn_;
  void* context_;
  std::uint32_t seen_ = 0;
};

namespace detail {

// One call of a form on the pool (see the top of this file). body(context,
// caller, stop) claims and scans blocks until none are left or stop is set;
// caller is true on the calling thread. run_gang posts up to `helpers` requests,
// runs the body on the calling thread, waits for the workers that joined
// (running `check` meanwhile) and rethrows the first exception of any thread,
// the caller's own first.
using GangBody = void (*)(void* context, bool caller, const std::atomic<bool>& stop);
void run_gang(int helpers, GangBody body, void* context, Checker& check);

template <class F>
void run_gang(int helpers, F& body, Checker& check) {
  run_gang(
      helpers, [](void* ctx, bool caller, const std::atomic<bool>& stop) { (*static_cast<F*>(ctx))(caller, stop); },
      &body, check);
}

}  // namespace detail

// Runs task(i) once for every i in [0, n), in no particular order, on the
// calling thread and the workers that join it; returns when every task is
// done. For a few coarse tasks (the .xlsx parts' blocks and sheets): each
// index is claimed on its own.
template <class Task>
void for_each_index(std::size_t n, Task&& task) {
  Checker check;
  if (n <= 1 || pool_concurrency() <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      check();
      task(i);
    }
    return;
  }
  std::atomic<std::size_t> next{0};
  auto body = [&](bool caller, const std::atomic<bool>& stop) {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      if (caller) check();
      task(i);
    }
  };
  detail::run_gang(static_cast<int>(std::min<std::size_t>(pool_concurrency() - 1, n - 1)), body, check);
}

// The lowest index i in [0, n) with test(i), or kNotFound. Threads claim
// fixed-size blocks in index order; a block that starts after a match known
// so far is not scanned.
template <class Test>
std::size_t find_first(std::size_t n, Test&& test, std::size_t cutoff = kParallelCutoff) {
  Checker check;
  if (n <= cutoff || pool_concurrency() <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      check();
      if (test(i)) return i;
    }
    return kNotFound;
  }
  const std::size_t nblocks = (n + kBlock - 1) / kBlock;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> best{kNotFound};
  auto body = [&](bool caller, const std::atomic<bool>& stop) {
    for (;;) {
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= nblocks) return;
      const std::size_t begin = b * kBlock;
      if (begin >= best.load(std::memory_order_relaxed)) return;
      const std::size_t end = std::min(n, begin + kBlock);
      for (std::size_t i = begin; i < end; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (caller) check();
        if (test(i)) {
          std::size_t cur = best.load(std::memory_order_relaxed);
          while (i < cur && !best.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {}
          break;
        }
      }
    }
  };
  detail::run_gang(static_cast<int>(std::min<std::size_t>(pool_concurrency() - 1, nblocks - 1)), body, check);
  return best.load(std::memory_order_relaxed);
}

// Every index i in [0, n) with test(i), in index order, mapped by map(i); the
// result is allocated once with its exact length.
template <class Out, class Test, class Map>
std::vector<Out> filter_map(std::size_t n, Test&& test, Map&& map, std::size_t cutoff = kParallelCutoff) {
  Checker check;
  std::vector<Out> out;
  if (n <= cutoff || pool_concurrency() <= 1) {
    std::vector<std::uint32_t> hits;
    for (std::size_t i = 0; i < n; ++i) {
      check();
      if (test(i)) hits.push_back(static_cast<std::uint32_t>(i));
    }
    out.reserve(hits.size());
    for (std::uint32_t i : hits) out.push_back(map(i));
    return out;
  }
  const std::size_t nblocks = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<Out>> parts(nblocks);
  std::atomic<std::size_t> next{0};
  auto body = [&](bool caller, const std::atomic<bool>& stop) {
    for (;;) {
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= nblocks) return;
      const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
      auto& part = parts[b];
      for (std::size_t i = begin; i < end; ++i) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (caller) check();
        if (test(i)) part.push_back(map(i));
      }
    }
  };
  detail::run_gang(static_cast<int>(std::min<std::size_t>(pool_concurrency() - 1, nblocks - 1)), body, check);
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  for (auto& p : parts)
    for (auto& v : p) out.push_back(std::move(v));
  return out;
}

// Indices i in [0, n) with test(i), in index order.
template <class Test>
std::vector<std::size_t> filter_indices(std::size_t n, Test&& test, std::size_t cutoff = kParallelCutoff) {
  return filter_map<std::size_t>(n, std::forward<Test>(test), [](std::size_t i) { return i; }, cutoff);
}

// Sorts [first, last) by less (not stable). Runs no check: it is bounded
// work without user patterns. On the pool: chunks sorted in parallel, then
// merged pairwise through a buffer of the same length.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
  using T = typename std::iterator_traits<It>::value_type;
  const auto n = static_cast<std::size_t>(last - first);
  const int threads = pool_concurrency();
  if (n <= kParallelCutoff || threads <= 1) {
    std::sort(first, last, less);
    return;
  }
  // A power of two of chunks, at least two per thread while each keeps a
  // few thousand elements.
  std::size_t chunks = 2;
  while (chunks < static_cast<std::size_t>(threads) * 2 && n / (chunks * 2) >= kBlock) chunks *= 2;
  auto bound = [&](std::size_t k) { return n * k / chunks; };
  Checker no_check(nullptr);
  {
    std::atomic<std::size_t> next{0};
    auto body = [&](bool, const std::atomic<bool>&) {
      for (;;) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= chunks) return;
        std::sort(first + static_cast<std::ptrdiff_t>(bound(k)), first + static_cast<std::ptrdiff_t>(bound(k + 1)),
                  less);
      }
    };
    detail::run_gang(static_cast<int>(std::min<std::size_t>(threads - 1, chunks - 1)), body, no_check);
  }
  std::vector<T> buffer(n);
  // Runs of `width` chunks are merged in pairs, from the data into the
  // buffer and back, until one run is left.
  bool in_buffer = false;
  for (std::size_t width = 1; width < chunks; width *= 2) {
    const std::size_t pairs = chunks / (2 * width);
    std::atomic<std::size_t> next{0};
    auto merge_into = [&](auto src, auto dst) {
      for (;;) {
        const std::size_t p = next.fetch_add(1, std::memory_order_relaxed);
        if (p >= pairs) return;
        const std::size_t lo = bound(2 * p * width), mid = bound((2 * p + 1) * width), hi = bound((2 * p + 2) * width);
        std::merge(std::make_move_iterator(src + static_cast<std::ptrdiff_t>(lo)),
                   std::make_move_iterator(src + static_cast<std::ptrdiff_t>(mid)),
                   std::make_move_iterator(src + static_cast<std::ptrdiff_t>(mid)),
                   std::make_move_iterator(src + static_cast<std::ptrdiff_t>(hi)),
                   dst + static_cast<std::ptrdiff_t>(lo), less);
      }
    };
    auto body = [&](bool, const std::atomic<bool>&) {
      if (in_buffer) merge_into(buffer.begin(), first);
      else merge_into(first, buffer.begin());
    };
    detail::run_gang(static_cast<int>(std::min<std::size_t>(threads - 1, pairs - 1)), body, no_check);
    in_buffer = !in_buffer;
  }
  if (in_buffer) std::move(buffer.begin(), buffer.end(), first);
}

}  // namespace core
