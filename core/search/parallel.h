#pragma once
// The process-wide worker pool and the four data-parallel forms the searches
// use: find-first (lowest position wins, early stop), order-preserving
// filter-collect and filter-map-collect, and sort. Inputs below a cutoff run
// sequentially on the calling thread: waking the pool costs more than
// scanning a few thousand cells.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/task_arena.h>

namespace core {

// The shared arena, created on first use. Its concurrency is the value of
// VORKA_NUM_THREADS when that is a positive integer, else the number of
// processors available to the process.
tbb::task_arena& pool_arena();
int pool_concurrency();

inline constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

// The pool library hands work to its threads and collects it back through
// its own synchronization, which ThreadSanitizer cannot see (the library is
// not instrumented). A Handoff states the same order with atomics it does
// see: what the caller did before a parallel form happens before every piece
// of work, and every piece happens before the caller goes on. It costs one
// atomic operation per piece.
class Handoff {
 public:
  Handoff() noexcept { word_.store(0, std::memory_order_release); }
  // Marks one piece of work, from its start to its end (exception or not).
  class Piece {
   public:
    explicit Piece(Handoff& h) noexcept : h_(h) { (void)h_.word_.load(std::memory_order_acquire); }
    ~Piece() { h_.word_.fetch_add(1, std::memory_order_release); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

   private:
    Handoff& h_;
  };
  // Called by the caller once the pieces are done.
  void collect() const noexcept { (void)word_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> word_;
};

// Below this many positions a scan runs on the calling thread.
inline constexpr std::size_t kParallelCutoff = 16384;
// Positions a worker claims at a time.
inline constexpr std::size_t kBlock = 4096;

// The lowest index i in [0, n) with test(i), or kNotFound. Workers claim
// fixed-size blocks in index order; a block that starts after a match known
// so far is not scanned.
template <class Test>
std::size_t find_first(std::size_t n, Test&& test, std::size_t cutoff = kParallelCutoff) {
  if (n <= cutoff || pool_concurrency() <= 1) {
    for (std::size_t i = 0; i < n; ++i)
      if (test(i)) return i;
    return kNotFound;
  }
  const std::size_t nblocks = (n + kBlock - 1) / kBlock;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> best{kNotFound};
  Handoff handoff;
  auto work = [&] {
    Handoff::Piece piece(handoff);
    for (;;) {
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= nblocks) return;
      const std::size_t begin = b * kBlock;
      if (begin >= best.load(std::memory_order_relaxed)) return;
      const std::size_t end = std::min(n, begin + kBlock);
      for (std::size_t i = begin; i < end; ++i) {
        if (test(i)) {
          std::size_t cur = best.load(std::memory_order_relaxed);
          while (i < cur && !best.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {
          }
          break;
        }
      }
    }
  };
  const int workers = static_cast<int>(std::min<std::size_t>(pool_concurrency(), nblocks));
  pool_arena().execute([&] {
    tbb::parallel_for(0, workers, 1, [&](int) { work(); }, tbb::static_partitioner());
  });
  handoff.collect();
  return best.load();
}

// Every index i in [0, n) with test(i), in index order; the result is
// allocated once with its exact length.
template <class Out, class Test, class Map>
std::vector<Out> filter_map(std::size_t n, Test&& test, Map&& map, std::size_t cutoff = kParallelCutoff) {
  std::vector<Out> out;
  if (n <= cutoff || pool_concurrency() <= 1) {
    std::vector<std::uint32_t> hits;
    for (std::size_t i = 0; i < n; ++i)
      if (test(i)) hits.push_back(static_cast<std::uint32_t>(i));
    out.reserve(hits.size());
    for (std::uint32_t i : hits) out.push_back(map(i));
    return out;
  }
  const std::size_t nblocks = (n + kBlock - 1) / kBlock;
  std::vector<std::vector<Out>> parts(nblocks);
  Handoff handoff;
  pool_arena().execute([&] {
    tbb::parallel_for(std::size_t{0}, nblocks, [&](std::size_t b) {
      Handoff::Piece piece(handoff);
      const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
      auto& part = parts[b];
      for (std::size_t i = begin; i < end; ++i)
        if (test(i)) part.push_back(map(i));
    });
  });
  handoff.collect();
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

template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
  const auto n = static_cast<std::size_t>(last - first);
  if (n <= kParallelCutoff || pool_concurrency() <= 1) {
    std::sort(first, last, less);
    return;
  }
  pool_arena().execute([&] { tbb::parallel_sort(first, last, less); });
}

}  // namespace core
