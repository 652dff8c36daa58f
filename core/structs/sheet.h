#pragma once
// The sheet record: name, state, merged ranges, the cell map, row and column
// dimensions with their defaults, and comments. Shared by Sheet handles, its
// book, and (as snapshots) by ReadableSheet handles and finders.
//
// Unless a member says otherwise, the caller holds the sheet's lock: for
// reading around const members, for writing around the others.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/large_alloc.h"
#include "core/ref.h"
#include "core/structs/cell.h"
#include "core/structs/cell_map.h"
#include "core/structs/comment.h"

namespace core {

inline constexpr double kDefaultRowHeight = 20.0;
inline constexpr double kDefaultColumnWidth = 22.5;

struct MergedRange {
  std::uint32_t start_row = 0, end_row = 0;
  std::uint16_t start_col = 0, end_col = 0;
  bool operator==(const MergedRange&) const = default;
};

struct RowDimension {
  std::uint32_t row_num = 0;
  double height = kDefaultRowHeight;
  bool hidden = false;
  bool collapsed = false;
  std::uint32_t level = 0;
};

struct ColumnDimension {
  std::uint16_t col_num = 0;
  double width = kDefaultColumnWidth;
  bool hidden = false;
  bool collapsed = false;
  std::uint32_t level = 0;
};

// Every stored cell in ascending (row, column) key order; the pointers stay
// valid while the sheet's lock is held. keys()[i] is the map key of
// cells[i]. When the cells fill the rectangle of their keys (a report's
// table), a record's key follows from its position, and the keys are only
// written out when first asked for (by a range search or the xlsx writer;
// the JSON export and the other searches never ask). A million cells then
// keep 8 MB rather than 16, which is also 8 MB less fresh memory to fault in
// when a sheet is first sorted. A large
// sheet's sequences are mapped with huge pages: made afresh, 4 KiB pages
// would cost a fault every 512 cells.
class SortedCells {
 public:
  using Keys = std::vector<CellKey, LargeAllocator<CellKey>>;

  SortedCells() = default;
  SortedCells(const SortedCells&) = delete;
  SortedCells& operator=(const SortedCells&) = delete;

  std::vector<Cell*, LargeAllocator<Cell*>> cells;

  // The keys in the order of cells. Thread-safe.
  const Keys& keys() const;
  // The keys of cells, in their order.
  void set_keys(Keys keys) noexcept { keys_ = std::move(keys); }
  // cells[i] lies at row min_row + i / width, column min_col + i % width.
  void set_rectangle(std::uint32_t min_row, std::uint16_t min_col, std::uint64_t width) noexcept {
    rectangle_ = true;
    min_row_ = min_row;
    min_col_ = min_col;
    width_ = width;
  }

 private:
  mutable Keys keys_;
  mutable std::mutex keys_mu_;
  mutable std::atomic<bool> keys_written_{false};
  bool rectangle_ = false;
  std::uint32_t min_row_ = 0;
  std::uint16_t min_col_ = 0;
  std::uint64_t width_ = 0;
};

class Sheet final : public Record {
 public:
  Sheet(std::string sheet_name, std::string state) : name(std::move(sheet_name)), sheet_state(std::move(state)) {}

  std::string name;
  std::string sheet_state;
  std::vector<MergedRange> merge_cells;
  CellMap cells;
  absl::flat_hash_map<std::uint32_t, RowDimension> row_dimensions;
  double default_height = kDefaultRowHeight;
  absl::flat_hash_map<std::uint16_t, ColumnDimension> column_dimensions;
  double default_width = kDefaultColumnWidth;
  std::vector<CommentRef> comments;

  // The cell at (row, column), created when missing; the cell-access rules
  // of Sheet.cell (value given: assign it; no value: reset the code to "s"
  // unless the cell is a formula cell). Write lock held. The returned
  // record belongs to the map; retain it to keep it.
  Cell* cell(std::uint32_t row, std::uint16_t column, const std::optional<std::string_view>& value);
  // The same, with a reference of the caller's own to the record.
  CellRef cell_ref(std::uint32_t row, std::uint16_t column, const std::optional<std::string_view>& value);

  // Stores a record under (row, column), replacing any earlier one (used by
  // snapshot building). Takes over one reference.
  void put_cell(std::uint32_t row, std::uint16_t column, CellRef cell);
  // put_cell for each record in order (a later one at the same coordinates
  // replaces an earlier one), with the map sized once and the cached sorted
  // view dropped once. Leaves `records` empty.
  void put_cells(std::vector<CellRef>& records);

  std::uint32_t max_row() const noexcept;
  std::uint16_t max_column() const noexcept;

  // The sorted sheet sequence. Built on first use after the set of keys
  // changed and shared by later calls; safe to call from several readers at
  // once. Read lock held.
  std::shared_ptr<const SortedCells> sorted() const;

  void set_height_row(std::uint32_t row, double h) { row_dim(row).height = h; }
  void set_hidden_row(std::uint32_t row, bool v) { row_dim(row).hidden = v; }
  void set_width_column(std::uint16_t col, double w) { col_dim(col).width = w; }
  void set_hidden_column(std::uint16_t col, bool v) { col_dim(col).hidden = v; }
  double height_of_row(std::uint32_t row) const;
  bool hidden_row(std::uint32_t row) const;
  double width_of_column(std::uint16_t col) const;
  bool hidden_column(std::uint16_t col) const;

  // Removes the band idx .. idx+amount-1 and moves the cells beyond it up or
  // left. A band reaching past the coordinate range ends at its end.
  void delete_rows(std::uint32_t idx, std::uint32_t amount);
  void delete_cols(std::uint16_t idx, std::uint16_t amount);

  // A copy with its own lists, maps and dimension records and the same cell
  // and comment records. Read lock held.
  Ref<Sheet> copy_as(std::string new_name) const;

  // Call after any change to the set of keys.
  void keys_changed() noexcept;

 private:
  // cell() and cell_ref(), the latter with for_caller set.
  Cell* find_or_make_cell(std::uint32_t row, std::uint16_t column, const std::optional<std::string_view>& value,
                          bool for_caller);
  RowDimension& row_dim(std::uint32_t row);
  ColumnDimension& col_dim(std::uint16_t col);

  mutable std::mutex sorted_mu_;
  mutable std::shared_ptr<const SortedCells> sorted_;
  mutable std::atomic<bool> sorted_held_{false};  // sorted_ is set
};

using SheetRef = Ref<Sheet>;

class Book final : public Record {
 public:
  std::vector<SheetRef> sheets;  // guarded by the book's lock
};

using BookRef = Ref<Book>;

// The cells destroying a record would free: a sheet's own, and of a book
// the sheets that nothing but the book holds. For a record its caller holds
// the only reference to, so no lock is taken; sheets another holder keeps
// are not counted, since they live on and may be in use.
std::size_t cells_freed_with(const Sheet& sheet) noexcept;
std::size_t cells_freed_with(const std::vector<SheetRef>& sheets) noexcept;
inline std::size_t cells_freed_with(const Book& book) noexcept { return cells_freed_with(book.sheets); }

}  // namespace core
