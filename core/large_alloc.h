#pragma once
// An allocator for large buffers that live for one call: a scan's sequence
// of records, an exported document.
//
// Blocks of kMapAtLeast bytes or more are mapped straight from the kernel
// and unmapped when freed, so the memory goes back at once, whatever the C
// allocator's own thresholds would keep; smaller ones come from malloc. On
// mappings of a few MiB huge pages are asked for (a hint the system may
// ignore): fresh memory costs a page fault per page touched, and a 2 MiB
// page takes one fault where 4 KiB pages take 512. With that, a buffer made
// afresh for every call costs little more than one kept between calls, and
// nothing stays behind once the call is done.
#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace core {

inline constexpr std::size_t kMapAtLeast = 1024 * 1024;

// Throws std::bad_alloc.
void* large_allocate(std::size_t bytes);
// The same, every byte zero: a mapped block comes zeroed from the kernel, a
// block from malloc is cleared.
void* large_allocate_zeroed(std::size_t bytes);
void large_deallocate(void* p, std::size_t bytes) noexcept;

// Asks for huge pages on the whole 2 MiB ranges of [p, p + bytes), when the
// block spans a few of them: for a large block that another allocator made
// and that nobody has touched yet.
void advise_huge_pages(void* p, std::size_t bytes) noexcept;
// Maps in the whole pages of [p, p + bytes) for writing in one system call,
// for memory nobody has touched yet that is about to be written through:
// left to itself, each page would cost a page fault of its own. Where the
// system cannot do that, the pages are faulted in by the writes as usual.
void prefault_for_write(void* p, std::size_t bytes) noexcept;

// Mapped blocks of one kind of buffer, kept between uses once the buffers
// are seen coming back.
//
// Work that maps and unmaps blocks of the same sizes round after round (a
// service reading file after file of one shape, building and dropping the
// same sheets) would otherwise take every block as fresh memory: a page
// fault, and the kernel clearing the page, for every page touched, on
// every round. A store keeps nothing at first. When a block of a size it
// gave back not long ago is wanted again, its budget grows by that size,
// up to kBudgetMost; from then on blocks given back are kept within the
// budget (the oldest unmapped first to make room), and a block of the same
// size is taken from them. Work done once keeps nothing.
//
// The lock is only ever tried: a caller that finds it taken (another thread
// inside, or a child forked while a thread of the parent held it) maps or
// unmaps as if the store were empty.
class KeptBlocks {
 public:
  static constexpr std::size_t kBudgetMost = std::size_t{64} << 20;
  static constexpr std::size_t kBlocksMost = 8;

  KeptBlocks() = default;
  ~KeptBlocks();  // unmaps what it keeps
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // A block of `bytes` (at least kMapAtLeast), every byte zero: a kept
  // one cleared, or a fresh mapping. Throws std::bad_alloc.
  void* allocate_zeroed(std::size_t bytes);
  // Keeps the block for a later allocate_zeroed(), or unmaps it.
  void deallocate(void* p, std::size_t bytes) noexcept;

  // Figures for tests.
  struct Stats {
    std::size_t budget = 0, kept_bytes = 0, kept_blocks = 0;
  };
  Stats stats();

 private:
  struct Block {
    void* p = nullptr;
    std::size_t bytes = 0;  // as mapped
  };
  void* take(std::size_t mapped) noexcept;
  bool keep(void* p, std::size_t mapped) noexcept;
  void forget(std::size_t i) noexcept;  // drops kept_[i] from the list

  std::mutex mu_;
  std::array<Block, kBlocksMost> kept_{};  // oldest first
  std::size_t count_ = 0, kept_bytes_ = 0, budget_ = 0;
  // Sizes of the blocks last unmapped, a ring.
  std::array<std::size_t, 16> given_back_{};
  std::size_t next_given_back_ = 0;
};

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(large_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { large_deallocate(p, n * sizeof(T)); }

  // resize() leaves new elements default-initialized, so trivial ones are
  // not cleared: the buffers are filled right after, often on several
  // threads, and clearing first would touch every fresh page on one.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace core
