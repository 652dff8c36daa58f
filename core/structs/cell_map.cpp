#include "core/structs/cell_map.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace core {

void CellMap::reserve(std::size_t n) {
  std::size_t cap = kMinCapacity;
  while (max_load(cap) < n) cap *= 2;
  if (cap > capacity()) rehash(cap);
}

void CellMap::rehash(std::size_t cap) {
  // Zeroed slots are free slots. A large zeroed block comes straight from
  // the kernel, so pages the table never writes are never touched.
  auto* fresh = static_cast<Slot*>(std::calloc(cap, sizeof(Slot)));
  if (!fresh) throw std::bad_alloc();
  Slot* old = slots_;
  const std::size_t old_cap = capacity();
  slots_ = fresh;
  mask_ = cap - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  for (std::size_t i = 0; i < old_cap; ++i)
    if (old[i].occupied()) place(old[i]);
  std::free(old);
}

std::vector<std::pair<CellKey, Cell*>> CellMap::take_all() {
  std::vector<std::pair<CellKey, Cell*>> out;
  out.reserve(size_);
  for_each([&](CellKey k, Cell* c) { out.emplace_back(k, c); });
  std::free(slots_);
  slots_ = nullptr;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
  return out;
}

CellMap CellMap::share_copy() const {
  CellMap m;
  if (!slots_) return m;
  const std::size_t cap = capacity();
  m.slots_ = static_cast<Slot*>(std::malloc(cap * sizeof(Slot)));
  if (!m.slots_) throw std::bad_alloc();
  std::memcpy(m.slots_, slots_, cap * sizeof(Slot));
  m.mask_ = mask_;
  m.shift_ = shift_;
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
  std::free(slots_);
  slots_ = nullptr;
  mask_ = 0;
  shift_ = 64;
  size_ = 0;
}

}  // namespace core
