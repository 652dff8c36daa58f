#include "core/structs/sheet.h"

#include <algorithm>

#include "core/search/parallel.h"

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
  // for the next call was loaded by the previous call).
  cells.prefetch(make_key(row, static_cast<std::uint16_t>(column + 2)));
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

std::shared_ptr<const SortedCells> Sheet::sorted() const {
  std::lock_guard<std::mutex> g(sorted_mu_);
  if (sorted_) return sorted_;
  std::vector<std::pair<CellKey, Cell*>> entries;
  entries.reserve(cells.size());
  cells.for_each([&](CellKey k, Cell* c) { entries.emplace_back(k, c); });
  parallel_sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
  auto out = std::make_shared<SortedCells>();
  out->keys.reserve(entries.size());
  out->cells.reserve(entries.size());
  for (const auto& [k, c] : entries) {
    out->keys.push_back(k);
    out->cells.push_back(c);
  }
  sorted_ = std::move(out);
  sorted_held_.store(true, std::memory_order_relaxed);
  return sorted_;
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
