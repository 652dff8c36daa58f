#include "core/xlsx/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "core/digits.h"
#include "core/parallel/parallel.h"
#include "core/structs/coordinate.h"
#include "core/utf8.h"
#include "core/utils.h"
#include "core/xlsx/deflate.h"
#include "core/xlsx/format.h"
#include "core/xlsx/pool.h"
#include "core/xlsx/xml_buffer.h"

namespace core::xlsx {

namespace {

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kDateTimeFormat = "yyyy-mm-dd hh:mm:ss";
// Bigger than any number format id the format builds in.
constexpr unsigned kFirstCustomFormat = 164;

// Cells per block of a sheet's rows: a block is generated and compressed by
// one worker. About a megabyte of XML, big enough that the break between
// two pieces costs nothing noticeable in compression.
constexpr std::size_t kBlockCells = 16384;
// Shared strings are cut into pieces of about this many bytes of XML.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// A worker's XML buffer is kept between blocks up to this size.
constexpr std::size_t kKeepBuffer = std::size_t{4} << 20;

constexpr std::size_t kMaxText = 32767;    // characters (UTF-16 units) in a cell
constexpr std::size_t kMaxSheetName = 31;  // characters of a sheet name
constexpr std::uint32_t kMaxOutline = 7;
constexpr double kMaxRowHeight = 409.0;    // points
constexpr double kMaxColumnWidth = 255.0;  // characters

// Heterogeneous lookups in maps keyed by std::string go through Abseil's
// own string view, which need not be std::string_view.
absl::string_view key(std::string_view s) noexcept { return absl::string_view(s.data(), s.size()); }

template <std::size_t N>
inline char* lit(char* p, const char (&s)[N]) noexcept {
  std::memcpy(p, s, N - 1);
  return p + (N - 1);
}

inline char* put_number(char* p, double v) noexcept { return std::to_chars(p, p + 32, v).ptr; }

std::string quoted(std::string_view s) {
  std::string q = "'";
  q.append(s);
  q += '\'';
  return q;
}

std::string cell_name(std::uint32_t row, std::uint16_t column) {
  // Within the grid a cell is named by its reference; outside it, by its
  // numbers, since no reference exists.
  if (row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn) {
    XmlBuffer b;
    b.reference(row, column);
    return std::string(b.view());
  }
  return "(row " + std::to_string(row) + ", column " + std::to_string(column) + ")";
}

std::string range_name(const MergedRange& m) {
  return cell_name(m.start_row, m.start_col) + ":" + cell_name(m.end_row, m.end_col);
}

bool row_in_grid(std::uint32_t r) noexcept { return r >= 1 && r <= kMaxRow; }
bool column_in_grid(std::uint32_t c) noexcept { return c >= 1 && c <= kMaxColumn; }

Error fail(std::string message) { return Error{Error::Kind::Xlsx, std::move(message)}; }

std::string sheet_prefix(const Sheet& s) { return "sheet " + quoted(s.name) + ": "; }

const char* const kGridText = " is outside the .xlsx grid (rows 1 to 1048576, columns 1 to 16384)";

// Simple case folding of the letters sheet names are usually written in
// (Latin, Greek, Cyrillic, Armenian), for comparing names the way
// spreadsheet programs do: ignoring case.
char32_t fold_case(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // Pairs of capital and small letter: capital at the even or the odd code point.
  auto even_pair = [](char32_t x) { return (x & 1) ? x : x + 1; };
  auto odd_pair = [](char32_t x) { return (x & 1) ? x + 1 : x; };
  // Letters outside the pairs: the dotted and dotless i, kra, apostrophe n, long s.
  if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return odd_pair(c);
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) return even_pair(c);
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x4FF)) return even_pair(c);
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return odd_pair(c);
  if (c >= 0x531 && c <= 0x556) return c + 48;
  return c;
}

std::u32string folded(std::string_view name) {
  std::u32string out;
  for (std::size_t i = 0; i < name.size();) out.push_back(fold_case(utf8::next(name, i)));
  return out;
}

// 1899-12-30: the day of serials below 1, which spreadsheet programs show
// as times of day (and durations under a day); reading such a serial gives
// this date with the time.
bool is_time_day(const DateTime& dt) noexcept { return dt.year == 1899 && dt.month == 12 && dt.day == 30; }

bool datetime_in_range(const DateTime& dt) noexcept { return (dt.year >= 1900 && dt.year <= 9999) || is_time_day(dt); }

// The date serial of the 1900 date system, to the millisecond. Day 1 is
// 1900-01-01, and the system counts a 29 February 1900 that never was, so
// every date from 1900-03-01 on is one day further than a plain count. A
// time on 1899-12-30 is the time alone, below 1.
double date_serial(const DateTime& dt) noexcept {
  static const std::int64_t kEpoch = days_from_civil(1899, 12, 31);
  static const std::int64_t kMarch1900 = days_from_civil(1900, 3, 1);
  const std::int64_t day = days_from_civil(dt.year, dt.month, dt.day);
  std::int64_t serial = is_time_day(dt) ? 0 : day - kEpoch;
  if (day >= kMarch1900) ++serial;
  const std::int64_t ms =
      ((dt.hour * 60 + dt.minute) * 60 + std::int64_t{dt.second}) * 1000 + (dt.nanosecond + 500000) / 1000000;
  return static_cast<double>(serial) + static_cast<double>(ms) / 86400000.0;
}

// Texts (shared strings, style ids) numbered in order of first use. Each
// text is copied once, on first use, into the table's own chunks, so that
// comparing a repeat and joining tables later read compact memory rather
// than the cell records the texts came from.
class Interner {
 public:
  // Most cell texts are short labels: hashed and compared from two loads
  // of at most eight bytes each, where the general string hash and memcmp
  // cost several times more. For a text of at most 16 bytes the two words
  // and the length determine it.
  static void load16(std::string_view s, std::uint64_t& lo, std::uint64_t& hi) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
    lo = hi = 0;
    if (n >= 8) {
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + n - 8, 8);  // overlaps lo when n < 16
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      lo = a | (std::uint64_t{b} << 32);
    } else if (n) {
      lo = static_cast<unsigned char>(p[0]) | (static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8) |
           (static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
  }

  static std::uint64_t hash(std::string_view s) noexcept {
    if (s.size() > 16) return absl::Hash<absl::string_view>{}(key(s));
    std::uint64_t lo, hi;
    load16(s, lo, hi);
    return mix(lo, hi, s.size());
  }

  std::uint32_t index(std::string_view s) { return insert(s, hash(s)).first; }

  // The number of `s`, whose hash is `h`, and whether this call gave it.
  std::pair<std::uint32_t, bool> insert(std::string_view s, std::uint64_t h) {
    if ((items_.size() + 1) * 2 > slots_.size()) grow();
    std::uint64_t lo, hi;
    load16(s, lo, hi);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id == kFree) {
        const auto id = static_cast<std::uint32_t>(items_.size());
        slot = Slot{lo, hi, static_cast<std::uint32_t>(s.size()), id};
        items_.push_back(copies_.copy(s));
        hashes_.push_back(h);
        return {id, true};
      }
      if (slot.lo == lo && slot.hi == hi && slot.size == s.size() &&
          (s.size() <= 16 || std::memcmp(items_[slot.id].data(), s.data(), s.size()) == 0))
        return {slot.id, false};
    }
  }

  // Brings the slot where a text of hash `h` is looked for into the cache.
  void prefetch(std::uint64_t h) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

  // The table goes, the texts and their hashes stay: index() and insert()
  // may not be called again.
  void drop_table() { std::vector<Slot>().swap(slots_); }

  const std::vector<std::string_view>& items() const noexcept { return items_; }
  const std::vector<std::uint64_t>& hashes() const noexcept { return hashes_; }

 private:
  static std::uint64_t mix(std::uint64_t lo, std::uint64_t hi, std::size_t n) noexcept {
    const unsigned __int128 m =
        static_cast<unsigned __int128>(lo ^ 0x9E3779B97F4A7C15ULL) * (hi ^ n ^ 0xC2B2AE3D27D4EB4FULL);
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  }

  // Copies of the texts in chunks of 16 KiB (a longer text gets a chunk of
  // its own size).
  class Copies {
   public:
    std::string_view copy(std::string_view s) {
      if (s.size() > left_) {
        const std::size_t n = std::max(s.size(), kChunk);
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
        at_ = chunks_.back().get();
        left_ = n;
      }
      if (!s.empty()) std::memcpy(at_, s.data(), s.size());
      const std::string_view out(at_, s.size());
      at_ += s.size();
      left_ -= s.size();
      return out;
    }

   private:
    static constexpr std::size_t kChunk = std::size_t{16} << 10;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* at_ = nullptr;
    std::size_t left_ = 0;
  };

  static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  // Open addressing with linear probing, at most half full: a hit is
  // usually found in the first slot loaded.
  struct Slot {
    std::uint64_t lo = 0, hi = 0;
    std::uint32_t size = 0;
    std::uint32_t id = kFree;
  };

  void grow() {
    std::vector<Slot> bigger(std::max<std::size_t>(1024, slots_.size() * 2));
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& slot : slots_) {
      if (slot.id == kFree) continue;
      std::size_t i = hashes_[slot.id] & mask;
      while (bigger[i].id != kFree) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    slots_ = std::move(bigger);
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> items_;
  std::vector<std::uint64_t> hashes_;
  Copies copies_;
};

// A run of a sheet's cells, from the first cell of a row to the last cell
// of a row, read by one worker. Its cells stay read-locked from the first
// pass over them until the workbook is complete, so both passes see the
// same values.
struct Block {
  std::size_t begin = 0, end = 0;  // positions in the sorted cells
  // Cells [begin + released, begin + locked) hold our read lock: the first
  // pass takes it, writing the block gives it back.
  std::size_t locked = 0, released = 0;
  Interner styles;  // this block's own numbering of style ids
  // The text of each Text cell without a formula, in order: its number in
  // the string table of the lane that scanned the block, then, once the
  // workbook's strings are numbered, its shared string number.
  std::vector<std::uint32_t> text_ids;
  std::uint32_t lane = 0;
  std::vector<std::uint32_t> style_ids;  // of each cell with a style, in order
  std::vector<std::uint32_t> style_map;  // block numbering to workbook numbering
  std::uint16_t min_column = kMaxColumn, max_column = 0;
  bool formulas = false;
  std::optional<Error> error;
};

// What generation learns about one sheet before it starts.
struct SheetPlan {
  const Sheet* sheet = nullptr;
  std::shared_ptr<const SortedCells> cells;
  std::vector<RowDimension> rows;        // ascending
  std::vector<ColumnDimension> columns;  // ascending
  std::vector<Block> blocks;
  std::uint16_t min_column = 0, max_column = 0;
  std::uint32_t outline_rows = 0, outline_columns = 0;
  bool selected = false;
  bool formulas = false;
};

// The locks of the whole call: the book's and every sheet's, for reading.
class BookLocks {
 public:
  explicit BookLocks(const Book& book) : book_(book) {
    book_.lock().lock_shared();
    sheets_.reserve(book_.sheets.size());
    for (const auto& s : book_.sheets) {
      s->lock().lock_shared();
      sheets_.push_back(s.get());
    }
  }
  ~BookLocks() {
    for (auto it = sheets_.rbegin(); it != sheets_.rend(); ++it) (*it)->lock().unlock_shared();
    book_.lock().unlock_shared();
  }
  BookLocks(const BookLocks&) = delete;
  BookLocks& operator=(const BookLocks&) = delete;
  const std::vector<const Sheet*>& sheets() const noexcept { return sheets_; }

 private:
  const Book& book_;
  std::vector<const Sheet*> sheets_;
};

std::optional<Error> check_book(const std::vector<const Sheet*>& sheets) {
  absl::flat_hash_map<std::u32string, std::string> seen;
  bool visible = false;
  for (const Sheet* s : sheets) {
    const std::string& n = s->name;
    const std::string what = "sheet name " + quoted(n) + " is not allowed in .xlsx: ";
    if (n.empty()) return fail("sheet name '' is not allowed in .xlsx: a sheet needs a name");
    if (utf16_length(n) > kMaxSheetName) return fail(what + "it is longer than 31 characters");
    if (n.find_first_of("[]:*?/\\") != std::string::npos)
      return fail(what + "it holds one of the characters [ ] : * ? / \\");
    if (n.front() == '\'' || n.back() == '\'') return fail(what + "it starts or ends with an apostrophe");
    if (!xml_attribute_safe(n)) return fail(what + "it holds a control character");
    auto [it, fresh] = seen.try_emplace(folded(n), n);
    if (!fresh) return fail(what + "it repeats the name " + quoted(it->second) + " (names are compared ignoring case)");
    if (s->sheet_state == "visible") visible = true;
    else if (s->sheet_state != "hidden" && s->sheet_state != "veryHidden")
      return fail(sheet_prefix(*s) + "unknown sheet state " + quoted(s->sheet_state) +
                  " (.xlsx knows visible, hidden and veryHidden)");
  }
  if (!visible) return fail("no visible sheet: an .xlsx workbook needs at least one visible sheet");
  return std::nullopt;
}

std::optional<Error> check_dimensions(SheetPlan& plan) {
  const Sheet& s = *plan.sheet;
  plan.rows.reserve(s.row_dimensions.size());
  for (const auto& [row, dim] : s.row_dimensions) plan.rows.push_back(dim);
  std::sort(plan.rows.begin(), plan.rows.end(), [](auto& a, auto& b) { return a.row_num < b.row_num; });
  for (const auto& d : plan.rows) {
    const std::string where = sheet_prefix(s) + "row " + std::to_string(d.row_num);
    if (!row_in_grid(d.row_num)) return fail(where + kGridText);
    if (!(d.height >= 0.0 && d.height <= kMaxRowHeight))
      return fail(where + ": height " + std::to_string(d.height) + " is outside 0 to 409 points");
    if (d.level > kMaxOutline) return fail(where + ": outline level " + std::to_string(d.level) + " is outside 0 to 7");
    plan.outline_rows = std::max(plan.outline_rows, d.level);
  }
  plan.columns.reserve(s.column_dimensions.size());
  for (const auto& [col, dim] : s.column_dimensions) plan.columns.push_back(dim);
  std::sort(plan.columns.begin(), plan.columns.end(), [](auto& a, auto& b) { return a.col_num < b.col_num; });
  for (const auto& d : plan.columns) {
    const std::string where = sheet_prefix(s) + "column " + std::to_string(d.col_num);
    if (!column_in_grid(d.col_num)) return fail(where + kGridText);
    if (!(d.width >= 0.0 && d.width <= kMaxColumnWidth))
      return fail(where + ": width " + std::to_string(d.width) + " is outside 0 to 255");
    if (d.level > kMaxOutline) return fail(where + ": outline level " + std::to_string(d.level) + " is outside 0 to 7");
    plan.outline_columns = std::max(plan.outline_columns, d.level);
  }
  return std::nullopt;
}

std::optional<Error> check_merges(const Sheet& s) {
  std::vector<MergedRange> ranges = s.merge_cells;
  for (const auto& m : ranges) {
    const std::string where = sheet_prefix(s) + "merged range " + range_name(m);
    if (!row_in_grid(m.start_row) || !row_in_grid(m.end_row) || !column_in_grid(m.start_col) ||
        !column_in_grid(m.end_col))
      return fail(where + kGridText);
    if (m.start_row > m.end_row || m.start_col > m.end_col) return fail(where + " is reversed");
  }
  // Sweep by first row, keeping the ranges whose rows reach the current one.
  std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.start_row < b.start_row; });
  std::vector<MergedRange> open;
  for (const auto& m : ranges) {
    std::erase_if(open, [&](const MergedRange& o) { return o.end_row < m.start_row; });
    for (const auto& o : open)
      if (o.start_col <= m.end_col && m.start_col <= o.end_col)
        return fail(sheet_prefix(s) + "merged range " + range_name(m) + " overlaps " + range_name(o));
    open.push_back(m);
  }
  return std::nullopt;
}

std::optional<Error> check_comments(const Sheet& s) {
  absl::flat_hash_set<CellKey> seen;
  for (const auto& c : s.comments) {
    const std::string where = sheet_prefix(s) + "comment on " + cell_name(c->row, c->column);
    if (!row_in_grid(c->row) || !column_in_grid(c->column)) return fail(where + kGridText);
    if (!seen.insert(make_key(c->row, c->column)).second)
      return fail(where + ": a cell of an .xlsx sheet holds one comment at most");
    ReadGuard g(c->lock());
    if (utf16_length(c->text) > kMaxText) return fail(where + ": the text is longer than 32767 characters");
  }
  return std::nullopt;
}

// The check of one cell's content, with its read lock held.
std::optional<Error> check_cell(const Sheet& s, const Cell& c, std::uint32_t row, std::uint16_t column) {
  if (c.kind() == ValueKind::Text && c.text().size() > kMaxText && utf16_length(c.text()) > kMaxText)
    return fail(sheet_prefix(s) + "cell " + cell_name(row, column) + ": the text is longer than 32767 characters");
  if (c.kind() == ValueKind::DateTime && !datetime_in_range(c.datetime()))
    return fail(sheet_prefix(s) + "cell " + cell_name(row, column) +
                ": the date is outside what .xlsx can hold (years 1900 to 9999)");
  // A formula is written without its leading "=".
  if (const std::string* f = c.formula();
      f && f->size() > kMaxText && utf16_length(*f) - (f->front() == '=') > kMaxText)
    return fail(sheet_prefix(s) + "cell " + cell_name(row, column) + ": the formula is longer than 32767 characters");
  return std::nullopt;
}

// Cuts a sheet's cells into blocks of about kBlockCells cells, each
// starting at the first cell of a row. A sheet without cells has one empty
// block, which carries its head and tail.
void plan_blocks(SheetPlan& plan) {
  const auto& keys = plan.cells->keys();
  std::size_t begin = 0;
  do {
    std::size_t end = std::min(keys.size(), begin + kBlockCells);
    if (end < keys.size()) {
      const std::uint32_t row = key_row(keys[end - 1]);
      while (end < keys.size() && key_row(keys[end]) == row) ++end;
    }
    Block& b = plan.blocks.emplace_back();
    b.begin = begin;
    b.end = end;
    begin = end;
  } while (begin < keys.size());
}

// The string tables of the first pass, one per lane: a block is scanned
// into a table no other thread is using, taken for the block and given back
// after it. As many tables are made as blocks are scanned at once (the
// threads taking part), so each holds a text once however many blocks use
// it, rather than once per block.
class Lanes {
 public:
  std::pair<Interner*, std::uint32_t> take() {
    std::lock_guard<std::mutex> g(mutex_);
    if (free_.empty()) {
      tables_.push_back(std::make_unique<Interner>());
      return {tables_.back().get(), static_cast<std::uint32_t>(tables_.size() - 1)};
    }
    const std::uint32_t lane = free_.back();
    free_.pop_back();
    return {tables_[lane].get(), lane};
  }
  void give(std::uint32_t lane) {
    std::lock_guard<std::mutex> g(mutex_);
    free_.push_back(lane);
  }
  // Only once no block is being scanned.
  std::vector<std::unique_ptr<Interner>>& tables() noexcept { return tables_; }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Interner>> tables_;
  std::vector<std::uint32_t> free_;
};

// The first pass over a block's cells: read-locks each one (for the rest of
// the call), checks it, and numbers its texts (in a lane's table) and style
// ids.
void scan_block(const SheetPlan& plan, Block& b, Lanes& lanes) {
  const auto [strings, lane] = lanes.take();
  b.lane = lane;
  struct Give {
    Lanes& lanes;
    std::uint32_t lane;
    ~Give() { lanes.give(lane); }
  } give{lanes, lane};
  const Sheet& s = *plan.sheet;
  const auto& keys = plan.cells->keys();
  const auto& cells = plan.cells->cells;
  // Texts are numbered a batch of cells behind the checks. Each text's hash
  // is taken as its cell is checked and its slot asked for then: a lane's
  // table outgrows the cache once it holds tens of thousands of texts.
  constexpr std::size_t kBatch = 32;
  std::array<std::string_view, kBatch> texts;
  std::array<std::uint64_t, kBatch> hashes;
  for (std::size_t i = b.begin; i < b.end;) {
    std::size_t n = 0;
    for (const std::size_t stop = std::min(b.end, i + kBatch); i < stop; ++i) {
      const std::uint32_t row = key_row(keys[i]);
      const std::uint16_t col = key_column(keys[i]);
      if (!column_in_grid(col)) {
        b.error = fail(sheet_prefix(s) + "cell " + cell_name(row, col) + kGridText);
        return;
      }
      b.min_column = std::min(b.min_column, col);
      b.max_column = std::max(b.max_column, col);
      if (i + 8 < b.end) __builtin_prefetch(cells[i + 8], 1);
      const Cell& c = *cells[i];
      c.lock().lock_shared();
      ++b.locked;
      if ((b.error = check_cell(s, c, row, col))) return;
      if (c.formula()) {
        b.formulas = true;
      } else if (c.kind() == ValueKind::Text) {
        texts[n] = c.text();
        hashes[n] = Interner::hash(texts[n]);
        strings->prefetch(hashes[n]);
        ++n;
      }
      if (const std::string* st = c.style()) b.style_ids.push_back(b.styles.index(*st));
    }
    for (std::size_t k = 0; k < n; ++k) b.text_ids.push_back(strings->insert(texts[k], hashes[k]).first);
  }
  b.text_ids.shrink_to_fit();
}

void write_row_open(XmlBuffer& b, std::uint32_t row, const RowDimension* d) {
  char* p = b.need(32);
  p = lit(p, "<row r=\"");
  p = put_uint(p, row);
  *p++ = '"';
  b.commit(p);
  if (d) {
    b.raw(" ht=\"").number(d->height).raw("\" customHeight=\"1\"");
    if (d->hidden) b.raw(" hidden=\"1\"");
    if (d->level) b.raw(" outlineLevel=\"").uint(d->level).raw("\"");
    if (d->collapsed) b.raw(" collapsed=\"1\"");
  }
}

std::string_view nonfinite_text(double v) noexcept { return std::isnan(v) ? "NaN" : v > 0 ? "inf" : "-inf"; }

// Where a block's writing has got to in its lists of numbered texts.
struct Cursor {
  std::size_t text = 0, style = 0;
};

// Room for a cell element apart from its texts: the markup, a reference,
// a style index and a number.
constexpr std::size_t kCellRoom = 160;

// The letters of columns A to ZZ, four bytes each (the letters, then their
// count in the last byte), so that a cell reference copies them.
struct ColumnTable {
  static constexpr std::uint16_t kColumns = 702;
  char entries[kColumns + 1][4];
  ColumnTable() noexcept {
    for (std::uint16_t c = 1; c <= kColumns; ++c) entries[c][3] = static_cast<char>(column_letters(c, entries[c]));
  }
};
const ColumnTable kColumnTable;

inline char* put_column(char* p, std::uint16_t column) noexcept {
  if (column > ColumnTable::kColumns) return p + column_letters(column, p);
  const char* e = kColumnTable.entries[column];
  std::memcpy(p, e, 3);
  return p + e[3];
}

// A row's number as its cells' references end: the digits and the closing
// quote, copied whole into each reference.
struct RowText {
  char text[16];
  std::size_t size;
  explicit RowText(std::uint32_t row) noexcept {
    char* e = put_uint(text, row);
    *e++ = '"';
    size = static_cast<std::size_t>(e - text);
  }
};

// One cell element. The cell is read-locked by the first pass.
void write_cell(XmlBuffer& b, const Cell& c, const RowText& row, std::uint16_t column, const Block& blk, Cursor& at) {
  const std::string* formula = c.formula();
  const ValueKind kind = c.kind();
  unsigned xf = 0;
  if (c.style()) xf = 2 * (blk.style_map[blk.style_ids[at.style++]] + 1);
  if (kind == ValueKind::DateTime) xf = xf ? xf + 1 : 1;
  char* p = b.need(kCellRoom);
  p = lit(p, "<c r=\"");
  p = put_column(p, column);
  std::memcpy(p, row.text, sizeof row.text);
  p += row.size;
  if (xf) {
    p = lit(p, " s=\"");
    p = put_uint(p, xf);
    *p++ = '"';
  }
  const bool finite = kind != ValueKind::Number || std::isfinite(c.number());
  switch (kind) {
    case ValueKind::Text: p = formula ? lit(p, " t=\"str\"") : lit(p, " t=\"s\""); break;
    case ValueKind::Boolean: p = lit(p, " t=\"b\""); break;
    case ValueKind::Number:
      if (!finite) p = formula ? lit(p, " t=\"str\"") : lit(p, " t=\"inlineStr\"");
      break;
    default: break;
  }
  if (kind == ValueKind::Empty && !formula) {
    b.commit(lit(p, "/>"));
    return;
  }
  *p++ = '>';
  if (formula) {
    std::string_view f = *formula;
    if (!f.empty() && f.front() == '=') f.remove_prefix(1);
    b.commit(lit(p, "<f>"));
    b.text(f);
    p = lit(b.need(kCellRoom), "</f>");
  }
  switch (kind) {
    case ValueKind::Empty: break;
    case ValueKind::Text:
      if (formula) {
        b.commit(lit(p, "<v>"));
        b.text(c.text());
        p = lit(b.need(kCellRoom), "</v>");
      } else {
        p = lit(p, "<v>");
        p = put_uint(p, blk.text_ids[at.text++]);
        p = lit(p, "</v>");
      }
      break;
    case ValueKind::Number:
      if (finite) {
        p = lit(p, "<v>");
        p = put_number(p, c.number());
        p = lit(p, "</v>");
      } else {
        const std::string_view t = nonfinite_text(c.number());
        p = formula ? lit(p, "<v>") : lit(p, "<is><t>");
        std::memcpy(p, t.data(), t.size());
        p += t.size();
        p = formula ? lit(p, "</v>") : lit(p, "</t></is>");
      }
      break;
    case ValueKind::Integer: {
      const std::int32_t v = c.integer();
      p = lit(p, "<v>");
      if (v < 0) *p++ = '-';
      p = put_uint(p, v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v));
      p = lit(p, "</v>");
      break;
    }
    case ValueKind::Boolean: p = c.boolean() ? lit(p, "<v>1</v>") : lit(p, "<v>0</v>"); break;
    case ValueKind::DateTime:
      p = lit(p, "<v>");
      p = put_number(p, date_serial(c.datetime()));
      p = lit(p, "</v>");
      break;
  }
  b.commit(lit(p, "</c>"));
}

void write_sheet_head(XmlBuffer& b, const SheetPlan& p) {
  const Sheet& s = *p.sheet;
  b.raw(kXmlHead).raw("<worksheet xmlns=\"").raw(kMainNs).raw("\" xmlns:r=\"").raw(kRelNs).raw("\">");
  b.raw("<dimension ref=\"");
  const auto& keys = p.cells->keys();
  if (keys.empty()) {
    b.raw("A1");
  } else {
    b.reference(key_row(keys.front()), p.min_column);
    if (keys.size() > 1) b.raw(":").reference(key_row(keys.back()), p.max_column);
  }
  b.raw("\"/><sheetViews><sheetView workbookViewId=\"0\"");
  if (p.selected) b.raw(" tabSelected=\"1\"");
  b.raw("/></sheetViews><sheetFormatPr defaultRowHeight=\"").number(s.default_height).raw("\" customHeight=\"1\"");
  b.raw(" defaultColWidth=\"").number(s.default_width).raw("\"");
  if (p.outline_rows) b.raw(" outlineLevelRow=\"").uint(p.outline_rows).raw("\"");
  if (p.outline_columns) b.raw(" outlineLevelCol=\"").uint(p.outline_columns).raw("\"");
  b.raw("/>");
  if (!p.columns.empty()) {
    b.raw("<cols>");
    for (const auto& c : p.columns) {
      b.raw("<col min=\"").uint(c.col_num).raw("\" max=\"").uint(c.col_num).raw("\" width=\"").number(c.width);
      b.raw("\" customWidth=\"1\"");
      if (c.hidden) b.raw(" hidden=\"1\"");
      if (c.level) b.raw(" outlineLevel=\"").uint(c.level).raw("\"");
      if (c.collapsed) b.raw(" collapsed=\"1\"");
      b.raw("/>");
    }
    b.raw("</cols>");
  }
  b.raw("<sheetData>");
}

void write_sheet_tail(XmlBuffer& b, const SheetPlan& p) {
  const Sheet& s = *p.sheet;
  b.raw("</sheetData>");
  if (!s.merge_cells.empty()) {
    b.raw("<mergeCells count=\"").uint(s.merge_cells.size()).raw("\">");
    for (const auto& m : s.merge_cells) {
      b.raw("<mergeCell ref=\"").reference(m.start_row, m.start_col).raw(":").reference(m.end_row, m.end_col);
      b.raw("\"/>");
    }
    b.raw("</mergeCells>");
  }
  if (!s.comments.empty()) b.raw("<legacyDrawing r:id=\"rId1\"/>");
  b.raw("</worksheet>");
}

// Block `k` of a sheet: its rows' XML, with the head before the first
// block and the tail after the last. Rows that have a dimension record but
// no cells are written in the block whose span of rows holds them: from
// the block's first row (the first block from row 1) up to the row before
// the next block's first row (the last block to the end of the grid).
void write_block(XmlBuffer& b, SheetPlan& p, std::size_t k) {
  const auto& keys = p.cells->keys();
  const auto& cells = p.cells->cells;
  Block& blk = p.blocks[k];
  const bool last = k + 1 == p.blocks.size();
  if (k == 0) write_sheet_head(b, p);
  const std::uint32_t row_lo = k == 0 ? 0 : key_row(keys[blk.begin]);
  const std::uint32_t row_hi = last ? std::numeric_limits<std::uint32_t>::max() : key_row(keys[blk.end]);
  auto dim = std::lower_bound(p.rows.begin(), p.rows.end(), row_lo,
                              [](const RowDimension& d, std::uint32_t r) { return d.row_num < r; });
  const auto dim_end = p.rows.end();
  Cursor at;
  std::size_t i = blk.begin;
  for (;;) {
    const bool have_cell = i < blk.end;
    const bool have_dim = dim != dim_end && dim->row_num < row_hi;
    if (!have_cell && !have_dim) break;
    const std::uint32_t row =
        have_cell && (!have_dim || key_row(keys[i]) <= dim->row_num) ? key_row(keys[i]) : dim->row_num;
    const RowDimension* d = have_dim && dim->row_num == row ? &*dim : nullptr;
    if (d) ++dim;
    write_row_open(b, row, d);
    if (i < blk.end && key_row(keys[i]) == row) {
      b.raw(">");
      const RowText text(row);
      for (; i < blk.end && key_row(keys[i]) == row; ++i) {
        if (i + 8 < blk.end) __builtin_prefetch(cells[i + 8], 0);
        write_cell(b, *cells[i], text, key_column(keys[i]), blk, at);
        cells[i]->lock().unlock_shared();
        ++blk.released;
      }
      b.raw("</row>");
    } else {
      b.raw("/>");
    }
  }
  if (last) write_sheet_tail(b, p);
}

// One compressed piece and the checksum of what it holds.
struct Piece {
  std::string data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

Piece compress(std::string_view xml) {
  Piece p;
  p.crc = crc32(xml);
  p.size = xml.size();
  deflate_piece(xml, p.data);
  return p;
}

ZipPart part_of(std::string name, std::vector<Piece>& pieces) {
  ZipPart part;
  part.name = std::move(name);
  for (auto& p : pieces) {
    part.crc = part.size ? crc32_combine(part.crc, p.crc, p.size) : p.crc;
    part.size += p.size;
    part.pieces.push_back(std::move(p.data));
  }
  part.pieces.emplace_back(kFinalBlock);
  return part;
}

ZipPart small_part(std::string name, std::string_view xml) {
  std::vector<Piece> pieces;
  pieces.push_back(compress(xml));
  return part_of(std::move(name), pieces);
}

thread_local XmlBuffer t_buffer;

std::vector<Piece> shared_strings_part(const std::vector<std::string_view>& all, std::size_t uses) {
  // Cut into ranges of strings of about kPieceBytes, generated and
  // compressed in parallel.
  std::vector<std::size_t> starts{0};
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bytes += all[i].size() + 16;
    if (bytes >= kPieceBytes && i + 1 < all.size()) {
      starts.push_back(i + 1);
      bytes = 0;
    }
  }
  std::vector<Piece> pieces(starts.size());
  run_on_pool(starts.size(), [&](std::size_t k) {
    XmlBuffer& b = t_buffer;
    b.clear();
    if (k == 0) {
      b.raw(kXmlHead).raw("<sst xmlns=\"").raw(kMainNs).raw("\" count=\"").uint(uses);
      b.raw("\" uniqueCount=\"").uint(all.size()).raw("\">");
    }
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : all.size();
    for (std::size_t i = starts[k]; i < end; ++i) {
      b.raw(needs_space_preserve(all[i]) ? "<si><t xml:space=\"preserve\">" : "<si><t>").text(all[i]).raw("</t></si>");
    }
    if (k + 1 == starts.size()) b.raw("</sst>");
    pieces[k] = compress(b.view());
    b.trim(kKeepBuffer);
  });
  return pieces;
}

void write_color(XmlBuffer& b, std::string_view tag, const std::string& rgb) {
  b.raw("<").raw(tag).raw(" rgb=\"FF").raw(rgb).raw("\"/>");
}

// The name of the workbook's default cell style: "Normal", unless a style
// id takes that name (ignoring case, as spreadsheet programs compare style
// names), then "Normal 1", "Normal 2", ... Readers know the default by its
// built-in id, not its name, and two styles of one name break some of them.
std::string default_style_name(const std::vector<std::string_view>& ids) {
  absl::flat_hash_set<std::u32string> taken;
  for (std::string_view id : ids) taken.insert(folded(id));
  std::string name = "Normal";
  for (std::size_t k = 1; taken.contains(folded(name)); ++k) name = "Normal " + std::to_string(k);
  return name;
}

std::string styles_part(const Interner& table, const std::vector<StyleFormat>& formats) {
  absl::flat_hash_map<absl::string_view, const CellFormat*> by_id;
  for (const auto& f : formats) by_id.emplace(key(f.id), &f.format);
  static const CellFormat kNone;
  std::vector<const CellFormat*> fmt;
  for (const auto& name : table.items()) {
    auto it = by_id.find(key(name));
    fmt.push_back(it == by_id.end() ? &kNone : it->second);
  }
  // Number formats: the date-time format first, then each distinct code.
  std::vector<std::string_view> codes{kDateTimeFormat};
  auto code_id = [&](std::string_view code) -> unsigned {
    if (code == "General") return 0;
    for (std::size_t i = 0; i < codes.size(); ++i)
      if (codes[i] == code) return kFirstCustomFormat + static_cast<unsigned>(i);
    codes.push_back(code);
    return kFirstCustomFormat + static_cast<unsigned>(codes.size() - 1);
  };
  std::vector<unsigned> num_ids;
  for (const CellFormat* f : fmt) num_ids.push_back(f->num_format ? code_id(*f->num_format) : 0);

  XmlBuffer b;
  b.raw(kXmlHead).raw("<styleSheet xmlns=\"").raw(kMainNs).raw("\">");
  b.raw("<numFmts count=\"").uint(codes.size()).raw("\">");
  for (std::size_t i = 0; i < codes.size(); ++i) {
    b.raw("<numFmt numFmtId=\"").uint(kFirstCustomFormat + i).raw("\" formatCode=").attribute(codes[i]).raw("/>");
  }
  b.raw("</numFmts>");
  // One font, fill and border per style (the defaults first); identical
  // ones are not merged, which keeps the indexes simple and costs a few
  // bytes per style.
  b.raw("<fonts count=\"")
      .uint(1 + fmt.size())
      .raw("\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>");
  for (const CellFormat* f : fmt) {
    b.raw("<font>");
    if (f->bold) b.raw("<b/>");
    if (f->italic) b.raw("<i/>");
    if (f->underline) b.raw("<u/>");
    b.raw("<sz val=\"").number(f->font_size.value_or(11.0)).raw("\"/>");
    if (f->font_color) write_color(b, "color", *f->font_color);
    b.raw("<name val=").attribute(f->font_name.value_or("Calibri")).raw("/>");
    if (!f->font_name) b.raw("<family val=\"2\"/>");
    b.raw("</font>");
  }
  b.raw("</fonts><fills count=\"").uint(2 + fmt.size());
  b.raw("\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>");
  for (const CellFormat* f : fmt) {
    if (f->fill_color) {
      b.raw("<fill><patternFill patternType=\"solid\">");
      write_color(b, "fgColor", *f->fill_color);
      b.raw("<bgColor indexed=\"64\"/></patternFill></fill>");
    } else {
      b.raw("<fill><patternFill patternType=\"none\"/></fill>");
    }
  }
  b.raw("</fills><borders count=\"")
      .uint(1 + fmt.size())
      .raw("\"><border><left/><right/><top/><bottom/><diagonal/></border>");
  for (const CellFormat* f : fmt) {
    b.raw("<border>");
    for (std::string_view side : {"left", "right", "top", "bottom"}) {
      if (f->border || f->border_color) {
        b.raw("<").raw(side).raw(" style=\"").raw(f->border.value_or("thin")).raw("\">");
        if (f->border_color) write_color(b, "color", *f->border_color);
        else b.raw("<color auto=\"1\"/>");
        b.raw("</").raw(side).raw(">");
      } else {
        b.raw("<").raw(side).raw("/>");
      }
    }
    b.raw("<diagonal/></border>");
  }
  b.raw("</borders>");
  auto xf = [&](std::size_t k, unsigned num_id, bool cell) {
    // k: style number from 1, or 0 for the defaults.
    b.raw("<xf numFmtId=\"").uint(num_id).raw("\" fontId=\"").uint(k).raw("\" fillId=\"").uint(k ? k + 1 : 0);
    b.raw("\" borderId=\"").uint(k).raw("\"");
    if (cell) b.raw(" xfId=\"").uint(k).raw("\"");
    if (num_id) b.raw(" applyNumberFormat=\"1\"");
    if (k) b.raw(" applyFont=\"1\" applyFill=\"1\" applyBorder=\"1\"");
    const CellFormat* f = k ? fmt[k - 1] : &kNone;
    if (f->align || f->valign || f->wrap) {
      b.raw(" applyAlignment=\"1\"><alignment");
      if (f->align) b.raw(" horizontal=\"").raw(*f->align).raw("\"");
      if (f->valign) b.raw(" vertical=\"").raw(*f->valign).raw("\"");
      if (f->wrap) b.raw(" wrapText=\"1\"");
      b.raw("/></xf>");
    } else {
      b.raw("/>");
    }
  };
  b.raw("<cellStyleXfs count=\"").uint(1 + fmt.size()).raw("\">");
  xf(0, 0, false);
  for (std::size_t k = 1; k <= fmt.size(); ++k) xf(k, num_ids[k - 1], false);
  b.raw("</cellStyleXfs><cellXfs count=\"").uint(2 + 2 * fmt.size()).raw("\">");
  xf(0, 0, true);
  xf(0, kFirstCustomFormat, true);
  for (std::size_t k = 1; k <= fmt.size(); ++k) {
    xf(k, num_ids[k - 1], true);
    xf(k, fmt[k - 1]->num_format ? num_ids[k - 1] : kFirstCustomFormat, true);
  }
  b.raw("</cellXfs><cellStyles count=\"").uint(1 + fmt.size()).raw("\">");
  b.raw("<cellStyle name=").attribute(default_style_name(table.items())).raw(" xfId=\"0\" builtinId=\"0\"/>");
  for (std::size_t k = 1; k <= fmt.size(); ++k) {
    b.raw("<cellStyle name=").attribute(table.items()[k - 1]).raw(" xfId=\"").uint(k).raw("\"/>");
  }
  b.raw("</cellStyles></styleSheet>");
  return std::string(b.view());
}

std::string comments_part(const Sheet& s) {
  XmlBuffer b;
  std::vector<std::string> authors;
  absl::flat_hash_map<std::string, std::size_t> author_ids;
  std::vector<std::pair<std::size_t, std::string>> entries;  // author id, text
  for (const auto& c : s.comments) {
    ReadGuard g(c->lock());
    auto [it, fresh] = author_ids.try_emplace(c->author, authors.size());
    if (fresh) authors.push_back(c->author);
    entries.emplace_back(it->second, c->text);
  }
  b.raw(kXmlHead).raw("<comments xmlns=\"").raw(kMainNs).raw("\"><authors>");
  for (const auto& a : authors) b.raw("<author>").text(a).raw("</author>");
  b.raw("</authors><commentList>");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& c = s.comments[i];
    b.raw("<comment ref=\"").reference(c->row, c->column).raw("\" authorId=\"").uint(entries[i].first).raw("\"><text>");
    b.raw(needs_space_preserve(entries[i].second) ? "<t xml:space=\"preserve\">" : "<t>").text(entries[i].second);
    b.raw("</t></text></comment>");
  }
  b.raw("</commentList></comments>");
  return std::string(b.view());
}

// The legacy drawing that spreadsheet programs need to show comments: one
// hidden note shape per comment, anchored beside its cell.
std::string vml_part(const Sheet& s, std::size_t sheet_number) {
  XmlBuffer b;
  b.raw(
      "<xml xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
      "xmlns:x=\"urn:schemas-microsoft-com:office:excel\">");
  b.raw("<o:shapelayout v:ext=\"edit\"><o:idmap v:ext=\"edit\" data=\"").uint(sheet_number).raw("\"/></o:shapelayout>");
  b.raw(
      "<v:shapetype id=\"_x0000_t202\" coordsize=\"21600,21600\" o:spt=\"202\" path=\"m,l,21600r21600,l21600,xe\">"
      "<v:stroke joinstyle=\"miter\"/><v:path gradientshapeok=\"t\" o:connecttype=\"rect\"/></v:shapetype>");
  std::uint64_t id = 1024 * sheet_number + 1;
  for (const auto& c : s.comments) {
    const std::uint32_t r = c->row - 1;
    const std::uint32_t col = c->column - 1u;
    b.raw("<v:shape id=\"_x0000_s")
        .uint(id++)
        .raw(
            "\" type=\"#_x0000_t202\" style=\"position:absolute;"
            "margin-left:60pt;margin-top:2pt;width:120pt;height:60pt;z-index:1;visibility:hidden\" "
            "fillcolor=\"#ffffe1\" o:insetmode=\"auto\"><v:fill color2=\"#ffffe1\"/>"
            "<v:shadow on=\"t\" color=\"black\" obscured=\"t\"/><v:path o:connecttype=\"none\"/>"
            "<v:textbox style=\"mso-direction-alt:auto\"><div style=\"text-align:left\"></div></v:textbox>"
            "<x:ClientData ObjectType=\"Note\"><x:MoveWithCells/><x:SizeWithCells/><x:Anchor>");
    b.uint(col + 1).raw(", 15, ").uint(r).raw(", 10, ").uint(col + 3).raw(", 15, ").uint(r + 4).raw(", 4</x:Anchor>");
    b.raw("<x:AutoFill>False</x:AutoFill><x:Row>").uint(r).raw("</x:Row><x:Column>").uint(col);
    b.raw("</x:Column></x:ClientData></v:shape>");
  }
  b.raw("</xml>");
  return std::string(b.view());
}

std::string sheet_part_name(std::size_t n) { return "xl/worksheets/sheet" + std::to_string(n) + ".xml"; }

// Everything the generation needs. It holds the read locks the first pass
// took on the cells and releases them when it goes; it lives inside the
// book's and sheets' locks.
struct Prepared {
  std::vector<SheetPlan> plans;
  // The workbook's shared strings in order of first use; the texts live in
  // the table of the first lane, which every other lane's texts join.
  std::vector<std::string_view> strings;
  Lanes lanes;
  Interner styles;
  std::size_t string_uses = 0;
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    for (const auto& p : plans)
      for (const auto& b : p.blocks)
        for (std::size_t i = b.released; i < b.locked; ++i) p.cells->cells[b.begin + i]->lock().unlock_shared();
  }
};

// Numbers the shared strings of the whole workbook in order of first use,
// going through the blocks' texts in book order. Every lane's texts first
// join the first lane's table, so that a text has one number there however
// many lanes saw it.
void number_strings(const std::vector<Block*>& blocks, Prepared& out) {
  auto& tables = out.lanes.tables();
  if (tables.empty()) return;
  Interner& all = *tables[0];
  std::vector<std::vector<std::uint32_t>> joined(tables.size());
  for (std::size_t w = 1; w < tables.size(); ++w) {
    const auto& items = tables[w]->items();
    const auto& hashes = tables[w]->hashes();
    joined[w].resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) joined[w][i] = all.insert(items[i], hashes[i]).first;
    tables[w].reset();
  }
  all.drop_table();
  constexpr std::uint32_t kUnnumbered = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> number(all.items().size(), kUnnumbered);
  for (Block* b : blocks) {
    const std::uint32_t* to_all = b->lane ? joined[b->lane].data() : nullptr;
    out.string_uses += b->text_ids.size();
    for (std::uint32_t& t : b->text_ids) {
      std::uint32_t& n = number[to_all ? to_all[t] : t];
      if (n == kUnnumbered) {
        n = static_cast<std::uint32_t>(out.strings.size());
        out.strings.push_back(all.items()[to_all ? to_all[t] : t]);
      }
      t = n;
    }
  }
}

std::optional<Error> prepare(const std::vector<const Sheet*>& sheets, Prepared& out) {
  if (auto e = check_book(sheets)) return e;
  out.plans.resize(sheets.size());
  bool selected = false;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    SheetPlan& p = out.plans[i];
    p.sheet = sheets[i];
    if (!selected && sheets[i]->sheet_state == "visible") selected = p.selected = true;
    if (auto e = check_dimensions(p)) return e;
    if (auto e = check_merges(*p.sheet)) return e;
    if (auto e = check_comments(*p.sheet)) return e;
    p.cells = p.sheet->sorted();
    const auto& keys = p.cells->keys();
    for (std::size_t at : {std::size_t{0}, keys.size() - 1}) {
      if (keys.empty()) break;
      if (!row_in_grid(key_row(keys[at])))
        return fail(sheet_prefix(*p.sheet) + "cell " + cell_name(key_row(keys[at]), key_column(keys[at])) + kGridText);
    }
    plan_blocks(p);
  }
  std::vector<std::pair<SheetPlan*, Block*>> tasks;
  for (auto& p : out.plans)
    for (auto& b : p.blocks) tasks.emplace_back(&p, &b);
  run_on_pool(tasks.size(), [&](std::size_t t) { scan_block(*tasks[t].first, *tasks[t].second, out.lanes); });
  std::vector<Block*> blocks;
  for (auto& p : out.plans) {
    p.min_column = kMaxColumn;
    for (auto& b : p.blocks) {
      if (b.error) return std::move(b.error);
      blocks.push_back(&b);
      for (std::string_view s : b.styles.items()) b.style_map.push_back(out.styles.index(s));
      b.styles = Interner();
      p.min_column = std::min(p.min_column, b.min_column);
      p.max_column = std::max(p.max_column, b.max_column);
      p.formulas = p.formulas || b.formulas;
    }
  }
  number_strings(blocks, out);
  // Spreadsheet programs compare the names of cell styles ignoring case,
  // and rename one of two that differ only in case.
  absl::flat_hash_map<std::u32string, std::string_view> seen;
  for (std::string_view name : out.styles.items()) {
    if (!xml_attribute_safe(name)) return fail("style id " + quoted(name) + " holds a control character");
    if (auto [it, fresh] = seen.try_emplace(folded(name), name); !fresh)
      return fail("style id " + quoted(name) + " repeats the style id " + quoted(it->second) +
                  " (named styles are compared ignoring case)");
    if (utf16_length(name) > 255) return fail("style id " + quoted(name) + " is longer than 255 characters");
  }
  return std::nullopt;
}

// Generates and compresses every block of every sheet: pieces[s][k] is
// block k of sheet s.
std::vector<std::vector<Piece>> generate_sheets(Prepared& prep) {
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (sheet, block)
  std::vector<std::vector<Piece>> pieces(prep.plans.size());
  for (std::size_t s = 0; s < prep.plans.size(); ++s) {
    pieces[s].resize(prep.plans[s].blocks.size());
    for (std::size_t k = 0; k < prep.plans[s].blocks.size(); ++k) tasks.emplace_back(s, k);
  }
  run_on_pool(tasks.size(), [&](std::size_t t) {
    const auto [s, k] = tasks[t];
    XmlBuffer& b = t_buffer;
    b.clear();
    write_block(b, prep.plans[s], k);
    pieces[s][k] = compress(b.view());
    b.trim(kKeepBuffer);
    // The block's numbering is written out: its memory goes before the
    // pieces pile up.
    Block& blk = prep.plans[s].blocks[k];
    std::vector<std::uint32_t>().swap(blk.text_ids);
  });
  return pieces;
}

}  // namespace

Result<ZipLayout> write_book(const Book& book, const std::vector<StyleFormat>& formats) {
  BookLocks locks(book);
  Prepared prep;
  if (auto e = prepare(locks.sheets(), prep)) return *e;
  // The shared strings and style names are views into the cells: their
  // parts come first, since writing the sheets gives the cells' locks back.
  auto string_pieces = shared_strings_part(prep.strings, prep.string_uses);
  std::string styles_xml = styles_part(prep.styles, formats);
  auto sheet_pieces = generate_sheets(prep);

  const std::size_t n = prep.plans.size();
  bool formulas = false;
  std::vector<ZipPart> parts;
  // [Content_Types].xml and the relationships come first, as the package
  // format prefers.
  {
    XmlBuffer b;
    b.raw(kXmlHead).raw("<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">");
    b.raw("<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>");
    b.raw("<Default Extension=\"xml\" ContentType=\"application/xml\"/>");
    b.raw("<Default Extension=\"vml\" ContentType=\"application/vnd.openxmlformats-officedocument.vmlDrawing\"/>");
    b.raw(
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>");
    for (std::size_t i = 1; i <= n; ++i) {
      b.raw("<Override PartName=\"/")
          .raw(sheet_part_name(i))
          .raw("\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>");
      if (!prep.plans[i - 1].sheet->comments.empty()) {
        b.raw("<Override PartName=\"/xl/comments")
            .uint(i)
            .raw(".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml\"/>");
      }
    }
    b.raw(
        "<Override PartName=\"/xl/styles.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>");
    b.raw(
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>");
    b.raw("</Types>");
    parts.push_back(small_part("[Content_Types].xml", b.view()));
  }
  {
    XmlBuffer b;
    b.raw(kXmlHead).raw("<Relationships xmlns=\"").raw(kPackageRelNs).raw("\">");
    b.raw(
        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    parts.push_back(small_part("_rels/.rels", b.view()));
  }
  for (const auto& p : prep.plans) formulas = formulas || p.formulas;
  {
    XmlBuffer b;
    b.raw(kXmlHead).raw("<workbook xmlns=\"").raw(kMainNs).raw("\" xmlns:r=\"").raw(kRelNs).raw("\">");
    std::size_t active = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (prep.plans[i].selected) active = i;
    b.raw("<workbookPr/><bookViews><workbookView activeTab=\"").uint(active).raw("\"/></bookViews><sheets>");
    for (std::size_t i = 0; i < n; ++i) {
      const Sheet& s = *prep.plans[i].sheet;
      b.raw("<sheet name=").attribute(s.name).raw(" sheetId=\"").uint(i + 1).raw("\"");
      if (s.sheet_state != "visible") b.raw(" state=\"").raw(s.sheet_state).raw("\"");
      b.raw(" r:id=\"rId").uint(i + 1).raw("\"/>");
    }
    b.raw("</sheets>");
    if (formulas) b.raw("<calcPr calcId=\"0\" fullCalcOnLoad=\"1\"/>");
    b.raw("</workbook>");
    parts.push_back(small_part("xl/workbook.xml", b.view()));
  }
  {
    XmlBuffer b;
    b.raw(kXmlHead).raw("<Relationships xmlns=\"").raw(kPackageRelNs).raw("\">");
    for (std::size_t i = 1; i <= n; ++i) {
      b.raw("<Relationship Id=\"rId")
          .uint(i)
          .raw("\" Type=\"")
          .raw(kRelNs)
          .raw("/worksheet\" Target=\"worksheets/sheet");
      b.uint(i).raw(".xml\"/>");
    }
    b.raw("<Relationship Id=\"rId").uint(n + 1).raw("\" Type=\"").raw(kRelNs).raw("/styles\" Target=\"styles.xml\"/>");
    b.raw("<Relationship Id=\"rId").uint(n + 2).raw("\" Type=\"").raw(kRelNs);
    b.raw("/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>");
    parts.push_back(small_part("xl/_rels/workbook.xml.rels", b.view()));
  }
  parts.push_back(small_part("xl/styles.xml", styles_xml));
  parts.push_back(part_of("xl/sharedStrings.xml", string_pieces));
  for (std::size_t i = 0; i < n; ++i) {
    const Sheet& s = *prep.plans[i].sheet;
    parts.push_back(part_of(sheet_part_name(i + 1), sheet_pieces[i]));
    if (s.comments.empty()) continue;
    XmlBuffer b;
    b.raw(kXmlHead).raw("<Relationships xmlns=\"").raw(kPackageRelNs).raw("\">");
    b.raw("<Relationship Id=\"rId1\" Type=\"").raw(kRelNs).raw("/vmlDrawing\" Target=\"../drawings/vmlDrawing");
    b.uint(i + 1).raw(".vml\"/><Relationship Id=\"rId2\" Type=\"").raw(kRelNs).raw("/comments\" Target=\"../comments");
    b.uint(i + 1).raw(".xml\"/></Relationships>");
    parts.push_back(small_part("xl/worksheets/_rels/sheet" + std::to_string(i + 1) + ".xml.rels", b.view()));
    parts.push_back(small_part("xl/comments" + std::to_string(i + 1) + ".xml", comments_part(s)));
    parts.push_back(small_part("xl/drawings/vmlDrawing" + std::to_string(i + 1) + ".vml", vml_part(s, i + 1)));
  }
  return ZipLayout(std::move(parts));
}

Result<std::string> sheet_xml(const Book& book, std::size_t sheet_index) {
  BookLocks locks(book);
  Prepared prep;
  if (auto e = prepare(locks.sheets(), prep)) return *e;
  if (sheet_index >= prep.plans.size()) return fail("no sheet at index " + std::to_string(sheet_index));
  XmlBuffer b;
  SheetPlan& p = prep.plans[sheet_index];
  for (std::size_t k = 0; k < p.blocks.size(); ++k) write_block(b, p, k);
  return std::string(b.view());
}

std::size_t deflate_in_pieces(std::string_view data) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const std::size_t n = (data.size() + kPiece - 1) / kPiece;
  std::vector<Piece> pieces(n);
  run_on_pool(n, [&](std::size_t k) { pieces[k] = compress(data.substr(k * kPiece, kPiece)); });
  std::size_t total = kFinalBlock.size();
  for (const auto& p : pieces) total += p.data.size();
  return total;
}

}  // namespace core::xlsx
