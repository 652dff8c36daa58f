/*
 * Hands out large memory blocks, taking small requests from malloc and large ones from anonymous
 * mmap, where huge pages are requested. The byte count alone decides the route, so a block must be
 * freed with the size it was allocated with. KeptBlocks is a cache over the mapped route: freed
 * blocks wait in a list under a byte budget, and a later request of the same mapped size reuses
 * one. The budget grows when a size it turned away is asked for again.
 */
#include "core/large_alloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192.
std::size_t mapped_bytes(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

void* map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, mapped_bytes(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(p, bytes);
  return p;
}

}  // namespace

void* large_allocate(std::size_t bytes) {
  if (bytes < kMapAtLeast) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  return map_block(bytes);
}

void* large_allocate_zeroed(std::size_t bytes) {
  void* p = large_allocate(bytes);
  // Fresh anonymous mappings already read as zero, so only the malloc route needs clearing.
  if (bytes < kMapAtLeast) std::memset(p, 0, bytes ? bytes : 1);
  return p;
}

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
  // Only whole 2 MiB ranges inside the block can be huge pages.
  if (bytes < 2 * kHugePage) return;
  // Start rounds up and end rounds down: a 5 MiB block starting 1 MiB past a boundary gets its
  // middle 4 MiB advised.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prefault_for_write(void* p, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
  const std::size_t page = page_size();
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  // A failure (a kernel without the advice) leaves the pages to the writes.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void large_deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMapAtLeast) {
    std::free(p);
    return;
  }
  ::munmap(p, mapped_bytes(bytes));
}

KeptBlocks::~KeptBlocks() {
  for (std::size_t i = 0; i < count_; ++i) ::munmap(kept_[i].p, kept_[i].bytes);
}

// Maps even small sizes, so these blocks must go back through deallocate, not large_deallocate. A
// reused block is cleared only up to `bytes`; the rest of its last page may hold old data.
void* KeptBlocks::allocate_zeroed(std::size_t bytes) {
  if (void* p = take(mapped_bytes(bytes))) {
    std::memset(p, 0, bytes);
    return p;
  }
  return map_block(bytes);
}

void KeptBlocks::deallocate(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (!keep(p, mapped_bytes(bytes))) ::munmap(p, mapped_bytes(bytes));
}

void* KeptBlocks::take(std::size_t mapped) noexcept {
  // A busy lock counts as a miss: the caller maps a new block rather than wait.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return nullptr;
  for (std::size_t i = 0; i < count_; ++i)
    if (kept_[i].bytes == mapped) {
      void* p = kept_[i].p;
      forget(i);
      return p;
    }
  for (std::size_t& size : given_back_)
    if (size == mapped) {
      // Given back, and wanted again.
      size = 0;
      // Clearing the entry first lets each refusal raise the budget once at most.
      budget_ = std::min(budget_ + mapped, kBudgetMost);
      break;
    }
  return nullptr;
}

bool KeptBlocks::keep(void* p, std::size_t mapped) noexcept {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock) return false;
  if (mapped > budget_) {
    given_back_[next_given_back_] = mapped;
    next_given_back_ = (next_given_back_ + 1) % given_back_.size();
    return false;
  }
  // Evicts from the front, the oldest block. Since mapped fits the budget, emptying the list
  // always makes room.
  while (count_ == kBlocksMost || kept_bytes_ + mapped > budget_) {
    ::munmap(kept_[0].p, kept_[0].bytes);
    forget(0);
  }
  kept_[count_++] = Block{p, mapped};
  kept_bytes_ += mapped;
  return true;
}

void KeptBlocks::forget(std::size_t i) noexcept {
  kept_bytes_ -= kept_[i].bytes;
  // Shifting down keeps the list in age order, which eviction relies on.
  for (std::size_t k = i + 1; k < count_; ++k) kept_[k - 1] = kept_[k];
  kept_[--count_] = Block{};
}

KeptBlocks::Stats KeptBlocks::stats() {
  std::lock_guard lock(mu_);
  return Stats{budget_, kept_bytes_, count_};
}

}  // namespace core
