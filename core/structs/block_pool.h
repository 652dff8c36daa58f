#pragma once
// A pool of fixed-size blocks for small records that exist by the million.
//
// Blocks are carved from 64 KiB slabs aligned to their size, so a block's
// slab is found by masking its address, and each slab keeps a bitmap of its
// used blocks in its first bytes. Allocation always takes the lowest free
// block of the lowest-addressed slab that has one. That keeps records made
// one after another next to one another in memory, in the order they were
// made, however the records freed before them were scattered: a sheet built
// after another was dropped is laid out as well as the first one, and a scan
// over it reads memory in order.
//
// Slabs come from the system in regions of 32. A slab that becomes entirely
// free is kept for reuse; beyond a limit of such slabs, the pages of the next
// ones (all but the page holding the bitmap) are given back to the system,
// so dropping a large book returns its memory.
//
// Fresh memory costs a page fault, and the kernel clearing the page, for
// every 4 KiB first written. Past its first region, the pool has those
// faults taken on a helper thread of the worker pool, half a megabyte of
// slabs ahead of the blocks being taken (never further, so that the pages of
// slabs that are never used stay untouched): a large sheet built from
// Python, a single-threaded loop, then rarely stops for a page fault.
//
// The limit starts at kKeptEmpty and learns from refaults: each slab whose
// pages were given back and that is wanted again raises it by one, up to
// kKeptMost. Work that makes and drops the same number of records over and
// over (a search over a list of dicts makes a record per cell and drops them
// all when it returns) then keeps its slabs resident after the second round,
// instead of paying a page fault for every 4 KiB of them on every round.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/rwlock.h"

namespace core {

class BlockPool {
 public:
  explicit BlockPool(std::size_t block_size);
  // Gives the regions back. Every block must have been returned; the
  // process-wide pool of cell records is never destroyed, since records may
  // outlive static destruction.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  void* allocate();  // throws std::bad_alloc
  void deallocate(void* p) noexcept;
  // n blocks into out[0..n) under one lock, for callers that make many
  // records at once; all or none (throws std::bad_alloc).
  void allocate_many(void** out, std::size_t n);
  void deallocate_many(void* const* blocks, std::size_t n) noexcept;

  // Figures for tests: slabs taken from the system, slabs with a free block,
  // and slabs whose pages were given back.
  struct Stats {
    std::size_t slabs = 0, partial = 0, released = 0;
  };
  Stats stats();

  static constexpr std::size_t kSlabBytes = 64 * 1024;
  static constexpr std::size_t kSlabsPerRegion = 32;
  static constexpr std::size_t kKeptEmpty = 32;
  static constexpr std::size_t kKeptMost = 1024;  // 64 MiB of empty slabs
  // Slabs faulted in at a time ahead of the blocks taken (half a
  // megabyte), by a helper thread; see prefault_group.
  static constexpr std::size_t kPrefaultSlabs = 8;

 private:
  struct Slab;
  Slab* slab_of(void* p) const noexcept;
  void add_region();
  void release_pages(Slab* s) noexcept;
  void prefault_group(Slab* first) noexcept;
  void* allocate_locked();
  void deallocate_locked(void* p) noexcept;

  const std::size_t block_;
  const std::size_t header_blocks_;  // blocks taken by the slab's header
  const std::size_t capacity_;       // usable blocks per slab
  // Taken for every record made or freed: the four-byte lock, held
  // exclusively, costs one atomic instruction each way and no call.
  RwLock mu_;
  // Slabs with at least one free block, as a min-heap by address. Its
  // capacity always covers every slab, so adding to it never allocates
  // (deallocate cannot fail).
  std::vector<Slab*> partial_;
  std::vector<void*> regions_;  // as the allocator returned them
  std::size_t slabs_ = 0;
  std::size_t empty_kept_ = 0;
  std::size_t keep_ = kKeptEmpty;  // empty slabs kept before pages go back
  std::size_t released_ = 0;
};

}  // namespace core
