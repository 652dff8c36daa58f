#pragma once
// The cell map of a sheet: (row, column) -> cell record. Keys and record
// pointers are each packed into 48 bits, so a slot takes 12 bytes instead of
// 16; with the hash table's load factor that is about a quarter less memory
// per cell. The map owns one reference to every record it holds.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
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
  CellMap(CellMap&& o) noexcept : map_(std::move(o.map_)) { o.map_.clear(); }
  CellMap& operator=(CellMap&& o) noexcept {
    if (this != &o) {
      release_all();
      map_ = std::move(o.map_);
      o.map_.clear();
    }
    return *this;
  }
  ~CellMap() { release_all(); }

  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  void reserve(std::size_t n) { map_.reserve(n); }
  // Starts loading the memory a later put() or find() of `key` touches.
  void prefetch(CellKey key) const noexcept { map_.prefetch(pack(key)); }

  Cell* find(CellKey key) const noexcept {
    auto it = map_.find(pack(key));
    return it == map_.end() ? nullptr : to_cell(it->second);
  }

  // Stores `cell` under `key`, taking over one reference. Returns the record
  // that was stored there before (its reference now belongs to the caller),
  // or nullptr.
  Cell* put(CellKey key, Cell* cell) {
    auto [it, inserted] = map_.try_emplace(pack(key), pack(reinterpret_cast<std::uintptr_t>(cell)));
    if (inserted) return nullptr;
    Cell* old = to_cell(it->second);
    it->second = pack(reinterpret_cast<std::uintptr_t>(cell));
    return old;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : map_) f(unpack(k), to_cell(v));
  }

  // Empties the map, handing every (key, record) pair and its reference to the caller.
  std::vector<std::pair<CellKey, Cell*>> take_all() {
    std::vector<std::pair<CellKey, Cell*>> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.emplace_back(unpack(k), to_cell(v));
    map_.clear();
    return out;
  }

  // A new map with the same keys, sharing the records.
  CellMap share_copy() const {
    CellMap m;
    m.map_ = map_;
    for (const auto& [k, v] : map_) to_cell(v)->retain();
    return m;
  }

 private:
  struct Packed {
    std::uint16_t w[3];
  };
  static Packed pack(std::uint64_t v) noexcept {
    Packed p;
    p.w[0] = static_cast<std::uint16_t>(v);
    p.w[1] = static_cast<std::uint16_t>(v >> 16);
    p.w[2] = static_cast<std::uint16_t>(v >> 32);
    return p;
  }
  static std::uint64_t unpack(Packed p) noexcept {
    return static_cast<std::uint64_t>(p.w[0]) | (static_cast<std::uint64_t>(p.w[1]) << 16) |
           (static_cast<std::uint64_t>(p.w[2]) << 32);
  }
  static Cell* to_cell(Packed p) noexcept {
    // User-space pointers fit in 48 bits on the 64-bit Linux targets we build for.
    return reinterpret_cast<Cell*>(static_cast<std::uintptr_t>(unpack(p)));
  }
  struct Hash {
    std::size_t operator()(Packed p) const noexcept { return absl::Hash<std::uint64_t>{}(unpack(p)); }
  };
  struct Eq {
    bool operator()(Packed a, Packed b) const noexcept {
      return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2];
    }
  };
  // The slots hold cells in hash order, so each release is a cache miss of
  // its own; each cell is prefetched some slots before it is released, so
  // that the misses overlap.
  void release_all() noexcept {
    constexpr std::size_t kAhead = 16;
    Cell* waiting[kAhead] = {};
    std::size_t i = 0;
    for (const auto& [k, v] : map_) {
      Cell* c = to_cell(v);
      __builtin_prefetch(c, 1, 3);
      Cell*& slot = waiting[i++ % kAhead];
      if (slot && slot->release()) delete slot;
      slot = c;
    }
    for (Cell* c : waiting)
      if (c && c->release()) delete c;
    map_.clear();
  }

  absl::flat_hash_map<Packed, Packed, Hash, Eq> map_;
};

}  // namespace core
