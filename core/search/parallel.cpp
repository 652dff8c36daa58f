#include "core/search/parallel.h"

#include <cstdlib>
#include <mutex>

#include <oneapi/tbb/info.h>

namespace core {

namespace {

int configured_concurrency() {
  if (const char* env = std::getenv("VORKA_NUM_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v <= 4096) return static_cast<int>(v);
  }
  int n = tbb::info::default_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

int pool_concurrency() {
  static const int n = configured_concurrency();
  return n;
}

tbb::task_arena& pool_arena() {
  // Never destroyed: worker threads must not be torn down during interpreter
  // shutdown while another thread may still be searching.
  static tbb::task_arena* arena = [] {
    auto* a = new tbb::task_arena(pool_concurrency());
    a->initialize();
    return a;
  }();
  return *arena;
}

}  // namespace core
