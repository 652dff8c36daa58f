#pragma once
// The cell map of a sheet: (row, column) -> cell record. The map owns one
// reference to every record it holds.
//
// An open-addressing hash table of our own rather than a library one, for
// two reasons:
// - Its iteration order (the sheet's store order, which decides what the
//   store-order searches return) is a function of the keys and the order
//   they were stored, the same in every process and on every machine. The
//   hash has no per-process seed and the slot positions do not depend on
//   where the table lies in memory, as they do in salted library tables.
// - Keys and record pointers are each packed into 48 bits, so a slot takes
//   12 bytes and nothing else is kept per slot. The low bits of a record's
//   address, always zero, hold the entry's distance from its home slot, so
//   probing compares distances without hashing the keys it passes.
//
// Slots are probed linearly with Robin Hood placement: an entry further from
// its home slot than the one it meets takes that slot and moves the other
// on. Probe runs stay short at the 4/5 load the table allows, and a look-up
// for a missing key stops as soon as it meets an entry closer to its home
// than the key would be.
//
// The table doubles while it is small; from kSlowGrowth slots on it grows by
// a quarter, so that a sheet of a million cells takes 1.3 million slots
// rather than 2.1 million. A key's home slot is its hash scaled to the
// capacity (the high half of hash * capacity), which for a power of two is
// the hash's top bits, and which keeps the entries of a table sorted by hash
// whatever its size: growing moves them in order, reading the old table and
// writing the new one front to back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/structs/cell.h"

namespace core {

using CellKey = std::uint64_t;  // (row << 16) | column

inline constexpr CellKey make_key(std::uint32_t row, std::uint16_t column) noexcept {
  return (static_cast<CellKey>(row) << 16) | column;
}
inline constexpr std::uint32_t key_row(CellKey k) noexcept { return static_cast<std::uint32_t>(k >> 16); }
inline constexpr std::uint16_t key_column(CellKey k) noexcept { return static_cast<std::uint16_t>(k & 0xFFFF); }

class CellMap {
 public:
  CellMap() = default;
  CellMap(const CellMap&) = delete;
  CellMap& operator=(const CellMap&) = delete;
  CellMap(CellMap&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)),
        capacity_(std::exchange(o.capacity_, 0)),
        size_(std::exchange(o.size_, 0)),
        bounds_(std::exchange(o.bounds_, KeyBounds{})) {}
  CellMap& operator=(CellMap&& o) noexcept {
    if (this != &o) {
      release_all();
      slots_ = std::exchange(o.slots_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
      size_ = std::exchange(o.size_, 0);
      bounds_ = std::exchange(o.bounds_, KeyBounds{});
    }
    return *this;
  }
  ~CellMap() { release_all(); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Slots in the table: what its memory is, 12 bytes each.
  std::size_t capacity() const noexcept { return capacity_; }
  // Room for n entries without growing.
  void reserve(std::size_t n);
  // A fixed mix of all 48 key bits (the 64-bit finaliser of MurmurHash3),
  // whose top bits pick the home slot. Rows and columns written in runs
  // spread evenly over the table.
  static constexpr std::uint64_t mix(std::uint64_t k) noexcept {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
  }
  // The slot where the probe for key k starts in a table of `cap` slots.
  static constexpr std::size_t home_slot(CellKey k, std::size_t cap) noexcept {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(mix(k)) * cap) >> 64);
  }
  // Entries allowed in a table of `cap` slots: 4/5, always leaving a free
  // slot. At 7/8 a new key's probe and the entries its placement moves on
  // ran about twice as long, and a build of a million cells from Python
  // took 4% longer; a million cells still fit in 1.3 million slots.
  static constexpr std::size_t max_load(std::size_t cap) noexcept { return cap * 4 / 5; }

  // Starts loading the slot where a later put() or find() of `key` begins
  // its probe. Always inlined: a function that only prefetches looks free of
  // effects to the optimizer, which would drop the calls to it.
  [[gnu::always_inline]] void prefetch(CellKey key) const noexcept {
    if (!slots_) return;
    // The probe reads a few 12-byte slots from the home slot on, which
    // often run into the next cache line.
    const char* at = reinterpret_cast<const char*>(&slots_[home(key)]);
    __builtin_prefetch(at, 1);
    __builtin_prefetch(at + 64, 1);
  }

  Cell* find(CellKey key) const noexcept {
    const Slot* s = find_slot(key);
    return s ? s->cell() : nullptr;
  }

  // Stores `cell` (not null) under `key`, taking over one reference. Returns
  // the record that was stored there before (its reference now belongs to
  // the caller), or nullptr.
  Cell* put(CellKey key, Cell* cell) {
    auto given = [cell] { return cell; };
    auto [s, found] = find_or_place(key, given);
    if (!found) return nullptr;
    Cell* old = s->cell();
    s->set_cell(cell);
    return old;
  }

  // The record stored under `key`; when there is none, the record that
  // make() returns (not null; the map takes over one reference) is stored
  // and returned. One probe either way. The second member is true when the
  // record was made. If make() throws, the map holds what it held before.
  template <class Make>
  std::pair<Cell*, bool> find_or_make(CellKey key, Make&& make) {
    auto [s, found] = find_or_place(key, make);
    return {s->cell(), !found};
  }

  // Every (key, record) pair in store order: slot order, which depends only
  // on the keys, the order they were stored and the sizes reserved.
  template <class F>
  void for_each(F&& f) const {
    const std::size_t n = capacity_;
    for (std::size_t i = 0; i < n; ++i)
      if (slots_[i].occupied()) f(slots_[i].key(), slots_[i].cell());
  }

  // The pairs of slots [begin, end) in slot order: for_each over a part of
  // the table, so that parts can be walked on several threads.
  template <class F>
  void for_each_in(std::size_t begin, std::size_t end, F&& f) const {
    for (std::size_t i = begin; i < end; ++i)
      if (slots_[i].occupied()) f(slots_[i].key(), slots_[i].cell());
  }

  // Slots of the table: the range for_each_in() takes.
  std::size_t slot_count() const noexcept { return capacity(); }

  // The smallest and largest row and column of the stored keys; the
  // defaults (min above max) when the map is empty. Kept as keys are stored:
  // a key never leaves the map but with all of them.
  struct KeyBounds {
    std::uint32_t min_row = UINT32_MAX, max_row = 0, min_col = UINT32_MAX, max_col = 0;
    void add(CellKey k) noexcept {
      const std::uint32_t r = key_row(k), c = key_column(k);
      min_row = std::min(min_row, r);
      max_row = std::max(max_row, r);
      min_col = std::min(min_col, c);
      max_col = std::max(max_col, c);
    }
  };
  const KeyBounds& bounds() const noexcept { return bounds_; }

  // Empties the map, handing every (key, record) pair and its reference to
  // the caller, in store order.
  std::vector<std::pair<CellKey, Cell*>> take_all();

  // A new map with the same keys in the same store order, sharing the records.
  CellMap share_copy() const;

 private:
  // Key (48 bits) and record pointer (48 bits; user-space pointers fit in
  // 48 bits on the 64-bit Linux targets we build for) packed into 12 bytes.
  // Records are aligned to 32 bytes, so the pointer's low five bits carry
  // the entry's distance from its home slot instead: 0 to kFar - 1 as it
  // is, kFar for kFar or more (then it is worked out from the key). A null
  // pointer marks a free slot.
  static constexpr std::uint32_t kFar = 31;
  static_assert(alignof(Cell) > kFar);
  struct Slot {
    std::uint32_t w[3];

    static Slot make(CellKey k, Cell* c) noexcept {
      const auto p = reinterpret_cast<std::uintptr_t>(c);
      return Slot{{static_cast<std::uint32_t>(k),
                   static_cast<std::uint32_t>((k >> 32) & 0xFFFF) | static_cast<std::uint32_t>((p & 0xFFFF) << 16),
                   static_cast<std::uint32_t>(p >> 16)}};
    }
    bool occupied() const noexcept { return ((w[1] >> 16) | w[2]) != 0; }
    CellKey key() const noexcept { return w[0] | (static_cast<CellKey>(w[1] & 0xFFFF) << 32); }
    Cell* cell() const noexcept {
      return reinterpret_cast<Cell*>((static_cast<std::uintptr_t>(w[2]) << 16) | ((w[1] >> 16) & ~kFar));
    }
    void set_cell(Cell* c) noexcept {
      const auto p = reinterpret_cast<std::uintptr_t>(c);
      w[1] = (w[1] & (0xFFFF | kFar << 16)) | static_cast<std::uint32_t>((p & 0xFFFF) << 16);
      w[2] = static_cast<std::uint32_t>(p >> 16);
    }
    std::uint32_t near() const noexcept { return (w[1] >> 16) & kFar; }
    void set_distance(std::size_t d) noexcept {
      const auto bits = static_cast<std::uint32_t>(d < kFar ? d : kFar);
      w[1] = (w[1] & ~(kFar << 16)) | bits << 16;
    }
  };
  static_assert(sizeof(Slot) == 12);

  static constexpr std::size_t kMinCapacity = 8;
  // The capacity from which the table grows by a quarter instead of doubling.
  static constexpr std::size_t kSlowGrowth = std::size_t{1} << 20;

  std::size_t home(CellKey k) const noexcept { return home_slot(k, capacity_); }
  std::size_t next(std::size_t i) const noexcept { return i + 1 == capacity_ ? 0 : i + 1; }
  // How far slot i lies from the home slot of key k.
  std::size_t distance(std::size_t i, CellKey k) const noexcept {
    const std::size_t h = home(k);
    return i >= h ? i - h : i + capacity_ - h;
  }
  // How far slot i lies from the home slot of the entry it holds.
  std::size_t distance(std::size_t i, const Slot& s) const noexcept {
    const std::size_t d = s.near();
    return d < kFar ? d : distance(i, s.key());
  }
  // The capacity that follows `cap` (a multiple of 8 past kSlowGrowth).
  static constexpr std::size_t grown(std::size_t cap) noexcept {
    if (cap == 0) return kMinCapacity;
    if (cap < kSlowGrowth) return 2 * cap;
    return (cap + cap / 4 + 7) / 8 * 8;
  }

  // The slot holding `key` (found), or else where the Robin Hood placement
  // put the entry of `key` and the record make() returned.
  template <class Make>
  std::pair<Slot*, bool> find_or_place(CellKey key, Make& make) {
    if (size_ + 1 > max_load(capacity_)) {
      // The key may be stored already; only a new one needs the room.
      if (Slot* s = find_slot(key)) return {s, true};
      grow();
    }
    std::size_t i = home(key);
    for (std::size_t d = 0;; ++d, i = next(i)) {
      Slot& s = slots_[i];
      if (s.occupied()) {
        const CellKey k = s.key();
        if (k == key) return {&s, true};
        if (distance(i, s) >= d) continue;
      }
      // The key is not stored: a look-up would stop here, and this is where
      // the Robin Hood placement puts the new entry. The entry lands in
      // slot i, whatever it moves on.
      place(Slot::make(key, make()), i, d);
      ++size_;
      bounds_.add(key);
      return {&s, false};
    }
  }

  // Robin Hood placement of an entry whose key is not in the table, from
  // slot i at distance d from its home, where a look-up of the key stops;
  // there is room for it. Every entry from there up to the next free slot
  // that is closer to its home than the one carried takes its place.
  // Returns the slot where the free slot was filled.
  std::size_t place(Slot entry, std::size_t i, std::size_t d) noexcept {
    for (;; ++d, i = next(i)) {
      Slot& s = slots_[i];
      if (!s.occupied()) {
        entry.set_distance(d);
        s = entry;
        return i;
      }
      const std::size_t sd = distance(i, s);
      if (sd < d) {
        entry.set_distance(d);
        std::swap(s, entry);
        d = sd;
      }
    }
  }
  std::size_t place(Slot entry) noexcept { return place(entry, home(entry.key()), 0); }

  Slot* find_slot(CellKey key) const noexcept {
    if (size_ == 0) return nullptr;
    std::size_t i = home(key);
    for (std::size_t d = 0;; ++d, i = next(i)) {
      Slot& s = slots_[i];
      if (!s.occupied()) return nullptr;
      if (s.key() == key) return &s;
      if (distance(i, s) < d) return nullptr;
    }
  }

  void grow() { rehash(grown(capacity_)); }
  // Moves every entry, in store order, into a fresh table of `cap` slots.
  void rehash(std::size_t cap);
  static Slot* allocate_slots(std::size_t cap);
  // Frees the table without releasing the records; the map is empty after.
  void free_slots() noexcept;
  void release_all() noexcept;

  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  KeyBounds bounds_;
};

}  // namespace core
