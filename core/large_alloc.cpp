#include "core/large_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace core {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t mapped_bytes(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* large_allocate(std::size_t bytes) {
  if (bytes < kMapAtLeast) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* p = ::mmap(nullptr, mapped_bytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(p, bytes);
  return p;
}

void* large_allocate_zeroed(std::size_t bytes) {
  void* p = large_allocate(bytes);
  if (bytes < kMapAtLeast) std::memset(p, 0, bytes ? bytes : 1);
  return p;
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  // Only whole 2 MiB ranges inside the block can be huge pages.
  if (bytes < 2 * kHugePage) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMapAtLeast) {
    std::free(p);
    return;
  }
  ::munmap(p, mapped_bytes(bytes));
}

}  // namespace core
