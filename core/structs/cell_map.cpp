#include "core/structs/cell_map.h"

#include <cstring>

#include "core/large_alloc.h"

namespace core {

void CellMap::reserve(std::size_t n) {
  std::size_t cap = kMinCapacity;
  while (max_load(cap) < n) cap = grown(cap);
  if (cap > capacity_) rehash(cap);
}

CellMap::Slot* CellMap::allocate_slots(std::size_t cap) {
  const std::size_t bytes = cap * sizeof(Slot);
  auto* slots = static_cast<Slot*>(large_allocate(bytes));
  // Zeroed slots are free slots. A mapped block comes zeroed from the kernel
  // (with huge pages: the table is probed at random, and 4 KiB pages would
  // cost a TLB miss on almost every probe and two faults per page, a read
  // that maps the zero page and the first write). A block from malloc is
  // cleared here.
  if (bytes < kMapAtLeast) std::memset(static_cast<void*>(slots), 0, bytes);
  return slots;
}

void CellMap::free_slots() noexcept {
  large_deallocate(slots_, capacity_ * sizeof(Slot));
  slots_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

void CellMap::rehash(std::size_t cap) {
  Slot* fresh = allocate_slots(cap);
  CellMap old(std::move(*this));
  slots_ = fresh;
  capacity_ = cap;
  size_ = old.size_;
  const std::size_t old_cap = old.capacity_;
  for (std::size_t i = 0; i < old_cap; ++i)
    if (old.slots_[i].occupied()) place(old.slots_[i]);
  old.free_slots();  // the records now belong to this map
}

std::vector<std::pair<CellKey, Cell*>> CellMap::take_all() {
  std::vector<std::pair<CellKey, Cell*>> out;
  out.reserve(size_);
  for_each([&](CellKey k, Cell* c) { out.emplace_back(k, c); });
  free_slots();
  return out;
}

CellMap CellMap::share_copy() const {
  CellMap m;
  if (!slots_) return m;
  const std::size_t cap = capacity_;
  m.slots_ = static_cast<Slot*>(large_allocate(cap * sizeof(Slot)));
  std::memcpy(static_cast<void*>(m.slots_), slots_, cap * sizeof(Slot));
  m.capacity_ = cap;
  m.size_ = size_;
  for_each([](CellKey, Cell* c) { c->retain(); });
  return m;
}

// The slots hold cells in hash order, so each release is a cache miss of its
// own; each cell is prefetched some slots before it is released, so that the
// misses overlap.
void CellMap::release_all() noexcept {
  constexpr std::size_t kAhead = 16;
  Cell* waiting[kAhead] = {};
  std::size_t i = 0;
  for_each([&](CellKey, Cell* c) {
    __builtin_prefetch(c, 1, 3);
    Cell*& slot = waiting[i++ % kAhead];
    if (slot && slot->release()) delete slot;
    slot = c;
  });
  for (Cell* c : waiting)
    if (c && c->release()) delete c;
  free_slots();
}

}  // namespace core
