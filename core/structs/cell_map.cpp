#include "core/structs/cell_map.h"

#include <cstring>

#include "core/large_alloc.h"

namespace core {

void CellMap::reserve(std::size_t n) {
  std::size_t cap = kMinCapacity;
  while (max_load(cap) < n) cap = grown(cap);
  if (cap > capacity_) rehash(cap);
}

namespace {

// The tables of every map, kept between uses when the same sizes keep
// coming back (sheets built or read and dropped one after another). Never
// destroyed: maps may outlive static destruction.
KeptBlocks& kept_tables() {
  static KeptBlocks* kept = new KeptBlocks;
  return *kept;
}

}  // namespace

CellMap::Slot* CellMap::allocate_slots(std::size_t cap) {
  const std::size_t bytes = cap * sizeof(Slot);
  // Zeroed slots are free slots. A large table is mapped with huge pages:
  // it is probed at random, and 4 KiB pages would cost a TLB miss on almost
  // every probe and two faults per page, a read that maps the zero page and
  // the first write.
  if (bytes >= kMapAtLeast) return static_cast<Slot*>(kept_tables().allocate_zeroed(bytes));
  return static_cast<Slot*>(large_allocate_zeroed(bytes));
}

void CellMap::free_slots() noexcept {
  const std::size_t bytes = capacity_ * sizeof(Slot);
  if (bytes >= kMapAtLeast) kept_tables().deallocate(slots_, bytes);
  else large_deallocate(slots_, bytes);
  slots_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  bounds_ = KeyBounds{};
}

// The entries of a table lie in the order of their hashes (a home slot is the
// hash scaled to the capacity, and Robin Hood placement keeps every run of
// entries sorted by home), except for the run that wraps around the end of
// the table: its first entries sit at the front. Taken in hash order, each
// entry lands at its new home or right after the entry before it, so the new
// table is written front to back with no probing. The entries this cannot
// place (one whose new home lies before the previous one's, which entries of
// one old home can have, and the run that wraps around the new table's end)
// go through the general placement. The new layout, like the old one,
// depends only on the entries and their order in the old table.
void CellMap::rehash(std::size_t cap) {
  Slot* fresh = allocate_slots(cap);
  CellMap old(std::move(*this));
  slots_ = fresh;
  capacity_ = cap;
  size_ = old.size_;
  bounds_ = old.bounds_;
  const std::size_t old_cap = old.capacity_;
  const Slot* from = old.slots_;
  // The wrapped entries at the front: placed at a distance from their homes
  // that the slot index does not show.
  std::size_t wrapped = 0;
  while (wrapped < old_cap && from[wrapped].occupied() && old.distance(wrapped, from[wrapped]) > wrapped) ++wrapped;
  std::size_t last_home = 0;
  std::size_t end = 0;  // one past the last slot written in order
  auto take = [&](const Slot& e) {
    const std::size_t h = home(e.key());
    if (h >= last_home && end < capacity_) {
      // Every slot from h to end is taken by entries of homes up to h.
      const std::size_t at = h > end ? h : end;
      slots_[at] = e;
      slots_[at].set_distance(at - h);
      last_home = h;
      end = at + 1;
      return;
    }
    const std::size_t at = place(e);
    if (at >= end) end = at + 1;
  };
  for (std::size_t i = wrapped; i < old_cap; ++i)
    if (from[i].occupied()) take(from[i]);
  for (std::size_t i = 0; i < wrapped; ++i) take(from[i]);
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
  m.bounds_ = bounds_;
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
  CellReleaser releaser;
  for_each([&](CellKey, Cell* c) {
    __builtin_prefetch(c, 1, 3);
    Cell*& slot = waiting[i++ % kAhead];
    releaser.release(slot);
    slot = c;
  });
  for (Cell* c : waiting) releaser.release(c);
  releaser.flush();
  free_slots();
}

}  // namespace core
