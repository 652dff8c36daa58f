#include "core/structs/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "core/parallel/parallel.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, blocks that are not handed out are poisoned, so a
// record used after it was freed is reported as it would be with malloc.
#define VORKA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VORKA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VORKA_POISON(p, n) ((void)(p), (void)(n))
#define VORKA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace core {

namespace {
constexpr std::size_t kBitsPerWord = 64;
}  // namespace

struct BlockPool::Slab {
  std::uint32_t free;    // free blocks
  std::uint32_t hint;    // no word below this one has a free bit
  bool released;         // pages past the first were given back
  bool fresh;            // pages past the first never touched, nor asked for
  std::uint8_t index;    // in its region
  std::uint64_t used[];  // one bit per block, set when in use
};

BlockPool::BlockPool(std::size_t block_size)
    : block_(block_size),
      header_blocks_((sizeof(Slab) + (kSlabBytes / block_size + kBitsPerWord - 1) / kBitsPerWord * 8 + block_size - 1) /
                     block_size),
      capacity_(kSlabBytes / block_size - header_blocks_) {}

BlockPool::~BlockPool() {
  for (void* r : regions_) std::free(r);
}

BlockPool::Slab* BlockPool::slab_of(void* p) const noexcept {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
}

void BlockPool::add_region() {
  // Reserve first: if this throws, nothing has changed.
  partial_.reserve(slabs_ + kSlabsPerRegion);
  regions_.reserve(regions_.size() + 1);
  // Regions come from the allocator rather than straight from the system, so
  // that memory it already holds (the tables a growing map has left behind,
  // say) is used again.
  const std::size_t want = kSlabBytes * kSlabsPerRegion;
  void* raw = std::aligned_alloc(kSlabBytes, want);
  if (!raw) throw std::bad_alloc();
  regions_.push_back(raw);  // within capacity
  const auto start = reinterpret_cast<std::uintptr_t>(raw);

  const std::size_t words = (kSlabBytes / block_ + kBitsPerWord - 1) / kBitsPerWord;
  for (std::size_t k = 0; k < kSlabsPerRegion; ++k) {
    auto* s = reinterpret_cast<Slab*>(start + k * kSlabBytes);
    // Only the header's own blocks and the bits past the last block are
    // marked used.
    std::memset(s, 0, header_blocks_ * block_);
    s->free = static_cast<std::uint32_t>(capacity_);
    s->hint = 0;
    s->released = false;
    s->fresh = true;
    s->index = static_cast<std::uint8_t>(k);
    for (std::size_t b = 0; b < header_blocks_; ++b)
      s->used[b / kBitsPerWord] |= std::uint64_t{1} << (b % kBitsPerWord);
    for (std::size_t b = kSlabBytes / block_; b < words * kBitsPerWord; ++b)
      s->used[b / kBitsPerWord] |= std::uint64_t{1} << (b % kBitsPerWord);
    VORKA_POISON(reinterpret_cast<char*>(s) + header_blocks_ * block_, capacity_ * block_);
    partial_.push_back(s);
    std::push_heap(partial_.begin(), partial_.end(), std::greater<>());
  }
  slabs_ += kSlabsPerRegion;
  empty_kept_ += kSlabsPerRegion;
  // A pool past its first region is filling up by the megabyte (a large
  // sheet built or read): the region's first slabs are faulted in ahead of
  // the blocks taken from them (see prefault_group).
  if (regions_.size() > 1) prefault_group(reinterpret_cast<Slab*>(start));
}

// The slabs of a region are faulted in a group at a time, one group ahead of
// the blocks being taken: taking the first block of a group's first slab
// asks for the next group. Asking earlier would make resident the pages of
// slabs that may never be used (the tail of the last region).
void BlockPool::prefault_group(Slab* first) noexcept {
  const std::size_t end = std::min<std::size_t>(first->index + kPrefaultSlabs, kSlabsPerRegion);
  std::size_t n = 0;
  for (std::size_t k = first->index; k < end; ++k) {
    Slab* s = reinterpret_cast<Slab*>(reinterpret_cast<char*>(first) + (k - first->index) * kSlabBytes);
    if (!s->fresh) break;
    s->fresh = false;
    ++n;
  }
  // The first page of each slab, its header, is resident already.
  if (n) prefault_ahead(first, n * kSlabBytes);
}

void* BlockPool::allocate() {
  WriteGuard g(mu_);
  return allocate_locked();
}

void BlockPool::allocate_many(void** out, std::size_t n) {
  WriteGuard g(mu_);
  std::size_t done = 0;
  try {
    for (; done < n; ++done) out[done] = allocate_locked();
  } catch (...) {
    while (done > 0) deallocate_locked(out[--done]);
    throw;
  }
}

void BlockPool::deallocate(void* p) noexcept {
  WriteGuard g(mu_);
  deallocate_locked(p);
}

void BlockPool::deallocate_many(void* const* blocks, std::size_t n) noexcept {
  WriteGuard g(mu_);
  for (std::size_t i = 0; i < n; ++i) deallocate_locked(blocks[i]);
}

void* BlockPool::allocate_locked() {
  if (partial_.empty()) add_region();
  Slab* s = partial_.front();
  if (s->free == capacity_) {
    if (regions_.size() > 1 && s->index % kPrefaultSlabs == 0 && s->index + kPrefaultSlabs < kSlabsPerRegion)
      prefault_group(reinterpret_cast<Slab*>(reinterpret_cast<char*>(s) + kPrefaultSlabs * kSlabBytes));
    s->fresh = false;
    // Taking a block from an empty slab: it is no longer a kept empty one
    // (or a released one, whose pages come back zeroed on first touch).
    if (s->released) {
      s->released = false;
      --released_;
      if (keep_ < kKeptMost) ++keep_;  // given back too eagerly: keep one more
    } else {
      --empty_kept_;
    }
  }
  std::uint32_t w = s->hint;
  while (s->used[w] == ~std::uint64_t{0}) ++w;
  const int bit = std::countr_one(s->used[w]);
  s->used[w] |= std::uint64_t{1} << bit;
  s->hint = w;
  if (--s->free == 0) {
    std::pop_heap(partial_.begin(), partial_.end(), std::greater<>());
    partial_.pop_back();
  }
  char* block = reinterpret_cast<char*>(s) + (w * kBitsPerWord + bit) * block_;
  VORKA_UNPOISON(block, block_);
  return block;
}

void BlockPool::deallocate_locked(void* p) noexcept {
  Slab* s = slab_of(p);
  const std::size_t index = (static_cast<char*>(p) - reinterpret_cast<char*>(s)) / block_;
  const auto w = static_cast<std::uint32_t>(index / kBitsPerWord);
  VORKA_POISON(p, block_);
  s->used[w] &= ~(std::uint64_t{1} << (index % kBitsPerWord));
  if (w < s->hint) s->hint = w;
  if (s->free++ == 0) {
    partial_.push_back(s);  // within capacity: never allocates
    std::push_heap(partial_.begin(), partial_.end(), std::greater<>());
  }
  if (s->free == capacity_) {
    if (empty_kept_ < keep_) ++empty_kept_;
    else release_pages(s);
  }
}

void BlockPool::release_pages(Slab* s) noexcept {
  // The first page holds the header, which must survive.
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (::madvise(reinterpret_cast<char*>(s) + page, kSlabBytes - page, MADV_DONTNEED) == 0) {
    s->released = true;
    ++released_;
  } else {
    ++empty_kept_;  // still resident: count it as kept
  }
}

BlockPool::Stats BlockPool::stats() {
  WriteGuard g(mu_);
  return {slabs_, partial_.size(), released_};
}

}  // namespace core
