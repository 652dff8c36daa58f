#pragma once
// Running the tasks of the .xlsx writer and reader on the worker pool.
#include <cstddef>

#include "core/search/parallel.h"

namespace core::xlsx {

// Runs task(i) for i in [0, n) on the worker pool.
template <class Task>
void run_on_pool(std::size_t n, Task&& task) {
  if (n <= 1 || pool_concurrency() <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  Handoff handoff;
  pool_arena().execute([&] {
    tbb::parallel_for(std::size_t{0}, n, std::size_t{1}, [&](std::size_t i) {
      Handoff::Piece piece(handoff);
      task(i);
    });
  });
  handoff.collect();
}

}  // namespace core::xlsx
