#include "core/search/operations.h"

#include <algorithm>
#include <limits>

#include "core/parallel/parallel.h"
#include "core/rwlock.h"
#include "core/search/pattern.h"
#include "core/structs/coordinate.h"
#include "core/structs/value.h"
#include "core/utils.h"

namespace core {

namespace {

// ---- per-cell tests ------------------------------------------------------
// Each takes the record's read lock for exactly the duration of the test.

// The trimmed needle of a text-equality search, with what it can possibly
// equal. Number, integer and date-time texts never carry white space and use
// a small alphabet, so a needle outside it rejects such cells without
// formatting their values.
struct TextNeedle {
  std::string_view text;
  bool numeric = false;   // could be the text of a number or an integer
  bool datetime = false;  // could be the text of a date-time

  explicit TextNeedle(std::string_view value) : text(trim_white_space(value)) {
    numeric = !text.empty() &&
              (text == "NaN" || text == "inf" || text == "-inf" || std::all_of(text.begin(), text.end(), [](char ch) {
                 return (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
               }));
    // "YYYY-MM-DD HH:MM:SS" at least; years outside 0..9999 carry a sign.
    datetime = text.size() >= 19 && ((text[0] >= '0' && text[0] <= '9') || text[0] == '-' || text[0] == '+');
  }

  bool equals(const Cell* c) const noexcept {
    char buf[kValueTextBuffer];
    ReadGuard g(c->lock());
    switch (c->kind()) {
      case ValueKind::Number:
      case ValueKind::Integer:
        if (!numeric) return false;
        break;
      case ValueKind::DateTime:
        if (!datetime) return false;
        break;
      default: break;
    }
    return trim_white_space(c->value_text(buf)) == text;
  }
};

// The kinds of value a pattern may match, judged from the characters their
// text forms are made of (number_text, integer_text, datetime_text and the
// boolean words): a cell of a kind it cannot match is passed over without
// forming its text or running the pattern.
class KindFilter {
 public:
  explicit KindFilter(const Pattern& p) noexcept {
    may_[static_cast<int>(ValueKind::Empty)] = p.may_match_within("");
    may_[static_cast<int>(ValueKind::Text)] = true;
    may_[static_cast<int>(ValueKind::Number)] = p.may_match_within("0123456789-.NaNinf");
    may_[static_cast<int>(ValueKind::Integer)] = p.may_match_within("0123456789-");
    may_[static_cast<int>(ValueKind::Boolean)] = p.may_match_within("truefals");
    may_[static_cast<int>(ValueKind::DateTime)] = p.may_match_within("0123456789-: .");
  }
  bool may_match(ValueKind k) const noexcept { return may_[static_cast<int>(k)]; }

 private:
  bool may_[6] = {};
};

// A cell pattern with the filter of its kinds.
struct CellPattern {
  explicit CellPattern(const Pattern& p) noexcept : pattern(p), kinds(p) {}
  const Pattern& pattern;
  KindFilter kinds;

  // The caller holds the cell's read lock.
  bool matches(const Cell* c) const {
    if (!kinds.may_match(c->kind())) return false;
    char buf[kValueTextBuffer];
    return pattern.matches(c->value_text(buf));
  }
};

bool text_matches(const Cell* c, const CellPattern& p) {
  ReadGuard g(c->lock());
  return p.matches(c);
}

bool at_coords(const Cell* c, std::uint32_t row, std::uint16_t col) noexcept {
  ReadGuard g(c->lock());
  return c->row() == row && c->column() == col;
}

std::string value_string(const Cell* c) {
  char buf[kValueTextBuffer];
  ReadGuard g(c->lock());
  return std::string(c->value_text(buf));
}

// ---- scan shapes ---------------------------------------------------------

// Every per-cell test takes the cell's lock with an atomic read-modify-write,
// which on x86 also waits for every earlier load: without help, a scan over
// cells that are not in cache pays one full memory latency per cell. Asking
// for the cell a few places ahead (in exclusive state, as the lock will
// write to it) lets those misses overlap again.
constexpr std::size_t kPrefetchAhead = 12;
inline void prefetch_ahead(CellSeq cells, std::size_t k) noexcept {
  if (k + kPrefetchAhead < cells.size()) __builtin_prefetch(cells[k + kPrefetchAhead], 1, 3);
}

template <class Test>
Cell* first_cell(CellSeq cells, Test&& test) {
  const std::size_t i = find_first(cells.size(), [&](std::size_t k) {
    prefetch_ahead(cells, k);
    return test(cells[k]);
  });
  return i == kNotFound ? nullptr : cells[i];
}

template <class Test>
std::vector<Cell*> all_cells(CellSeq cells, Test&& test) {
  return filter_map<Cell*>(
      cells.size(),
      [&](std::size_t k) {
        prefetch_ahead(cells, k);
        return test(cells[k]);
      },
      [&](std::size_t k) { return cells[k]; });
}

std::vector<Cell*> cells_in_rows(std::uint32_t lo, std::uint32_t hi, CellSeq cells) {
  if (lo > hi) return {};
  return all_cells(cells, [lo, hi](const Cell* c) {
    ReadGuard g(c->lock());
    return c->row() >= lo && c->row() <= hi;
  });
}

// The marker scan: one pass in sequence order on the calling thread, which
// runs its check (parallel.h) between cells. emit(cell, row) is called for
// every marker and returns false to stop. While outside, after_regex has no
// effect on the outcome and is not tested.
template <class Emit>
void scan_markers(const Pattern& before_pattern, const Pattern& after_pattern, CellSeq cells, Emit&& emit) {
  const CellPattern before(before_pattern), after(after_pattern);
  Checker check;
  bool inside = false;
  for (Cell* c : cells) {
    check();
    bool marker;
    std::uint32_t row;
    {
      ReadGuard g(c->lock());
      marker = (inside ? after : before).matches(c);
      row = c->row();
    }
    if (!marker) continue;
    inside = !inside;
    if (!emit(c, row)) return;
  }
}

// Compiles both patterns of a marker operation, before_regex first; the
// second is not compiled when the first fails.
struct PatternPair {
  Pattern before, after;
};
Result<PatternPair> compile_pair(std::string_view before_regex, std::string_view after_regex) {
  auto before = compile_cell_pattern(before_regex);
  if (!before) return before.error();
  auto after = compile_cell_pattern(after_regex);
  if (!after) return after.error();
  return PatternPair{std::move(before).value(), std::move(after).value()};
}

template <class Bound>
Result<std::vector<Cell*>> bounded_regex(std::string_view regex, CellSeq cells, Bound&& within) {
  auto pattern = compile_cell_pattern(regex);
  if (!pattern) return pattern.error();
  const CellPattern p(*pattern);
  return all_cells(cells, [&](const Cell* c) {
    ReadGuard g(c->lock());
    return within(c) && p.matches(c);
  });
}

template <class T>
bool contains(std::span<const T> list, T v) noexcept {
  for (T x : list)
    if (x == v) return true;
  return false;
}

}  // namespace

Cell* find_cell_by_str(std::string_view value, CellSeq cells) {
  const TextNeedle needle(value);
  return first_cell(cells, [&](const Cell* c) { return needle.equals(c); });
}

std::vector<Cell*> find_cells_by_str(std::string_view value, CellSeq cells) {
  const TextNeedle needle(value);
  return all_cells(cells, [&](const Cell* c) { return needle.equals(c); });
}

Result<Cell*> find_cell_by_regex(std::string_view regex, CellSeq cells) {
  auto pattern = compile_cell_pattern(regex);
  if (!pattern) return pattern.error();
  const CellPattern p(*pattern);
  return first_cell(cells, [&](const Cell* c) { return text_matches(c, p); });
}

Result<std::vector<Cell*>> find_cells_by_regex(std::string_view regex, CellSeq cells) {
  auto pattern = compile_cell_pattern(regex);
  if (!pattern) return pattern.error();
  const CellPattern p(*pattern);
  return all_cells(cells, [&](const Cell* c) { return text_matches(c, p); });
}

Cell* find_cell_by_coords(std::uint32_t row, std::uint16_t col, CellSeq cells) {
  return first_cell(cells, [=](const Cell* c) { return at_coords(c, row, col); });
}

Result<Cell*> find_cell_by_letter(std::string_view letter, CellSeq cells) {
  const auto coord = letter_to_coordinate(letter);
  if (!coord) {
    std::string message = "'";
    message.append(letter).append("' is not a letter coordinate");
    return Error{Error::Kind::Coordinate, std::move(message)};
  }
  return find_cell_by_coords(coord->row, coord->column, cells);
}

std::optional<std::string> find_value_by_coords(std::uint32_t row, std::uint16_t col, CellSeq cells) {
  const Cell* c = find_cell_by_coords(row, col, cells);
  if (!c) return std::nullopt;
  return value_string(c);
}

std::vector<Cell*> find_cells_range_cols(std::uint16_t start_col, std::uint16_t end_col, CellSeq cells) {
  if (start_col > end_col) return {};
  return all_cells(cells, [=](const Cell* c) {
    ReadGuard g(c->lock());
    return c->column() >= start_col && c->column() <= end_col;
  });
}

std::vector<Cell*> find_cells_range_rows(std::uint32_t start_row, std::uint32_t end_row, CellSeq cells) {
  return cells_in_rows(start_row, end_row, cells);
}

Result<std::vector<Cell*>> find_cells_multi_regex(std::string_view before_regex, std::string_view after_regex,
                                                  CellSeq cells) {
  auto patterns = compile_pair(before_regex, after_regex);
  if (!patterns) return patterns.error();
  std::vector<Cell*> out;
  scan_markers(patterns->before, patterns->after, cells, [&](Cell* c, std::uint32_t) {
    out.push_back(c);
    return true;
  });
  return out;
}

Result<std::vector<Cell*>> find_cells_between_regex(std::string_view before_regex, std::string_view after_regex,
                                                    CellSeq cells) {
  auto patterns = compile_pair(before_regex, after_regex);
  if (!patterns) return patterns.error();
  // Only the first marker pair counts, so the scan stops at its end marker.
  std::uint32_t rows[2];
  int found = 0;
  scan_markers(patterns->before, patterns->after, cells, [&](Cell*, std::uint32_t row) {
    rows[found++] = row;
    return found < 2;
  });
  if (found == 0) return std::vector<Cell*>{};
  return cells_in_rows(rows[0], found == 2 ? rows[1] : std::numeric_limits<std::uint32_t>::max(), cells);
}

std::vector<std::string> find_values_by_col_rows(std::uint16_t col, std::span<const std::uint32_t> rows,
                                                 CellSeq cells) {
  if (rows.empty()) return {};
  return filter_map<std::string>(
      cells.size(),
      [&](std::size_t k) {
        const Cell* c = cells[k];
        ReadGuard g(c->lock());
        return c->column() == col && contains(rows, c->row());
      },
      [&](std::size_t k) { return value_string(cells[k]); });
}

std::vector<std::string> find_values_by_row_cols(std::uint32_t row, std::span<const std::uint16_t> cols,
                                                 CellSeq cells) {
  if (cols.empty()) return {};
  return filter_map<std::string>(
      cells.size(),
      [&](std::size_t k) {
        const Cell* c = cells[k];
        ReadGuard g(c->lock());
        return c->row() == row && contains(cols, c->column());
      },
      [&](std::size_t k) { return value_string(cells[k]); });
}

Result<std::vector<Cell*>> find_cells_for_cols_by_regex(std::string_view regex, std::uint32_t row_stop, CellSeq cells) {
  return bounded_regex(regex, cells, [row_stop](const Cell* c) { return c->row() <= row_stop; });
}

Result<std::vector<Cell*>> find_cells_for_rows_by_regex(std::string_view regex, std::uint16_t col_stop, CellSeq cells) {
  return bounded_regex(regex, cells, [col_stop](const Cell* c) { return c->column() <= col_stop; });
}

std::vector<Cell*> get_cells_by_range(const SortedCells& sorted, const RangeBounds& bounds) {
  const std::uint32_t start_row = bounds.start_row.value_or(kDefaultStartRow);
  const std::uint32_t end_row = bounds.end_row.value_or(kDefaultEndRow);
  const std::uint16_t start_col = bounds.start_col.value_or(kDefaultStartCol);
  const std::uint16_t end_col = bounds.end_col.value_or(kDefaultEndCol);
  if (start_row > end_row || start_col > end_col) return {};
  // Keys order by row first, so the row band is one contiguous run of the
  // sorted keys; only the column test is left for the scan.
  const auto& keys = sorted.keys();
  const auto lo = std::lower_bound(keys.begin(), keys.end(), make_key(start_row, 0));
  const auto hi = std::upper_bound(lo, keys.end(), make_key(end_row, 0xFFFF));
  const std::size_t base = static_cast<std::size_t>(lo - keys.begin());
  return filter_map<Cell*>(
      static_cast<std::size_t>(hi - lo),
      [&](std::size_t k) {
        const std::uint16_t col = key_column(keys[base + k]);
        return col >= start_col && col <= end_col;
      },
      [&](std::size_t k) { return sorted.cells[base + k]; });
}

}  // namespace core
