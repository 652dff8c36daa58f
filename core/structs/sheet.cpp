#include "core/structs/sheet.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/large_alloc.h"
#include "core/parallel/parallel.h"

namespace core {

Cell* Sheet::cell(std::uint32_t row, std::uint16_t column, const std::optional<std::string_view>& value) {
  return find_or_make_cell(row, column, value, false);
}

CellRef Sheet::cell_ref(std::uint32_t row, std::uint16_t column, const std::optional<std::string_view>& value) {
  return CellRef::adopt(find_or_make_cell(row, column, value, true));
}

Cell* Sheet::find_or_make_cell(std::uint32_t row, std::uint16_t column, const std::optional<std::string_view>& value,
                               bool for_caller) {
  const CellKey key = make_key(row, column);
  auto [c, made] = cells.find_or_make(key, [&] {
    CellRef fresh = CellRef::adopt(new Cell(row, column));  // empty, code "s"
    if (value) fresh->assign_from_text(*value);
    // The caller's reference, while no other thread can see the record.
    if (for_caller) fresh->retain_unshared();
    return fresh.leak();
  });
  if (made) {
    keys_changed();
  } else {
    {
      WriteGuard g(c->lock());
      if (value) {
        c->assign_from_text(*value);
      } else if (!c->is_formula()) {
        c->set_code_char('s');
      }
    }
    if (for_caller) c->retain();
  }
  // Reports write rows left to right, so the next calls are most likely for
  // the cells to the right. A call from Python takes about as long as a load
  // from memory, so the slot loaded now is the one two calls ahead (the one
  // for the next call was loaded by the previous call). Past the last column
  // written so far, that is the start of the next row.
  const std::uint32_t ahead = std::uint32_t{column} + 2, last = cells.bounds().max_col;
  if (ahead <= last) cells.prefetch(make_key(row, static_cast<std::uint16_t>(ahead)));
  else cells.prefetch(make_key(row + 1, static_cast<std::uint16_t>(ahead - last)));
  return c;
}

void Sheet::put_cell(std::uint32_t row, std::uint16_t column, CellRef cell) {
  Cell* old = cells.put(make_key(row, column), cell.leak());
  if (old && old->release()) delete old;
  keys_changed();
}

void Sheet::put_cells(std::vector<CellRef>& records) {
  cells.reserve(cells.size() + records.size());
  for (CellRef& r : records) {
    Cell* c = r.leak();
    Cell* old = cells.put(make_key(c->row(), c->column()), c);
    if (old && old->release()) delete old;
  }
  records.clear();
  keys_changed();
}

std::uint32_t Sheet::max_row() const noexcept {
  std::uint32_t m = 0;
  cells.for_each([&](CellKey k, Cell*) { m = std::max(m, key_row(k)); });
  return m;
}

std::uint16_t Sheet::max_column() const noexcept {
  std::uint16_t m = 0;
  cells.for_each([&](CellKey k, Cell*) { m = std::max(m, key_column(k)); });
  return m;
}

namespace {

// Below this many cells a comparison sort is as fast as counting digits.
constexpr std::size_t kRadixAtLeast = 4096;
// A sheet whose cells fill at least 1/kDenseArea of the rectangle they span
// is read in order by looking up every position of the rectangle.
constexpr std::uint64_t kDenseArea = 2;

// An array of n trivial values left uninitialized: the sort writes every
// element before reading it.
template <class T>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : n_(n), p_(static_cast<T*>(large_allocate(n * sizeof(T)))) {}
  ~Scratch() { large_deallocate(p_, n_ * sizeof(T)); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* data() noexcept { return p_; }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  T* begin() noexcept { return p_; }
  T* end() noexcept { return p_ + n_; }

 private:
  std::size_t n_;
  T* p_;
};

// An array of n record pointers, all null at first.
class Grid {
 public:
  explicit Grid(std::size_t n) : n_(n), p_(static_cast<Cell**>(large_allocate_zeroed(n * sizeof(Cell*)))) {}
  ~Grid() { large_deallocate(p_, n_ * sizeof(Cell*)); }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  Cell** data() noexcept { return p_; }
  Cell*& operator[](std::size_t i) noexcept { return p_[i]; }

 private:
  std::size_t n_;
  Cell** p_;
};

// From this many cells on, the bounds and the look-ups run on the worker pool.
constexpr std::size_t kParallelSortAtLeast = 65536;

// Runs task(k) for every k in [0, parts) on the calling thread and the
// workers that join it. No check runs: this is bounded work without user
// patterns, as parallel_sort.
template <class Task>
void run_parts(std::size_t parts, Task&& task) {
  if (parts == 1) {
    task(0);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto body = [&](bool, const std::atomic<bool>&) {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < parts;) task(k);
  };
  Checker no_check(nullptr);
  detail::run_gang(static_cast<int>(std::min<std::size_t>(pool_concurrency() - 1, parts - 1)), body, no_check);
}

// The sorted sequence of the cells of `map` (distinct keys in store order,
// which is as good as random). A least-significant-digit radix sort over
// the key bits that vary: rows and columns are taken relative to their
// smallest values, so a sheet of 20,000 rows and 50 columns sorts on 21
// bits, two passes of one scatter each, where a comparison sort of a million
// cells makes twenty rounds of unpredictable branches. Keys and records move
// as two sequences between two scratch pairs mapped with huge pages (a
// scatter writes to thousands of places at once, more pages than the TLB
// holds when they are 4 KiB) and are copied into the result at the end.
void sort_cells(const CellMap& map, SortedCells& out) {
  const std::size_t n = map.size();
  if (n < kRadixAtLeast) {
    std::vector<std::pair<CellKey, Cell*>> entries;
    entries.reserve(n);
    map.for_each([&](CellKey k, Cell* c) { entries.emplace_back(k, c); });
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SortedCells::Keys keys;
    keys.reserve(n);
    out.cells.reserve(n);
    for (const auto& [k, c] : entries) {
      keys.push_back(k);
      out.cells.push_back(c);
    }
    out.set_keys(std::move(keys));
    return;
  }
  const bool parallel = n >= kParallelSortAtLeast && pool_concurrency() > 1;
  // A few parts per thread, so that a thread that starts late still takes some.
  const std::size_t parts = parallel ? 4 * static_cast<std::size_t>(pool_concurrency()) : 1;
  const CellMap::KeyBounds& bounds = map.bounds();
  const std::uint32_t min_row = bounds.min_row, max_row = bounds.max_row;
  const std::uint32_t min_col = bounds.min_col, max_col = bounds.max_col;
  const std::uint64_t width = static_cast<std::uint64_t>(max_col - min_col) + 1;
  const std::uint64_t area = (static_cast<std::uint64_t>(max_row - min_row) + 1) * width;
  if (area <= kDenseArea * n) {
    // Most positions of the rectangle hold a cell (a report's table): the
    // table is walked in slot order, each record written to its position in
    // a grid of the rectangle, and the grid read in order. A write per cell
    // at random costs far less than a look-up per position, whose misses
    // the walk cannot overlap as well. Parts of the table scatter in
    // parallel (keys are distinct, so no two write the same position), then
    // bands of rows are gathered in parallel.
    const std::size_t slots = map.slot_count();
    if (area == n) {
      // Every position holds a cell: a cell's position is its index, and
      // its key follows from it. Only the records are scattered.
      out.cells.resize(n);
      run_parts(parts, [&](std::size_t k) {
        map.for_each_in(slots * k / parts, slots * (k + 1) / parts, [&](CellKey key, Cell* c) {
          out.cells[(key_row(key) - min_row) * width + (key_column(key) - min_col)] = c;
        });
      });
      out.set_rectangle(min_row, static_cast<std::uint16_t>(min_col), width);
      return;
    }
    Grid grid(area);
    run_parts(parts, [&](std::size_t k) {
      map.for_each_in(slots * k / parts, slots * (k + 1) / parts, [&](CellKey key, Cell* c) {
        grid[(key_row(key) - min_row) * width + (key_column(key) - min_col)] = c;
      });
    });
    const std::uint64_t rows = static_cast<std::uint64_t>(max_row - min_row) + 1;
    const std::size_t bands = static_cast<std::size_t>(std::min<std::uint64_t>(parts, rows));
    std::vector<std::size_t> found(bands + 1, 0);  // cells before the band
    auto band_rows = [&](std::size_t k) { return rows * k / bands; };
    run_parts(bands, [&](std::size_t k) {
      std::size_t count = 0;
      for (std::uint64_t i = band_rows(k) * width, end = band_rows(k + 1) * width; i < end; ++i)
        count += grid[i] != nullptr;
      found[k + 1] = count;
    });
    for (std::size_t k = 0; k < bands; ++k) found[k + 1] += found[k];
    if (found[bands] != n) throw std::logic_error("a sheet's cells lie outside the rectangle of their keys");
    SortedCells::Keys keys;
    keys.resize(n);
    out.cells.resize(n);
    run_parts(bands, [&](std::size_t k) {
      std::size_t at = found[k];
      for (std::uint64_t r = band_rows(k); r < band_rows(k + 1); ++r) {
        Cell* const* row = grid.data() + r * width;
        for (std::uint64_t c = 0; c < width; ++c) {
          if (!row[c]) continue;
          keys[at] = make_key(static_cast<std::uint32_t>(min_row + r), static_cast<std::uint16_t>(min_col + c));
          out.cells[at] = row[c];
          ++at;
        }
      }
    });
    out.set_keys(std::move(keys));
    return;
  }
  Scratch<CellKey> keys[2] = {Scratch<CellKey>(n), Scratch<CellKey>(n)};
  Scratch<Cell*> cells[2] = {Scratch<Cell*>(n), Scratch<Cell*>(n)};
  std::size_t i = 0;
  map.for_each([&](CellKey k, Cell* c) {
    keys[0][i] = k;
    cells[0][i] = c;
    ++i;
  });
  // The rank of a key: (row - min_row, column - min_col) packed in `bits`
  // bits, ordered as the keys are.
  const unsigned col_bits = static_cast<unsigned>(std::bit_width(static_cast<unsigned>(max_col - min_col)));
  const unsigned bits = col_bits + static_cast<unsigned>(std::bit_width(max_row - min_row));
  auto rank = [&](CellKey k) -> std::uint64_t {
    return (static_cast<std::uint64_t>(key_row(k) - min_row) << col_bits) | (key_column(k) - min_col);
  };
  // Digits of at most 12 bits: the counts of a pass stay in the L1 cache.
  const unsigned passes = std::max(1u, (bits + 11) / 12);
  const unsigned digit = (bits + passes - 1) / passes;
  const std::size_t buckets = std::size_t{1} << digit;
  const std::uint64_t mask = buckets - 1;
  std::vector<std::uint32_t> counts(passes * buckets, 0);
  for (const CellKey k : keys[0]) {
    const std::uint64_t r = rank(k);
    for (unsigned p = 0; p < passes; ++p) ++counts[p * buckets + ((r >> (p * digit)) & mask)];
  }
  unsigned side = 0;
  for (unsigned p = 0; p < passes; ++p) {
    std::uint32_t* c = counts.data() + p * buckets;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b < buckets; ++b) sum += std::exchange(c[b], sum);
    const unsigned shift = p * digit;
    const CellKey* from_keys = keys[side].data();
    Cell* const* from_cells = cells[side].data();
    CellKey* to_keys = keys[side ^ 1].data();
    Cell** to_cells = cells[side ^ 1].data();
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t at = c[(rank(from_keys[j]) >> shift) & mask]++;
      to_keys[at] = from_keys[j];
      to_cells[at] = from_cells[j];
    }
    side ^= 1;
  }
  out.set_keys(SortedCells::Keys(keys[side].begin(), keys[side].end()));
  out.cells.assign(cells[side].begin(), cells[side].end());
}

}  // namespace

const SortedCells::Keys& SortedCells::keys() const {
  if (!rectangle_ || keys_written_.load(std::memory_order_acquire)) return keys_;
  std::lock_guard<std::mutex> g(keys_mu_);
  if (keys_written_.load(std::memory_order_relaxed)) return keys_;
  // Written front to back in bands of rows, in parallel for a large sheet.
  const std::size_t n = cells.size();
  const std::uint64_t rows = n / width_;
  const bool parallel = n >= kParallelSortAtLeast && pool_concurrency() > 1;
  const std::size_t parts = parallel ? 4 * static_cast<std::size_t>(pool_concurrency()) : 1;
  const std::size_t bands = static_cast<std::size_t>(std::min<std::uint64_t>(parts, rows));
  Keys keys;
  keys.resize(n);
  run_parts(bands, [&](std::size_t k) {
    CellKey* to = keys.data() + rows * k / bands * width_;
    for (std::uint64_t r = rows * k / bands; r < rows * (k + 1) / bands; ++r)
      for (std::uint64_t c = 0; c < width_; ++c)
        *to++ = make_key(static_cast<std::uint32_t>(min_row_ + r), static_cast<std::uint16_t>(min_col_ + c));
  });
  keys_ = std::move(keys);
  keys_written_.store(true, std::memory_order_release);
  return keys_;
}

std::shared_ptr<const SortedCells> Sheet::sorted() const {
  std::lock_guard<std::mutex> g(sorted_mu_);
  if (sorted_) return sorted_;
  auto out = std::make_shared<SortedCells>();
  sort_cells(cells, *out);
  sorted_ = std::move(out);
  sorted_held_.store(true, std::memory_order_relaxed);
  return sorted_;
}

std::size_t cells_freed_with(const Sheet& sheet) noexcept { return sheet.cells.size(); }

std::size_t cells_freed_with(const std::vector<SheetRef>& sheets) noexcept {
  std::size_t n = 0;
  for (const SheetRef& s : sheets)
    if (s->use_count() == 1) n += s->cells.size();
  return n;
}

void Sheet::keys_changed() noexcept {
  // Writers hold the write lock, so no sorted() runs meanwhile; the flag
  // spares the mutex while there is no sequence to drop, as when cells are
  // added one after another.
  if (!sorted_held_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(sorted_mu_);
  sorted_.reset();
  sorted_held_.store(false, std::memory_order_relaxed);
}

RowDimension& Sheet::row_dim(std::uint32_t row) {
  auto [it, inserted] = row_dimensions.try_emplace(row);
  if (inserted) it->second.row_num = row;
  return it->second;
}

ColumnDimension& Sheet::col_dim(std::uint16_t col) {
  auto [it, inserted] = column_dimensions.try_emplace(col);
  if (inserted) it->second.col_num = col;
  return it->second;
}

double Sheet::height_of_row(std::uint32_t row) const {
  auto it = row_dimensions.find(row);
  return it == row_dimensions.end() ? default_height : it->second.height;
}
bool Sheet::hidden_row(std::uint32_t row) const {
  auto it = row_dimensions.find(row);
  return it != row_dimensions.end() && it->second.hidden;
}
double Sheet::width_of_column(std::uint16_t col) const {
  auto it = column_dimensions.find(col);
  return it == column_dimensions.end() ? default_width : it->second.width;
}
bool Sheet::hidden_column(std::uint16_t col) const {
  auto it = column_dimensions.find(col);
  return it != column_dimensions.end() && it->second.hidden;
}

namespace {

// Shared by delete_rows and delete_cols: `coord` reads the coordinate the
// band applies to from a key, `moved` rebuilds a key and record with that
// coordinate replaced. The band end is computed in 64 bits so that a band
// reaching past the coordinate range never wraps around.
template <class Coord, class Moved>
void delete_band(CellMap& cells, std::uint64_t idx, std::uint64_t amount, Coord coord, Moved moved) {
  if (amount == 0) return;
  const std::uint64_t end = idx + amount;  // exclusive
  auto entries = cells.take_all();
  CellMap rebuilt;
  rebuilt.reserve(entries.size());
  for (auto& [key, cell] : entries) {
    const std::uint64_t c = coord(key);
    if (c >= idx && c < end) {
      if (cell->release()) delete cell;
    } else if (c > idx) {
      rebuilt.put(moved(key, cell, c - amount), cell);
    } else {
      rebuilt.put(key, cell);
    }
  }
  cells = std::move(rebuilt);
}

}  // namespace

void Sheet::delete_rows(std::uint32_t idx, std::uint32_t amount) {
  if (amount == 0) return;
  delete_band(
      cells, idx, amount, [](CellKey k) { return key_row(k); },
      [](CellKey k, Cell* cell, std::uint64_t new_row) {
        WriteGuard g(cell->lock());
        cell->set_coordinates(static_cast<std::uint32_t>(new_row), cell->column());
        return make_key(static_cast<std::uint32_t>(new_row), key_column(k));
      });
  keys_changed();
}

void Sheet::delete_cols(std::uint16_t idx, std::uint16_t amount) {
  if (amount == 0) return;
  delete_band(
      cells, idx, amount, [](CellKey k) { return key_column(k); },
      [](CellKey k, Cell* cell, std::uint64_t new_col) {
        WriteGuard g(cell->lock());
        cell->set_coordinates(cell->row(), static_cast<std::uint16_t>(new_col));
        return make_key(key_row(k), static_cast<std::uint16_t>(new_col));
      });
  keys_changed();
}

Ref<Sheet> Sheet::copy_as(std::string new_name) const {
  auto s = Ref<Sheet>::make(std::move(new_name), sheet_state);
  s->merge_cells = merge_cells;
  s->cells = cells.share_copy();
  s->row_dimensions = row_dimensions;
  s->default_height = default_height;
  s->column_dimensions = column_dimensions;
  s->default_width = default_width;
  s->comments = comments;
  return s;
}

}  // namespace core
