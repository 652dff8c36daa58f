#pragma once
// Running the tasks of the .xlsx writer and reader on the worker pool.
#include <cstddef>

#include "core/parallel/parallel.h"

namespace core::xlsx {

// Runs task(i) for i in [0, n) on the calling thread and the pool's workers.
template <class Task>
void run_on_pool(std::size_t n, Task&& task) {
  for_each_index(n, std::forward<Task>(task));
}

}  // namespace core::xlsx
