// The .xlsx writer.
//
// The input drives the building of a small book: sheets with names and
// states, cells of every value kind (texts built from the characters the
// escapes care about or from any valid UTF-8, doubles from raw bits, date-
// times), formulas, style ids with formats, merged ranges, comments, row and
// column records with outline levels and collapsed flags. Now and then one
// of these breaks a rule of the format (a name too long, a cell outside the
// grid, overlapping merges, ...); whether the book is acceptable is decided
// here from the finished records, and write_book must accept exactly the
// acceptable books and give a non-empty Xlsx error for the others.
//
// An accepted book is laid out and read back: the ZIP records (local
// headers against the central directory), every part inflated with ISA-L
// and checked against its CRC-32 (computed here) and size, every part
// parsed as XML with expat. Then the content: the workbook's sheets, the
// relationships and content types, every cell's reference, type, style and
// value (texts through the shared strings after undoing the XML entities
// and the _xHHHH_ escapes), formulas, rows and their records, columns,
// merged ranges, comments and their drawing, and the style names.
#include <expat.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/structs/cell.h"
#include "core/structs/comment.h"
#include "core/structs/sheet.h"
#include "core/structs/value.h"
#include "core/xlsx/writer.h"
#include "fuzz/fuzz_common.h"

namespace {

// The grid is 2^20 rows by 2^14 columns, so the last cell is XFD1048576. book_ok judges by these
// limits, and a write_book that used others would disagree with it and fail a check.
constexpr std::uint32_t kRows = 1048576;
constexpr std::uint16_t kColumns = 16384;
// Counted in UTF-16 units as units() does, not in bytes or code points.
constexpr std::size_t kMaxText = 32767;

// ---- texts -----------------------------------------------------------------

// Pieces that interact in the escapes: underscores, hex digits, characters
// written as _xHHHH_, markup, white space, and characters of every UTF-8
// length.
constexpr std::string_view kAtoms[] = {
    "_",
    "x",
    "X",
    "_x",
    "0",
    "4",
    "1",
    "F",
    "a",
    "D",
    "\r",
    "\n",
    "\t",
    " ",
    "\x01",
    "\x1F",
    "\x7F",
    std::string_view("\0", 1),
    "<",
    ">",
    "&",
    "\"",
    "'",
    "=",
    "[",
    "*",
    "\xEF\xBF\xBE",
    "\xEF\xBF\xBF",
    "\xEF\xBF\xBD",
    "\xC3\xA9",
    "\xC3\x89",
    "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80",
};

// Fewer pieces, so that escapes and their look-alikes meet often: an
// underscore with four hex digits runs into the next character's escape.
constexpr std::string_view kEscapeAtoms[] = {
    "_", "x", "_x", "_x0041", "_XfF00", "_x005F_", "0", "F", "\r", "\x01", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\t",
};

// Joins up to max_atoms pieces. The array is taken by reference so that N is deduced and the
// largest index is N - 1. Each piece is a whole UTF-8 sequence, so any joining of them stays valid
// UTF-8, which code_points() relies on.
template <std::size_t N>
std::string atoms(FuzzedDataProvider& in, std::size_t max_atoms, const std::string_view (&from)[N]) {
  std::string s;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, max_atoms);
  for (std::size_t i = 0; i < n; ++i) s += from[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  return s;
}

// One draw picks the source: raw bytes made valid by to_utf8, mixed pieces, or pieces that crowd
// escape look-alikes together. The raw form may take twice as many bytes as the others take
// pieces.
std::string text(FuzzedDataProvider& in, std::size_t max_atoms) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: return fuzz::to_utf8(in.ConsumeRandomLengthString(max_atoms * 2));
    case 1: return atoms(in, max_atoms, kAtoms);
    default: return atoms(in, max_atoms, kEscapeAtoms);
  }
}

// Code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, and the bytes after it are read without a bounds
    // check, so a cut-off sequence must not reach this loop. Example: E2 82 AC has length 3 and
    // starts as 0x02, then becomes 0x82 and finally 0x20AC.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The reverse of code_points(): 0x20AC becomes E2 82 AC. There is no test for surrogates, so a
// value such as 0xD800 comes out as three bytes that are not valid UTF-8. unescape() can pass such
// a value when a file holds _xD800_, and the result then equals no valid text.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A code point from 0x10000 up takes a surrogate pair in UTF-16 and counts as two. An emoji of
// four bytes is 2 units, an accented letter of two bytes is 1.
std::size_t units(std::string_view s) {
  std::size_t n = 0;
  for (char32_t cp : code_points(s)) n += cp >= 0x10000 ? 2 : 1;
  return n;
}

// Characters XML 1.0 cannot carry in an attribute, as the writer names them.
bool xml_unsafe(char32_t cp) { return cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF; }

// `s` without the characters `drop` rejects, cut to `max_units`.
template <class Drop>
std::string clean(std::string_view s, std::size_t max_units, Drop drop) {
  std::string out;
  std::size_t n = 0;
  for (char32_t cp : code_points(s)) {
    // A dropped character uses up none of the allowance.
    if (drop(cp)) continue;
    const std::size_t w = cp >= 0x10000 ? 2 : 1;
    // Stops at the first character that does not fit instead of trying later, narrower ones. With
    // a limit of 30 and 29 units kept, an emoji ends the text at 29; half a pair is never kept.
    if (n + w > max_units) break;
    n += w;
    put_utf8(out, cp);
  }
  return out;
}

// A text of exactly n UTF-16 units, many of them in surrogate pairs.
std::string text_of_units(std::size_t n) {
  std::string s;
  // For n = 32767 this adds 16383 pairs (32766 units) and the line below adds one 'a'. For n =
  // 32768 it is 16384 pairs and no 'a'. The byte length is about twice n, so a limit wrongly
  // counted in bytes would show.
  for (std::size_t i = 0; i + 2 <= n; i += 2) s += "\xF0\x9F\x98\x80";
  if (n % 2) s += 'a';
  return s;
}

// ---- what the format accepts, decided from the records ----------------------

bool in_grid(std::uint64_t row, std::uint64_t col) { return row >= 1 && row <= kRows && col >= 1 && col <= kColumns; }

// Folds ASCII letters alone and leaves the bytes of longer UTF-8 sequences as they are. That is
// enough here because the builder's case-changed copies alter nothing but ASCII letters.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

bool name_ok(const std::string& n) {
  // The test for an empty name has to come first, since front() and back() need at least one
  // character.
  if (n.empty() || units(n) > 31 || n.front() == '\'' || n.back() == '\'') return false;
  if (n.find_first_of("[]:*?/\\") != std::string::npos) return false;
  for (char32_t cp : code_points(n))
    if (xml_unsafe(cp)) return false;
  return true;
}

// An empty id passes; the limits are 255 UTF-16 units and no character that xml_unsafe names.
bool style_ok(const std::string& s) {
  for (char32_t cp : code_points(s))
    if (xml_unsafe(cp)) return false;
  return units(s) <= 255;
}

// 1899-12-30, the day of serials below 1 (times of day), or years 1900 to 9999.
bool is_time_day(const core::DateTime& dt) { return dt.year == 1899 && dt.month == 12 && dt.day == 30; }
bool datetime_writable(const core::DateTime& dt) { return (dt.year >= 1900 && dt.year <= 9999) || is_time_day(dt); }

// Names and style ids are built so that two of them compare equal ignoring
// case only when one was made as a copy of the other with its ASCII letters'
// case changed.
bool book_ok(const core::Book& book) {
  // Names are collected over the whole book, since uniqueness is a rule between sheets. Style ids
  // are gathered from the cells, so an id that sits in the pool or has a format but is used by no
  // cell has no effect on the verdict.
  std::set<std::string> names;
  std::set<std::string> style_ids;
  bool visible = false;
  for (const auto& sp : book.sheets) {
    const core::Sheet& s = *sp;
    // The folded name goes into the set, so "Ab" after "aB" fails to insert and the book is
    // refused.
    if (!name_ok(s.name) || !names.insert(ascii_lower(s.name)).second) return false;
    if (s.sheet_state == "visible") visible = true;
    else if (s.sheet_state != "hidden" && s.sheet_state != "veryHidden") return false;
    for (const auto& [key, d] : s.row_dimensions) {
      // The range test is written as a negated "inside" so that NaN, for which both comparisons
      // are false, is refused. Testing height < 0 || height > 409 would let it through. The width
      // test below works the same way.
      if (!in_grid(d.row_num, 1) || !(d.height >= 0 && d.height <= 409) || d.level > 7) return false;
    }
    for (const auto& [key, d] : s.column_dimensions) {
      if (!in_grid(1, d.col_num) || !(d.width >= 0 && d.width <= 255) || d.level > 7) return false;
    }
    for (std::size_t i = 0; i < s.merge_cells.size(); ++i) {
      const auto& m = s.merge_cells[i];
      if (!in_grid(m.start_row, m.start_col) || !in_grid(m.end_row, m.end_col)) return false;
      // Has to come before the overlap test, which assumes that a range starts no later than it
      // ends.
      if (m.start_row > m.end_row || m.start_col > m.end_col) return false;
      for (std::size_t k = 0; k < i; ++k) {
        const auto& o = s.merge_cells[k];
        // Two closed ranges overlap when, on both axes, each starts no later than the other ends.
        // Rows 1-3 and 3-5 share row 3; rows 1-3 and 4-6 do not meet. Touching in one axis alone
        // is no overlap.
        if (m.start_row <= o.end_row && o.start_row <= m.end_row && m.start_col <= o.end_col &&
            o.start_col <= m.end_col)
          return false;
      }
    }
    std::set<std::pair<std::uint32_t, std::uint16_t>> commented;
    for (const auto& c : s.comments) {
      if (!in_grid(c->row, c->column) || !commented.insert({c->row, c->column}).second) return false;
      if (units(c->text) > kMaxText) return false;
    }
    // A return inside the callback would leave the callback and not book_ok, so the verdict is
    // carried out in a flag.
    bool cells_ok = true;
    s.cells.for_each([&](core::CellKey k, core::Cell* c) {
      if (!in_grid(core::key_row(k), core::key_column(k))) cells_ok = false;
      if (c->kind() == core::ValueKind::Text && units(c->text()) > kMaxText) cells_ok = false;
      if (c->kind() == core::ValueKind::DateTime && !datetime_writable(c->datetime())) cells_ok = false;
      // A formula is written without its leading "=".
      if (const std::string* f = c->formula(); f && units(*f) - (!f->empty() && f->front() == '=') > kMaxText)
        cells_ok = false;
      if (c->style() && !style_ok(*c->style())) cells_ok = false;
      if (c->style()) style_ids.insert(*c->style());
    });
    if (!cells_ok) return false;
  }
  // style_ids already holds each exact id once, however many cells use it. An insert that fails
  // here therefore means two different ids, such as "a1" and "A1", that differ in case alone.
  std::set<std::string> folded_ids;
  for (const auto& id : style_ids)
    if (!folded_ids.insert(ascii_lower(id)).second) return false;
  // At least one sheet must be visible. A book without sheets is refused by the same line, since
  // the flag was never set.
  return visible;
}

// ---- building the book --------------------------------------------------------

double any_double(FuzzedDataProvider& in) {
  // Both zeros, the smallest subnormal, the largest finite double and the three kinds of
  // non-finite value are listed because random bits would seldom hit them.
  static constexpr double kNice[] = {
      0.0, -0.0, 1.0, -2.5, 0.1, 1e-7, 1e21, 123456789.125, 5e-324, 1.7976931348623157e308, NAN, INFINITY, -INFINITY};
  if (in.ConsumeBool()) return kNice[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNice) - 1)];
  // Taking the bits as they come makes each double reachable, including subnormals and NaNs with a
  // payload.
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// m runs from 1 to 12. Century years are leap years only when 400 divides them: February has 28
// days in 1900 and 29 in 2000. The remainder tests also hold for the negative years any_datetime
// can ask about.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// With bad set, the year falls outside 1900 to 9999. The draw can still give 1899-12-30, which is
// writable; that does no harm, because book_ok judges the finished value and not the intent.
core::DateTime any_datetime(FuzzedDataProvider& in, bool bad) {
  core::DateTime dt;
  dt.year = in.ConsumeIntegralInRange(1900, 9999);
  if (bad)
    dt.year = in.ConsumeBool() ? in.ConsumeIntegralInRange(-50000, 1899) : in.ConsumeIntegralInRange(10000, 99999);
  dt.month = in.ConsumeIntegralInRange<std::uint8_t>(1, 12);
  // The upper bound depends on the year and month, so both must be settled before the day is
  // drawn. The date written over it below is a real one too.
  dt.day = in.ConsumeIntegralInRange<std::uint8_t>(1, static_cast<std::uint8_t>(days_in_month(dt.year, dt.month)));
  if (!bad && in.ConsumeIntegralInRange(0, 7) == 0) {  // a time of day
    dt.year = 1899;
    dt.month = 12;
    dt.day = 30;
  }
  dt.hour = in.ConsumeIntegralInRange<std::uint8_t>(0, 23);
  dt.minute = in.ConsumeIntegralInRange<std::uint8_t>(0, 59);
  // 60 is included for leap seconds; expected_serial counts it as the start of the next minute.
  dt.second = in.ConsumeIntegralInRange<std::uint8_t>(0, 60);
  // Fractions of 999500000 ns and more round up to a full second in the millisecond serial, so the
  // carry is exercised too.
  dt.nanosecond = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<std::uint32_t>(0, 999999999u);
  return dt;
}

struct Builder {
  // All methods draw from this one provider, so the order of draws is part of how an input is
  // read: moving or adding a draw changes the book that a saved input builds. The provider is held
  // by reference and must outlive the builder.
  FuzzedDataProvider& in;
  bool loose;  // rules of the format may be broken
  // Filled by styles(), which therefore has to run before build_sheet(); with an empty pool fill()
  // gives no cell a style.
  std::vector<std::string> style_pool;

  // True now and then when rules may be broken.
  bool bad() { return loose && in.ConsumeIntegralInRange(0, 11) == 0; }

  // Gives the name of sheet i: a letter from 'A' on, then up to 30 cleaned units, which makes 31
  // at most. The rule-breaking variants are made from this finished name, so each differs from an
  // acceptable one in a known way.
  std::string sheet_name(std::size_t i, const std::vector<std::string>& earlier) {
    std::string name(1, static_cast<char>('A' + i));  // distinct first letters keep names apart
    // strchr converts its argument to char, so without the cp < 0x80 test U+015B would be cut to
    // 0x5B and dropped as if it were '['.
    name += clean(text(in, 12), 30, [](char32_t cp) {
      return xml_unsafe(cp) || (cp < 0x80 && std::strchr("[]:*?/\\", static_cast<int>(cp)) && cp != 0);
    });
    while (!name.empty() && name.back() == '\'') name.pop_back();
    if (!bad()) return name;
    switch (in.ConsumeIntegralInRange(0, 6)) {
      case 0: return "";
      // The name has at least its first letter, so this gives 33 units or more, beyond the limit
      // of 31.
      case 1: return name + std::string(32, 'b');
      case 2: return name + "[]:*?/\\"[in.ConsumeIntegralInRange(0, 6)];
      case 3: return "'" + name;
      case 4: return name + "'";
      case 5: return name + (in.ConsumeBool() ? "\r" : "\xEF\xBF\xBE");
      default: {
        // The first sheet has no earlier name to copy, so it gets the empty name, which breaks a
        // rule as well.
        if (earlier.empty()) return "";
        std::string copy = earlier[in.ConsumeIntegralInRange<std::size_t>(0, earlier.size() - 1)];
        for (char& c : copy)
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
        return copy;
      }
    }
  }

  std::string state() {
    // "Visible" differs from an accepted state by its capital alone. The free text could by chance
    // spell an accepted state; book_ok looks at the resulting string, so the verdict still fits.
    if (bad()) return in.ConsumeBool() ? "Visible" : text(in, 4);
    // Even when no rule is to be broken, all sheets may turn out hidden here. Such a book is not
    // acceptable, and book_ok says so.
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: return "hidden";
      case 1: return "veryHidden";
      default: return "visible";
    }
  }

  // Gives a row just outside the grid when a rule is broken, one of the last three rows in one
  // draw of 16, and otherwise a row from 1 to 40. The small range lets cells, records and comments
  // meet in the same rows.
  std::uint32_t row() {
    if (bad()) return in.ConsumeBool() ? 0 : kRows + in.ConsumeIntegralInRange<std::uint32_t>(1, 3);
    return in.ConsumeIntegralInRange(0, 15) == 0 ? kRows - in.ConsumeIntegralInRange<std::uint32_t>(0, 2)
                                                 : in.ConsumeIntegralInRange<std::uint32_t>(1, 40);
  }

  std::uint16_t column() {
    // The largest value, 16387, still fits in 16 bits, so a column outside the grid does not wrap
    // round to one inside it.
    if (bad()) return in.ConsumeBool() ? 0 : kColumns + in.ConsumeIntegralInRange<std::uint16_t>(1, 3);
    return in.ConsumeIntegralInRange(0, 15) == 0 ? kColumns - in.ConsumeIntegralInRange<std::uint16_t>(0, 2)
                                                 : in.ConsumeIntegralInRange<std::uint16_t>(1, 30);
  }

  // A cell text or formula: short, or now and then at the length limit.
  std::string long_or_short(std::size_t atoms) {
    // When a rule is broken the text has 32768 units, one too many. A provider that has run out of
    // bytes returns the low end of a range, so input that ends just before this point also takes
    // the long branch.
    if (in.ConsumeIntegralInRange(0, 40) == 0) return text_of_units(kMaxText + (bad() ? 1 : 0));
    return text(in, atoms);
  }

  // Sets the value first, then the formula, style and hidden value. The same cell may be filled
  // more than once in a sheet, so a fill can start from a cell that already holds something.
  void fill(core::Cell& c) {
    switch (in.ConsumeIntegralInRange(0, 5)) {
      case 0: c.set_text(long_or_short(12)); break;
      case 1: c.set_number(any_double(in)); break;
      case 2: c.set_integer(in.ConsumeIntegral<std::int32_t>()); break;
      case 3: c.set_boolean(in.ConsumeBool()); break;
      case 4: c.set_datetime(any_datetime(in, bad())); break;
      default: c.set_empty(); break;
    }
    // Reads the kind just set, so it has to follow the switch. A formula then replaces the code
    // with 'f'.
    c.set_code_char(core::data_type_code(c.kind()));
    if (in.ConsumeIntegralInRange(0, 3) == 0) {
      std::string f = long_or_short(8);
      // With and without the leading "=" the formula must be written alike. A text of 32767 units
      // grows to 32768 here and stays acceptable, since book_ok does not count one leading "=".
      if (in.ConsumeBool()) f.insert(0, "=");
      c.set_formula(f);
      c.set_code_char('f');
    } else if (in.ConsumeIntegralInRange(0, 7) == 0) {
      c.clear_formula();
    }
    if (!style_pool.empty() && in.ConsumeIntegralInRange(0, 2) == 0)
      c.set_style(style_pool[in.ConsumeIntegralInRange<std::size_t>(0, style_pool.size() - 1)]);
    // Neither book_ok nor check_cell looks at the hidden value, so a writer that let it change the
    // cell's XML would fail the comparison with the visible value.
    if (in.ConsumeIntegralInRange(0, 7) == 0) c.set_hidden_value(text(in, 4));
  }

  void build_sheet(core::Sheet& s) {
    std::uint32_t band = 1;  // merges of acceptable books take rows from here on
    std::set<std::pair<std::uint32_t, std::uint16_t>> commented;
    const int ops = in.ConsumeIntegralInRange(0, 40);
    // Once the input is spent, each draw returns the low end of its range. Going on would do
    // nothing but refill one and the same cell with the longest text, up to 40 times.
    for (int op = 0; op < ops && in.remaining_bytes() > 0; ++op) {
      switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // Row and column are drawn in statements of their own because C++ leaves the order in
          // which call arguments are evaluated open. Drawn inside the call, the same input could
          // build different books under different compilers.
          const std::uint32_t r = row();
          const std::uint16_t c = column();
          fill(*s.cell(r, c, std::nullopt));
          break;
        }
        case 4: {
          core::MergedRange m;
          if (bad()) {
            // May touch row or column 0, end before it starts, or overlap another range, but may
            // also be acceptable by chance. It does not move band, so a later range may run into
            // it.
            m = {in.ConsumeIntegralInRange<std::uint32_t>(0, 50), in.ConsumeIntegralInRange<std::uint32_t>(0, 50),
                 in.ConsumeIntegralInRange<std::uint16_t>(0, 20), in.ConsumeIntegralInRange<std::uint16_t>(0, 20)};
          } else {
            if (band > 200) break;
            // Each range starts below the last row of the one before, so no two of them overlap
            // whatever their columns. After a range over rows 1-3, band is 4.
            m.start_row = band;
            m.end_row = band + in.ConsumeIntegralInRange<std::uint32_t>(0, 3);
            m.start_col = in.ConsumeIntegralInRange<std::uint16_t>(1, 20);
            m.end_col = m.start_col + in.ConsumeIntegralInRange<std::uint16_t>(0, 3);
            band = m.end_row + 1;
          }
          s.merge_cells.push_back(m);
          break;
        }
        case 5:
        case 6: {
          const std::uint32_t r = row();
          double h = in.ConsumeIntegralInRange(0, 3) == 0 ? 409.0 : in.ConsumeFloatingPointInRange(0.0, 409.0);
          std::uint32_t level = in.ConsumeIntegralInRange<std::uint32_t>(0, 7);
          // any_double may land inside 0 to 409 or give NaN, while 409.5 is just over the limit.
          // Either way the verdict comes from the stored record.
          if (bad()) h = in.ConsumeBool() ? any_double(in) : 409.5;
          if (bad()) level = in.ConsumeBool() ? 8 : in.ConsumeIntegral<std::uint32_t>();
          // Stored under its own row number, so a second record for a row replaces the first, and
          // check_sheet can look records up by the row it reads. Initializers in braces are
          // evaluated from left to right, which keeps the two flag draws in a fixed order.
          s.row_dimensions[r] = core::RowDimension{r, h, in.ConsumeBool(), in.ConsumeBool(), level};
          break;
        }
        case 7: {
          const std::uint16_t c = column();
          double w = in.ConsumeIntegralInRange(0, 3) == 0 ? 255.0 : in.ConsumeFloatingPointInRange(0.0, 255.0);
          std::uint32_t level = in.ConsumeIntegralInRange<std::uint32_t>(0, 7);
          if (bad()) w = in.ConsumeBool() ? any_double(in) : -1.0;
          if (bad()) level = 8;
          s.column_dimensions[c] = core::ColumnDimension{c, w, in.ConsumeBool(), in.ConsumeBool(), level};
          break;
        }
        default: {
          std::uint32_t r = row();
          std::uint16_t c = column();
          // Acceptable books have one comment a cell at most.
          if (commented.count({r, c}) && !bad()) break;
          commented.insert({r, c});
          // Drawn before the call below, so that the author is the one draw left among its
          // arguments and the order stays fixed.
          std::string t =
              in.ConsumeIntegralInRange(0, 40) == 0 ? text_of_units(kMaxText + (bad() ? 1 : 0)) : text(in, 16);
          s.comments.push_back(core::CommentRef::make(r, c, text(in, 6), std::move(t)));
          break;
        }
      }
    }
  }

  // Fills style_pool with up to four ids and returns formats for some of them. An id without a
  // format is a case of its own: check_styles then expects the default number formats.
  std::vector<core::xlsx::StyleFormat> styles() {
    const int n = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i) {
      // Distinct first letters keep ids apart ignoring case.
      std::string id = static_cast<char>('a' + i) + clean(text(in, 8), 254, xml_unsafe);
      // Each variant spoils an id: a control character, 256 units where 255 are allowed, or a
      // clash by case. The book becomes unacceptable only if a cell uses the id and, for the
      // clash, if cells use both spellings.
      if (bad()) {
        switch (in.ConsumeIntegralInRange(0, 2)) {
          case 0: id += "\x02"; break;
          case 1: id = std::string(256, 's'); break;
          default:  // an earlier id with its ASCII letters' case changed
            if (style_pool.empty()) break;
            id = style_pool[in.ConsumeIntegralInRange<std::size_t>(0, style_pool.size() - 1)];
            for (char& c : id)
              if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
        }
      }
      style_pool.push_back(id);
    }
    std::vector<core::xlsx::StyleFormat> formats;
    std::set<std::string> given;
    static constexpr const char* kBorders[] = {"thin", "medium", "thick", "dashed", "dotted", "double"};
    static constexpr const char* kAlign[] = {"left", "center", "right", "justify"};
    static constexpr const char* kValign[] = {"top", "center", "bottom"};
    auto color = [&] {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string c;
      for (int k = 0; k < 6; ++k) c += kHex[in.ConsumeIntegralInRange(0, 15)];
      return c;
    };
    for (const auto& id : style_pool) {
      // The pool can hold one id twice, since two over-long ids are the same 256 letters. given
      // keeps at most one format for an id, so check_styles has no choice to make between two.
      if (!in.ConsumeBool() || !given.insert(id).second) continue;
      // book_ok does not look at formats, so the values drawn here are kept within fixed lengths
      // and lists. A format that write_book refused would be reported as the refusal of an
      // acceptable book.
      core::xlsx::CellFormat f;
      if (in.ConsumeBool()) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
          case 0: f.num_format = "General"; break;
          case 1: f.num_format = "0.00"; break;
          default: f.num_format = clean(text(in, 8), 255, xml_unsafe);
        }
      }
      if (in.ConsumeBool()) f.font_name = clean(text(in, 8), 31, xml_unsafe);
      if (in.ConsumeBool()) f.font_color = color();
      if (in.ConsumeBool()) f.fill_color = color();
      if (in.ConsumeBool()) f.border_color = color();
      if (in.ConsumeBool()) f.border = kBorders[in.ConsumeIntegralInRange(0, 5)];
      if (in.ConsumeBool()) f.align = kAlign[in.ConsumeIntegralInRange(0, 3)];
      if (in.ConsumeBool()) f.valign = kValign[in.ConsumeIntegralInRange(0, 2)];
      if (in.ConsumeBool()) f.font_size = in.ConsumeFloatingPointInRange(1.0, 409.0);
      f.bold = in.ConsumeBool();
      f.italic = in.ConsumeBool();
      f.underline = in.ConsumeBool();
      f.wrap = in.ConsumeBool();
      formats.push_back({id, f});
    }
    return formats;
  }
};

// ---- the container --------------------------------------------------------------

std::uint32_t crc32_reference(std::string_view s) {
  // Built on the first call and kept, one entry for each byte value.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // The reflected form of the CRC-32 that ZIP uses: bits leave at the low end, and the
      // polynomial is mixed in when the bit shifted out was 1.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts from all ones and is inverted at the end. Empty data gives 0, and the usual test text
  // "123456789" gives 0xCBF43926.
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::uint64_t le(std::string_view z, std::size_t at, int bytes) {
  // Checked before any byte is read, so offsets taken from the file itself can be passed in
  // unchecked.
  FUZZ_CHECK(at + bytes <= z.size(), "record runs past the end of the file");
  std::uint64_t v = 0;
  // The lowest byte comes first in the file, so the loop starts at the last one: 50 4B 05 06 reads
  // as 0x06054b50.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + i]);
  return v;
}

std::string inflate_raw(std::string_view in, std::size_t expect, const std::string& name) {
  // One state is kept for all calls and reset by isal_inflate_init, so nothing carries over from
  // the previous part.
  static auto st = std::make_unique<inflate_state>();
  isal_inflate_init(st.get());
  // Selects raw deflate data without a gzip or zlib wrapper, as ZIP stores it. The CRC is checked
  // by the caller.
  st->crc_flag = ISAL_DEFLATE;
  // One byte more than announced, so that a stream that is too long can write it and be caught by
  // the total_out check. It also leaves room to write when the announced size is 0.
  std::string out(expect + 1, '\0');
  st->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  st->avail_in = static_cast<std::uint32_t>(in.size());
  st->next_out = reinterpret_cast<std::uint8_t*>(out.data());
  st->avail_out = static_cast<std::uint32_t>(out.size());
  FUZZ_CHECK(isal_inflate(st.get()) == ISAL_DECOMP_OK, name);
  // ISAL_DECOMP_OK says no more than that nothing went wrong so far. The stream must also have
  // reached the end of its final block, with none of the part's bytes left over.
  FUZZ_CHECK(st->block_state == ISAL_BLOCK_FINISH && st->avail_in == 0, name);
  FUZZ_CHECK(st->total_out == expect, name);
  out.resize(expect);
  return out;
}

// The parts of the file in order, inflated, after checking every record.
std::vector<std::pair<std::string, std::string>> unzip(std::string_view z) {
  FUZZ_CHECK(z.size() >= 22, "file shorter than an end record");
  // The end record has 22 bytes when it carries no comment. It is looked for at the very end of
  // the file, and the comment length at offset 20 must be 0, so nothing may follow it.
  const std::size_t end = z.size() - 22;
  FUZZ_CHECK(le(z, end, 4) == 0x06054b50, "end record");
  const std::uint64_t count = le(z, end + 8, 2), dir_size = le(z, end + 12, 4), dir_offset = le(z, end + 16, 4);
  FUZZ_CHECK(le(z, end + 4, 4) == 0 && le(z, end + 10, 2) == count && le(z, end + 20, 2) == 0, "end record fields");
  // The directory has to run right up to the end record, which leaves no room for ZIP64 records
  // between them.
  FUZZ_CHECK(dir_offset + dir_size == end, "directory does not reach the end record");
  std::vector<std::pair<std::string, std::string>> parts;
  // Two cursors move together: pos through the central directory, and next through the local
  // records, holding the offset where the following one must start.
  std::size_t pos = dir_offset, next = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    FUZZ_CHECK(le(z, pos, 4) == 0x02014b50, "central header");
    const std::uint64_t crc = le(z, pos + 16, 4), comp = le(z, pos + 20, 4), size = le(z, pos + 24, 4);
    const std::size_t n = le(z, pos + 28, 2), extra = le(z, pos + 30, 2), comment = le(z, pos + 32, 2);
    const std::uint64_t off = le(z, pos + 42, 4);
    // Method 8 is deflate, which is required of each part, small ones included. Without extra
    // field and comment an entry is 46 bytes plus the name.
    FUZZ_CHECK(le(z, pos + 10, 2) == 8 && extra == 0 && comment == 0, "central header fields");
    const std::string name(z.substr(pos + 46, n));
    pos += 46 + n;
    // Parts must lie in directory order, each starting where the one before it ended, the first at
    // offset 0.
    FUZZ_CHECK(off == next, name);
    FUZZ_CHECK(le(z, off, 4) == 0x04034b50 && le(z, off + 8, 2) == 8, name);
    // The local header must already hold the CRC and both sizes. Zeros there, with the values in a
    // descriptor after the data, would not pass.
    FUZZ_CHECK(le(z, off + 14, 4) == crc && le(z, off + 18, 4) == comp && le(z, off + 22, 4) == size, name);
    FUZZ_CHECK(le(z, off + 26, 2) == n && le(z, off + 28, 2) == 0 && z.substr(off + 30, n) == name, name);
    FUZZ_CHECK(off + 30 + n + comp <= dir_offset, name);
    std::string data = inflate_raw(z.substr(off + 30 + n, comp), size, name);
    FUZZ_CHECK(crc32_reference(data) == crc, name);
    // A local header is 30 bytes plus the name. For "[Content_Types].xml" (19 characters) at
    // offset 0 the data starts at 49, so 300 compressed bytes put the next header at 349.
    next = off + 30 + n + comp;
    parts.emplace_back(name, std::move(data));
  }
  // Both cursors must arrive exactly, so each byte belongs to a local record, the directory or the
  // end record.
  FUZZ_CHECK(pos == end && next == dir_offset, "gaps in the file");
  return parts;
}

// ---- XML --------------------------------------------------------------------------

struct Node {
  // text is the character data directly inside the element, joined across its children and with
  // entities already undone. The _xHHHH_ escapes are still in it, so callers pass it through
  // unescape() where they matter.
  std::string name, text;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Node>> kids;

  const std::string* attr(std::string_view n) const {
    for (const auto& [k, v] : attrs)
      if (k == n) return &v;
    return nullptr;
  }
  // With the default left out, a missing attribute and an empty one look the same. Checks that
  // compare with "" use this to ask that an attribute is not written.
  std::string attr_or(std::string_view n, std::string dflt = "") const {
    const std::string* v = attr(n);
    return v ? *v : dflt;
  }
  // The pointers lead into the tree and hold as long as its Parse does.
  std::vector<const Node*> all(std::string_view n) const {
    std::vector<const Node*> out;
    for (const auto& k : kids)
      if (k->name == n) out.push_back(k.get());
    return out;
  }
  const Node* first(std::string_view n) const {
    for (const auto& k : kids)
      if (k->name == n) return k.get();
    return nullptr;
  }
  // For children the format of the check cannot do without: a missing one fails the run, so
  // callers may chain need() without testing for null.
  const Node& need(std::string_view n) const {
    const Node* k = first(n);
    FUZZ_CHECK(k != nullptr, std::string(n));
    return *k;
  }
};

struct Parse {
  // A nameless holder above the document element. It keeps the stack from being empty while the
  // parser runs, so on_start and on_text can use back() without a test.
  Node root;
  // The innermost open element is last. The first entry points at this object's own root, so a
  // Parse must not be copied or moved; parse_xml creates it on the heap and hands on the pointer.
  std::vector<Node*> stack{&root};
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<Parse*>(user);
  auto node = std::make_unique<Node>();
  node->name = name;
  // expat passes names and values in turn, ended by a null pointer.
  for (int i = 0; attrs[i]; i += 2) node->attrs.emplace_back(attrs[i], attrs[i + 1]);
  // Taken before the node is moved into its parent's list. The node itself stays where it is when
  // that list grows, because the list holds pointers.
  Node* raw = node.get();
  p->stack.back()->kids.push_back(std::move(node));
  p->stack.push_back(raw);
}

// expat reports a mismatched end tag as an error before it calls this handler, so the holder at
// the bottom is not popped.
void XMLCALL on_end(void* user, const XML_Char*) { static_cast<Parse*>(user)->stack.pop_back(); }

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  // Appended, because expat may hand over one text in several pieces, for example around entities
  // and line ends.
  static_cast<Parse*>(user)->stack.back()->text.append(s, static_cast<std::size_t>(len));
}

// The document element of a part.
std::unique_ptr<Parse> parse_xml(const std::string& name, const std::string& xml) {
  auto p = std::make_unique<Parse>();
  // Without namespace processing names keep their prefix, so the checks look for "r:id" and
  // "v:shape" as written.
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, p.get());
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  // The last argument marks the data as complete, so a document that stops too early is an error
  // as well.
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  std::string why;
  // Position and error code belong to the parser and have to be read before it is freed. The
  // message shows up to 120 bytes, starting 60 before the place of the error.
  if (!ok) {
    const auto at = XML_GetCurrentByteIndex(parser);
    why = name + ": " + XML_ErrorString(XML_GetErrorCode(parser)) + " near [" + xml.substr(at > 60 ? at - 60 : 0, 120) +
          "]";
  }
  XML_ParserFree(parser);
  FUZZ_CHECK(ok, why);
  FUZZ_CHECK(p->root.kids.size() == 1, name);
  return p;
}

const Node& doc(const std::unique_ptr<Parse>& p) { return *p->root.kids[0]; }

// Gives -1 for a character that is no hex digit; both cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A text element's content as a spreadsheet program reads it: every
// _xHHHH_ (after the XML parser has undone the entities) from left to right
// is the character it names.
std::string unescape(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    // An escape is seven characters long, and the length is tested before any of them is looked
    // at.
    if (t[i] == '_' && i + 7 <= t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X') && t[i + 6] == '_') {
      int v = 0;
      bool hex = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(t[i + k]);
        hex = hex && h >= 0;
        // A wrong digit adds -1 and spoils v, but hex is then false and v is not used.
        v = v * 16 + h;
      }
      if (hex) {
        put_utf8(out, static_cast<char32_t>(v));
        // Goes on after the closing underscore and does not read the result again. "_x005F_x0041_"
        // gives "_" and then the plain rest "x0041_", so the text is "_x0041_" and not "A".
        i += 7;
        continue;
      }
    }
    // Longer UTF-8 sequences pass through byte by byte; an underscore byte cannot occur inside
    // one.
    out += t[i++];
  }
  return out;
}

// "AB12" as (row, column).
std::pair<std::uint32_t, std::uint16_t> parse_ref(const std::string& r) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < r.size() && r[i] >= 'A' && r[i] <= 'Z') col = col * 26 + static_cast<std::uint32_t>(r[i++] - 'A' + 1);
  // One to three letters, then a row without a leading zero. The column was added up before this
  // test, so it must not be used until the letter count is known to be right.
  FUZZ_CHECK(i > 0 && i <= 3 && i < r.size() && r[i] != '0', r);
  std::uint64_t row = 0;
  for (; i < r.size(); ++i) {
    FUZZ_CHECK(r[i] >= '0' && r[i] <= '9', r);
    row = row * 10 + static_cast<std::uint64_t>(r[i] - '0');
  }
  // Tested on the wide values before they are narrowed below. "AB12" has column 1 * 26 + 2 = 28
  // and row 12; "XFE1" has column 16385 and fails.
  FUZZ_CHECK(in_grid(row, col), r);
  return {static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(col)};
}

std::string ref(std::uint32_t row, std::uint16_t col) {
  std::string letters;
  // Letters count from 1 and have no zero, hence the c - 1. For 28, 27 % 26 = 1 gives 'B' and 27 /
  // 26 = 1 gives 'A' in front of it: "AB". Column 26 is "Z", not "A" with a zero.
  for (std::uint32_t c = col; c; c = (c - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(row);
}

// Compares bits, so 0.0 and -0.0 differ and a lost sign is noticed. Two NaNs could differ in
// payload, so check_cell handles non-finite numbers separately.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double number_of(const std::string& s) {
  FUZZ_CHECK(!s.empty(), "empty number");
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text has to be used up: "12x" fails instead of reading as 12.
  FUZZ_CHECK(end == s.c_str() + s.size(), s);
  return d;
}

void expect_flag(const Node& n, std::string_view attr, bool on) {
  // A flag that is off must be left out; writing "0" for it fails.
  FUZZ_CHECK(n.attr_or(attr) == (on ? "1" : ""), std::string(attr) + " on " + n.name);
}

void expect_level(const Node& n, std::uint32_t level) {
  // Level 0 must be left out too, as with the flags.
  FUZZ_CHECK(n.attr_or("outlineLevel") == (level ? std::to_string(level) : ""), n.name);
}

// The date serial of the 1900 date system, counted independently: days
// since 1899-12-31, one more from 1900-03-01 on (the system's 29 February
// 1900), plus the time of day to the millisecond; on 1899-12-30, the time
// alone.
double expected_serial(const core::DateTime& dt) {
  auto leap_days_before = [](std::int64_t y) { return (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400; };
  // Whole years, then the leap days between 1900 and the given year. For 2000-01-01 that is 36500
  // + 484 - 460 = 36524, one for the day of the month, and one for the extra 1900 day below:
  // 36526.
  std::int64_t days = 365 * (std::int64_t{dt.year} - 1900) + leap_days_before(dt.year) - leap_days_before(1900);
  for (int m = 1; m < dt.month; ++m) days += days_in_month(dt.year, m);
  days += dt.day;
  // 1900-02-28 is 31 + 28 = 59 and stays so; 1900-03-01 would be 60 and becomes 61, which leaves
  // 60 for the day that never was.
  if (dt.year > 1900 || dt.month > 2) ++days;
  if (is_time_day(dt)) days = 0;
  // Nanoseconds are rounded to the nearest millisecond, halves up, and may carry: 999500000 gives
  // 1000 ms. Second 60 carries likewise, so 23:59:60 adds exactly one day. Noon is 43200000 ms, or
  // 0.5.
  const std::int64_t ms =
      ((dt.hour * 60 + dt.minute) * 60 + std::int64_t{dt.second}) * 1000 + (dt.nanosecond + 500000) / 1000000;
  return static_cast<double>(days) + static_cast<double>(ms) / 86400000.0;
}

// ---- the checks of an accepted book --------------------------------------------

struct Package {
  // Part name to inflated bytes; xml below holds the parsed tree under the same name. References
  // from root() stay good as long as the package does.
  std::map<std::string, std::string> parts;
  std::map<std::string, std::unique_ptr<Parse>> xml;

  const Node& root(const std::string& name) {
    auto it = xml.find(name);
    FUZZ_CHECK(it != xml.end(), name);
    return doc(it->second);
  }
};

// The target of a relationship in part `source`'s relationships, as a part name.
std::string resolve(const std::string& source, const std::string& target) {
  // The folder of the source with its slash, or "" for a source at the top. From
  // "xl/worksheets/sheet1.xml" the target "../comments1.xml" drops "worksheets/" and gives
  // "xl/comments1.xml".
  std::string dir = source.substr(0, source.rfind('/') + 1);
  std::string t = target;
  while (t.rfind("../", 0) == 0) {
    // A target may not climb above the top of the package.
    FUZZ_CHECK(!dir.empty(), target);
    dir.pop_back();
    dir = dir.substr(0, dir.rfind('/') + 1);
    t.erase(0, 3);
  }
  return dir + t;
}

// The relationships of `source` by id, each target checked to be a part.
std::map<std::string, std::string> relationships(Package& pkg, const std::string& source) {
  const std::string dir = source.substr(0, source.rfind('/') + 1);
  // The relationships of "xl/workbook.xml" lie in "xl/_rels/workbook.xml.rels".
  const std::string rels = dir + "_rels/" + source.substr(dir.size()) + ".rels";
  std::map<std::string, std::string> out;
  for (const Node* r : pkg.root(rels).all("Relationship")) {
    const std::string target = resolve(source, r->attr_or("Target"));
    FUZZ_CHECK(pkg.parts.count(target), target);
    FUZZ_CHECK(out.emplace(r->attr_or("Id"), target).second, "repeated relationship id");
  }
  return out;
}

void check_styles(const Node& styles, const std::vector<std::string>& names,
                  const std::vector<core::xlsx::StyleFormat>& formats) {
  const auto cell_styles = styles.need("cellStyles").all("cellStyle");
  // "Normal" comes first, then the names in the order given, which the caller collects by first
  // use in the cells.
  FUZZ_CHECK(cell_styles.size() == names.size() + 1 && cell_styles[0]->attr_or("name") == "Normal", "cellStyles");
  for (std::size_t i = 0; i < names.size(); ++i) FUZZ_CHECK(cell_styles[i + 1]->attr_or("name") == names[i], names[i]);
  std::map<std::string, std::string> codes;  // numFmtId -> formatCode
  for (const Node* f : styles.need("numFmts").all("numFmt")) codes[f->attr_or("numFmtId")] = f->attr_or("formatCode");
  const auto xfs = styles.need("cellXfs").all("xf");
  // Entry 0 is for plain cells and entry 1 for unstyled date-times. Each style k, counted from 1,
  // then owns the pair 2k and 2k + 1, for other values and for date-times. check_cell relies on
  // the same numbering.
  FUZZ_CHECK(xfs.size() == 2 + 2 * names.size(), "cellXfs");
  auto code_of = [&](const Node* xf) {
    const std::string id = xf->attr_or("numFmtId");
    // Number format 0 is built in and needs no declaration; any other id used here must be
    // declared in numFmts.
    if (id == "0") return std::string("General");
    FUZZ_CHECK(codes.count(id), id);
    return codes[id];
  };
  FUZZ_CHECK(code_of(xfs[1]) == "yyyy-mm-dd hh:mm:ss", "date-time format");
  for (std::size_t k = 1; k <= names.size(); ++k) {
    // Stays null for a style without a format, which is then treated like one that sets no number
    // format.
    const core::xlsx::CellFormat* f = nullptr;
    for (const auto& sf : formats)
      if (sf.id == names[k - 1]) f = &sf.format;
    FUZZ_CHECK(xfs[2 * k]->attr_or("xfId") == std::to_string(k), names[k - 1]);
    const std::string plain = f && f->num_format ? *f->num_format : "General";
    FUZZ_CHECK(code_of(xfs[2 * k]) == plain, names[k - 1]);
    // A number format that was given holds for date-times as well: with "0.00" both entries of the
    // pair have it. Without one the pair is "General" and the date-time format.
    FUZZ_CHECK(code_of(xfs[2 * k + 1]) == (f && f->num_format ? plain : "yyyy-mm-dd hh:mm:ss"), names[k - 1]);
  }
}

// Compares one <c> element with its record. text_uses is raised for each cell that refers to a
// shared string and is added up over all sheets by check_package.
void check_cell(const Node& c, const core::Cell& cell, const std::vector<std::string>& strings,
                const std::vector<std::string>& style_names, std::size_t& text_uses) {
  const std::string where = c.attr_or("r");
  const std::string t = c.attr_or("t"), s = c.attr_or("s");
  const Node* v = c.first("v");
  const Node* f = c.first("f");
  const std::string* formula = cell.formula();
  FUZZ_CHECK((f != nullptr) == (formula != nullptr), where);
  if (formula) {
    std::string_view want = *formula;
    // Takes off one "=" at most; a formula stored as "==A1" has to be written as "=A1".
    if (!want.empty() && want.front() == '=') want.remove_prefix(1);
    FUZZ_CHECK(unescape(f->text) == want, where);
  }
  // The style: 2 (k + 1) for style k, one more for a date-time; 1 for an
  // unstyled date-time.
  const bool date = cell.kind() == core::ValueKind::DateTime;
  if (const std::string* st = cell.style()) {
    const auto it = std::find(style_names.begin(), style_names.end(), *st);
    FUZZ_CHECK(it != style_names.end(), *st);
    // The third style has index 2, so its cells carry 6, or 7 for a date-time.
    FUZZ_CHECK(s == std::to_string(2 * (it - style_names.begin() + 1) + (date ? 1 : 0)), where);
  } else {
    FUZZ_CHECK(s == (date ? "1" : ""), where);
  }
  switch (cell.kind()) {
    case core::ValueKind::Empty:
      FUZZ_CHECK(t.empty() && v == nullptr && c.first("is") == nullptr, where);
      // Without a formula the element must have no children at all. It still has to be there,
      // since check_sheet matches one element to each cell.
      if (!formula) FUZZ_CHECK(c.kids.empty(), where);
      break;
    case core::ValueKind::Text:
      FUZZ_CHECK(v != nullptr, where);
      // A text that is the result of a formula stands in the cell itself, escaped, and does not
      // count as a use of a shared string.
      if (formula) {
        FUZZ_CHECK(t == "str" && unescape(v->text) == cell.text(), where);
      } else {
        FUZZ_CHECK(t == "s", where);
        const std::size_t k = static_cast<std::size_t>(number_of(v->text));
        // Turning the index back into text makes sure it was written in plain digits, "3" and not
        // "3.0". The bound is tested here, before strings[k] is read below.
        FUZZ_CHECK(v->text == std::to_string(k) && k < strings.size(), where);
        FUZZ_CHECK(strings[k] == cell.text(),
                   where + ": [" + std::string(cell.text()) + "] reads back as [" + strings[k] + "]");
        ++text_uses;
      }
      break;
    case core::ValueKind::Number: {
      const double d = cell.number();
      if (std::isfinite(d)) {
        FUZZ_CHECK(t.empty() && v != nullptr && same_double(number_of(v->text), d), where);
      } else {
        // NaN and the infinities have no number form in the cell, so they are expected as text: a
        // "str" value beside a formula, otherwise an inline string. Neither uses the shared
        // strings.
        const std::string want = std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf";
        if (formula) FUZZ_CHECK(t == "str" && v != nullptr && v->text == want, where);
        else FUZZ_CHECK(t == "inlineStr" && v == nullptr && c.need("is").need("t").text == want, where);
      }
      break;
    }
    case core::ValueKind::Integer:
      FUZZ_CHECK(t.empty() && v != nullptr && v->text == std::to_string(cell.integer()), where);
      break;
    case core::ValueKind::Boolean:
      FUZZ_CHECK(t == "b" && v != nullptr && v->text == (cell.boolean() ? "1" : "0"), where);
      break;
    case core::ValueKind::DateTime:
      FUZZ_CHECK(t.empty() && v != nullptr, where);
      // Serials are in days, so 5e-9 is 0.43 ms. That allows for rounding of the double, whose
      // steps are about 5e-10 near the year 9999, while an error of one full millisecond (1.2e-8)
      // still fails.
      FUZZ_CHECK(std::fabs(number_of(v->text) - expected_serial(cell.datetime())) < 5e-9, where + ": " + v->text);
      break;
  }
}

void check_sheet(Package& pkg, const core::Sheet& s, std::size_t number, bool selected,
                 const std::vector<std::string>& strings, const std::vector<std::string>& style_names,
                 std::size_t& text_uses) {
  const std::string part = "xl/worksheets/sheet" + std::to_string(number) + ".xml";
  const Node& ws = pkg.root(part);
  FUZZ_CHECK(ws.name == "worksheet", part);
  const auto sorted = s.sorted();
  // Keys and cells run in parallel in ascending order, by row first and then by column. The
  // dimension and the row loop below both depend on that order.
  const auto& keys = sorted->keys();

  std::string dim = "A1";
  if (!keys.empty()) {
    std::uint16_t lo = kColumns, hi = 0;
    // The first and last key give the rows, but the outer columns may be in any row and have to be
    // searched for. Cells B2 and A5 give "A2:B5". Records without cells do not widen the range.
    for (auto k : keys) {
      lo = std::min(lo, core::key_column(k));
      hi = std::max(hi, core::key_column(k));
    }
    dim = ref(core::key_row(keys.front()), lo);
    if (keys.size() > 1) dim += ":" + ref(core::key_row(keys.back()), hi);
  }
  FUZZ_CHECK(ws.need("dimension").attr_or("ref") == dim, dim);
  expect_flag(ws.need("sheetViews").need("sheetView"), "tabSelected", selected);

  // The sheet must state the deepest outline level among its records, and must leave the attribute
  // out when that is 0.
  std::uint32_t row_levels = 0, col_levels = 0;
  for (const auto& [r, d] : s.row_dimensions) row_levels = std::max(row_levels, d.level);
  for (const auto& [c, d] : s.column_dimensions) col_levels = std::max(col_levels, d.level);
  const Node& fmt = ws.need("sheetFormatPr");
  FUZZ_CHECK(fmt.attr_or("outlineLevelRow") == (row_levels ? std::to_string(row_levels) : ""), "outlineLevelRow");
  FUZZ_CHECK(fmt.attr_or("outlineLevelCol") == (col_levels ? std::to_string(col_levels) : ""), "outlineLevelCol");

  // Columns, in ascending order.
  std::vector<const Node*> cols;
  if (const Node* cs = ws.first("cols")) cols = cs->all("col");
  FUZZ_CHECK(cols.size() == s.column_dimensions.size(), "column records");
  std::uint32_t last_col = 0;
  for (const Node* c : cols) {
    const auto col = static_cast<std::uint32_t>(number_of(c->attr_or("min")));
    // Each record has its own element: min equals max, so neighbouring columns with equal settings
    // are not joined into one span.
    FUZZ_CHECK(col > last_col && c->attr_or("max") == c->attr_or("min"), "col order");
    last_col = col;
    const auto it = s.column_dimensions.find(static_cast<std::uint16_t>(col));
    FUZZ_CHECK(it != s.column_dimensions.end(), "col");
    FUZZ_CHECK(same_double(number_of(c->attr_or("width")), it->second.width), "width");
    expect_flag(*c, "hidden", it->second.hidden);
    expect_flag(*c, "collapsed", it->second.collapsed);
    expect_level(*c, it->second.level);
  }

  // Rows: every row with cells or a record, once, ascending; the cells of
  // each in ascending columns.
  std::set<std::uint32_t> want_rows;
  for (auto k : keys) want_rows.insert(core::key_row(k));
  for (const auto& [r, d] : s.row_dimensions) want_rows.insert(d.row_num);
  const auto rows = ws.need("sheetData").all("row");
  // Has to stay before the loop, which steps through want_rows once for each row and has no end
  // test of its own.
  FUZZ_CHECK(rows.size() == want_rows.size(), "row count");
  auto want_row = want_rows.begin();
  // Runs on across the rows, since the sorted keys continue from one row into the next.
  std::size_t at = 0;
  for (const Node* r : rows) {
    const auto row = static_cast<std::uint32_t>(number_of(r->attr_or("r")));
    FUZZ_CHECK(row == *want_row++, "row " + r->attr_or("r"));
    const auto d = s.row_dimensions.find(row);
    if (d != s.row_dimensions.end()) {
      FUZZ_CHECK(same_double(number_of(r->attr_or("ht")), d->second.height) && r->attr_or("customHeight") == "1", "ht");
      expect_flag(*r, "hidden", d->second.hidden);
      expect_flag(*r, "collapsed", d->second.collapsed);
      expect_level(*r, d->second.level);
    } else {
      FUZZ_CHECK(r->attrs.size() == 1, "row without a record has attributes");
    }
    for (const Node* c : r->all("c")) {
      FUZZ_CHECK(at < keys.size(), "more cells than the sheet has");
      const auto [cr, cc] = parse_ref(c->attr_or("r"));
      // The reference must name the row it stands in and be the next expected key, which rules out
      // missing, repeated and misplaced cells at once.
      FUZZ_CHECK(cr == row && core::make_key(cr, cc) == keys[at], c->attr_or("r"));
      check_cell(*c, *sorted->cells[at], strings, style_names, text_uses);
      ++at;
    }
  }
  // The loop caught cells too many; this catches cells too few.
  FUZZ_CHECK(at == keys.size(), "cells missing");

  std::vector<const Node*> merges;
  if (const Node* m = ws.first("mergeCells")) {
    merges = m->all("mergeCell");
    FUZZ_CHECK(m->attr_or("count") == std::to_string(merges.size()), "mergeCells count");
  }
  FUZZ_CHECK(merges.size() == s.merge_cells.size(), "merge count");
  for (std::size_t i = 0; i < merges.size(); ++i) {
    const auto& m = s.merge_cells[i];
    // Merged ranges must come in the order of the records. A range of one cell is still written
    // with both ends, as "B2:B2".
    FUZZ_CHECK(merges[i]->attr_or("ref") == ref(m.start_row, m.start_col) + ":" + ref(m.end_row, m.end_col), "merge");
  }

  const Node* legacy = ws.first("legacyDrawing");
  FUZZ_CHECK((legacy != nullptr) == !s.comments.empty(), "legacyDrawing");
  // A sheet without comments has no relationships part, so the lookup below would fail for it.
  if (s.comments.empty()) return;
  const auto rels = relationships(pkg, part);
  FUZZ_CHECK(rels.count(legacy->attr_or("r:id")), "legacyDrawing target");
  const std::string vml = rels.at(legacy->attr_or("r:id"));
  FUZZ_CHECK(pkg.root(vml).all("v:shape").size() == s.comments.size(), "note shapes");
  std::string comments_part;
  for (const auto& [id, target] : rels)
    if (target.find("comments") != std::string::npos) comments_part = target;
  const Node& cm = pkg.root(comments_part);
  std::vector<std::string> authors;
  for (const Node* a : cm.need("authors").all("author")) authors.push_back(unescape(a->text));
  const auto list = cm.need("commentList").all("comment");
  FUZZ_CHECK(list.size() == s.comments.size(), "comment count");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const core::Comment& c = *s.comments[i];
    FUZZ_CHECK(list[i]->attr_or("ref") == ref(c.row, c.column), "comment ref");
    const auto author = static_cast<std::size_t>(number_of(list[i]->attr_or("authorId")));
    // Comments name their author by position in the list, so the index is tested before use. The
    // check leaves open whether equal authors share an entry.
    FUZZ_CHECK(author < authors.size() && authors[author] == c.author, "author [" + c.author + "]");
    FUZZ_CHECK(unescape(list[i]->need("text").need("t").text) == c.text, "comment text [" + c.text + "]");
  }
}

void check_package(const core::Book& book, const std::vector<core::xlsx::StyleFormat>& formats,
                   std::vector<std::pair<std::string, std::string>> files) {
  Package pkg;
  FUZZ_CHECK(!files.empty() && files.front().first == "[Content_Types].xml", "content types first");
  for (auto& [name, data] : files) {
    FUZZ_CHECK(pkg.parts.emplace(name, data).second, "repeated part " + name);
    // Each part is parsed, including those that nothing below looks into, so malformed XML fails
    // anywhere in the package.
    pkg.xml[name] = parse_xml(name, data);
  }
  std::set<std::string> want = {"[Content_Types].xml",        "_rels/.rels",   "xl/workbook.xml",
                                "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/sharedStrings.xml"};
  for (std::size_t i = 1; i <= book.sheets.size(); ++i) {
    const std::string n = std::to_string(i);
    want.insert("xl/worksheets/sheet" + n + ".xml");
    // The numbers follow the sheets, not the comments: when the third sheet alone has comments,
    // its part is comments3.xml.
    if (book.sheets[i - 1]->comments.empty()) continue;
    for (const std::string& p : {"xl/worksheets/_rels/sheet" + n + ".xml.rels", "xl/comments" + n + ".xml",
                                 "xl/drawings/vmlDrawing" + n + ".vml"})
      want.insert(p);
  }
  std::set<std::string> got;
  for (const auto& [name, data] : pkg.parts) got.insert(name);
  // Compared as whole sets, so a part too many fails as well as a missing one.
  FUZZ_CHECK(got == want, "the set of parts");

  // Every part has a content type, by name or by extension.
  const Node& types = pkg.root("[Content_Types].xml");
  std::set<std::string> overrides, defaults;
  for (const Node* o : types.all("Override")) overrides.insert(o->attr_or("PartName"));
  for (const Node* d : types.all("Default")) defaults.insert(d->attr_or("Extension"));
  for (const auto& name : got) {
    if (name == "[Content_Types].xml") continue;
    // Overrides name parts with a leading slash, defaults go by what follows the last dot:
    // "_rels/.rels" has the extension "rels".
    FUZZ_CHECK(overrides.count("/" + name) || defaults.count(name.substr(name.rfind('.') + 1)),
               "content type of " + name);
  }
  for (const auto& o : overrides) FUZZ_CHECK(got.count(o.substr(1)), "override of a missing part " + o);

  const Node& package_rels = pkg.root("_rels/.rels");
  // The package itself is the source here, so its targets start at the top folder.
  FUZZ_CHECK(resolve("", package_rels.need("Relationship").attr_or("Target")) == "xl/workbook.xml", "officeDocument");

  // The workbook: sheets in order with names and states; the first visible
  // one is the active tab.
  const Node& wb = pkg.root("xl/workbook.xml");
  const auto wb_rels = relationships(pkg, "xl/workbook.xml");
  const auto sheets = wb.need("sheets").all("sheet");
  FUZZ_CHECK(sheets.size() == book.sheets.size(), "sheet count");
  // The number of sheets stands for "none found yet". An accepted book has a visible sheet, so the
  // loop below replaces it with a real index.
  std::size_t active = book.sheets.size();
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const core::Sheet& s = *book.sheets[i];
    if (active == book.sheets.size() && s.sheet_state == "visible") active = i;
    FUZZ_CHECK(sheets[i]->attr_or("name") == s.name, "sheet name [" + s.name + "]");
    FUZZ_CHECK(sheets[i]->attr_or("sheetId") == std::to_string(i + 1), "sheetId");
    // The attribute may be left out for a visible sheet, where it defaults to "visible"; other
    // states have to be written.
    FUZZ_CHECK(sheets[i]->attr_or("state", "visible") == s.sheet_state, s.sheet_state);
    const auto it = wb_rels.find(sheets[i]->attr_or("r:id"));
    FUZZ_CHECK(it != wb_rels.end() && it->second == "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
               "sheet target");
  }
  FUZZ_CHECK(wb.need("bookViews").need("workbookView").attr_or("activeTab") == std::to_string(active), "activeTab");

  // Shared strings: each distinct text once.
  const Node& sst = pkg.root("xl/sharedStrings.xml");
  std::vector<std::string> strings;
  for (const Node* si : sst.all("si")) strings.push_back(unescape(si->need("t").text));
  // Tested after the escapes are undone, so one text written in two different escaped forms counts
  // as a repeat.
  FUZZ_CHECK(std::set<std::string>(strings.begin(), strings.end()).size() == strings.size(), "repeated shared string");
  FUZZ_CHECK(sst.attr_or("uniqueCount") == std::to_string(strings.size()), "uniqueCount");

  // Style names in order of first use (book order, cell order).
  std::vector<std::string> style_names;
  for (const auto& sp : book.sheets) {
    const auto sorted = sp->sorted();
    for (const core::Cell* c : sorted->cells)
      if (const std::string* st = c->style();
          st && std::find(style_names.begin(), style_names.end(), *st) == style_names.end())
        style_names.push_back(*st);
  }
  check_styles(pkg.root("xl/styles.xml"), style_names, formats);

  std::size_t text_uses = 0;
  for (std::size_t i = 0; i < book.sheets.size(); ++i)
    check_sheet(pkg, *book.sheets[i], i + 1, i == active, strings, style_names, text_uses);
  // count is the number of cells that refer to a shared string, uniqueCount the number of
  // different texts. "Total" in three cells adds 3 to the first and 1 to the second.
  FUZZ_CHECK(sst.attr_or("count") == std::to_string(text_uses), "count of shared string uses");
}

}  // namespace

// Builds a book from the input, judges it, writes it, and compares verdict and file. Refusing an
// acceptable book and writing an unacceptable one both fail.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // One input in three may break rules. The others still go through book_ok, since a book with all
  // its sheets hidden can arise without breaking one on purpose.
  Builder b{in, in.ConsumeIntegralInRange(0, 2) == 0, {}};
  // Has to run before the sheets are built, because it fills the pool their cells take styles
  // from.
  const auto formats = b.styles();
  core::Book book;
  std::vector<std::string> names;
  // A loose book may have no sheets at all, which book_ok refuses because none is visible.
  const std::size_t sheets = in.ConsumeIntegralInRange<std::size_t>(b.loose ? 0 : 1, 3);
  for (std::size_t i = 0; i < sheets; ++i) {
    std::string name = b.sheet_name(i, names);
    // Copied before the name is moved into the sheet; later sheets may use it for a name that
    // clashes by case.
    names.push_back(name);
    auto sheet = core::SheetRef::make(std::move(name), b.state());
    b.build_sheet(*sheet);
    book.sheets.push_back(sheet);
  }
  // Decided before write_book runs, from the records alone, so the verdict cannot depend on
  // anything the writer does.
  const bool ok = book_ok(book);
  auto result = core::xlsx::write_book(book, formats);
  if (!result.ok()) {
    FUZZ_CHECK(!ok, "an acceptable book was refused: " + result.error().message);
    FUZZ_CHECK(result.error().kind == core::Error::Kind::Xlsx && !result.error().message.empty(), "error");
    return 0;
  }
  FUZZ_CHECK(ok, "a book the format cannot hold was written");
  // write() fills a buffer that the caller provides, so it is made exactly size() bytes long
  // first. unzip() then demands that the end record closes it, which would show a size that is too
  // large.
  std::string file(result->size(), '\0');
  result->write(file.data());
  check_package(book, formats, unzip(file));
  return 0;
}
