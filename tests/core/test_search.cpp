/*
 * Checks cell searching from pattern compilation up to the sheet-level forms, mostly by comparing
 * results with positions written by hand or with a plain loop over the same cells. Tests on
 * sequences fill a Cells value, whose owned handles keep alive the records that seq points to, and
 * pass span() to the search; tests on sheets start from make_sheet and read results back through
 * coords_of. Large inputs are there to reach the worker pool, and the concurrency tests add a
 * writer thread and forked children. Each test builds its own data, so any of them can run alone.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/parallel/parallel.h"
#include "core/rwlock.h"
#include "core/search/operations.h"
#include "core/search/pattern.h"
#include "core/search/sheet_search.h"
#include "core/structs/cell.h"
#include "core/structs/sheet.h"
#include "core/structs/value.h"

namespace {

using core::Cell;
using core::CellRef;
using core::Error;
using core::Value;

// A scanned sequence that owns its records. The same record may be added
// at several positions.
struct Cells {
  // One handle per record. It must live as long as seq is used, because seq holds bare pointers.
  std::vector<CellRef> owned;
  // The order that searches see. It can be longer than owned, since a record may stand at several
  // positions.
  std::vector<Cell*> seq;

  // Growth of owned moves the handles and not the heap records, so pointers returned earlier stay
  // valid while more cells are added.
  Cell* add(std::uint32_t row, std::uint16_t col, Value v) {
    owned.push_back(CellRef::adopt(new Cell(row, col, std::move(v))));
    seq.push_back(owned.back().get());
    return seq.back();
  }
  Cell* text(std::uint32_t row, std::uint16_t col, std::string_view t) { return add(row, col, Value::of_text(t)); }
  // Adds a position without adding an owner, so c has to be a record that this Cells, or something
  // that outlives it, already owns.
  void repeat(Cell* c) { seq.push_back(c); }
  core::CellSeq span() const { return seq; }
};

// The value of a result that must not be an error.
template <class T>
T must(core::Result<T> r) {
  // A failure is recorded without ending the test: the caller goes on with a default value, which
  // is nullptr for a cell pointer and an empty list for a vector.
  if (!r.ok()) {
    ADD_FAILURE() << "unexpected error: " << r.error().message;
    return T{};
  }
  return std::move(r).value();
}

// The result is copied into a string before the guard lets go, so it depends neither on buf nor on
// later changes to the cell. The read lock is taken here, so a caller must not already hold this
// cell's write lock.
std::string text_of(const Cell* c) {
  char buf[core::kValueTextBuffer];
  core::ReadGuard g(c->lock());
  return std::string(c->value_text(buf));
}

// ---- patterns ------------------------------------------------------------

TEST(SearchPattern, Dialect) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool match;
  };
  const Case cases[] = {
      {"total", "Subtotal", true},     // unanchored
      {"total", "TOTAL", true},        // case-insensitive by prefix
      {"итого", "ИТОГО", true},        // Unicode case folding
      {"(?-i)Total", "total", false},  // inline flag turns it off
      {"^total$", "Subtotal", false},
      {"^$", "", true},      // the empty text takes part
      {"a$", "a\n", false},  // "$" is the end of the text only
      {"^\\p{L}+$", "Ёлка", true},
      {"(?<=x)y", "xy", true},
      {"(?<!x)y", "xy", false},
      {"(a)\\1", "aA", true},
      {"(?<q>b)\\k<q>", "bb", true},
      {"(?P<q>c)(?P=q)", "cc", true},
      {"(?>a+)a", "aaa", false},        // atomic group gives nothing back
      {"^(x)?(?(1)y|z)$", "xy", true},  // conditional
      {"a.*?b", "a--b--b", true},
      {"a\\Cc", "abc", true},   // one code unit: the JIT cannot,
      {"a\\Cc", "aЖc", false},  // so the interpreter matches these
      {"^a\\C\\Cc$", "aЖc", true},
  };
  // The assert ends the test at the first pattern that does not compile, because p has no pattern
  // to call matches on in that case.
  for (const auto& c : cases) {
    auto p = core::compile_cell_pattern(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().message;
    EXPECT_EQ(p->matches(c.subject), c.match) << c.pattern << " on " << c.subject;
  }
  // Without the prefix matching is case-sensitive.
  auto plain = core::compile_plain_pattern("^d");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->matches("Data"));
  EXPECT_TRUE(plain->matches("data"));
  // A pattern may opt out of the JIT; it must still match.
  auto no_jit = core::compile_plain_pattern("(*NO_JIT)a+$");
  ASSERT_TRUE(no_jit.ok());
  EXPECT_TRUE(no_jit->matches("baa"));
  EXPECT_FALSE(no_jit->matches("ab"));
}

// Cell patterns get a four-character prefix that the reported position includes: a lone "(" fails
// at position 1 when compiled plain and at 5 when compiled for cells.
TEST(SearchPattern, CompileErrors) {
  struct Case {
    bool cell;  // compile_cell_pattern, else compile_plain_pattern
    const char* pattern;
    // Only the start of the message is fixed. The lookbehind case stops before the number and so
    // leaves the position open.
    const char* message_prefix;
  };
  const Case cases[] = {
      {true, "(", "Parsing error at position 5: "},  // counts the "(?i)" prefix
      {false, "(", "Parsing error at position 1: "},    {true, "*", "Parsing error at position 4: "},
      {true, "a)", "Parsing error at position 5: "},    {true, "a{2,1}", "Parsing error at position 9: "},
      {true, "(?<=a+)b", "Parsing error at position "},
  };
  for (const auto& c : cases) {
    auto p = c.cell ? core::compile_cell_pattern(c.pattern) : core::compile_plain_pattern(c.pattern);
    ASSERT_FALSE(p.ok()) << c.pattern;
    EXPECT_EQ(p.error().kind, Error::Kind::Pattern);
    // rfind with start 0 can only match at index 0, which makes this a starts-with test.
    EXPECT_EQ(p.error().message.rfind(c.message_prefix, 0), 0u) << p.error().message;
    // The prefix alone is not enough: some description of the error has to follow it.
    EXPECT_GT(p.error().message.size(), std::string_view(c.message_prefix).size()) << "detail missing";
  }
  auto p = core::compile_cell_pattern("(");
  EXPECT_EQ(p.error().message, "Parsing error at position 5: missing closing parenthesis");
}

TEST(SearchPattern, BacktrackingLimitCountsAsNoMatch) {
  // The nested repetition can split a run of a's in exponentially many ways, and the final b makes
  // each of them fail. False is the correct answer anyway, so it is the time check below that
  // shows the search gives up early.
  auto p = core::compile_cell_pattern("(a+)+$");
  ASSERT_TRUE(p.ok());
  const std::string subject = std::string(5000, 'a') + "b";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->matches(subject));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(p->matches("aaa"));  // the thread's scratch is still usable
}

TEST(SearchPattern, DeepMatchDoesNotDependOnJitStack) {
  // Each repetition of the group costs JIT stack; this subject exceeds it,
  // and the interpreter must then give the answer.
  auto p = core::compile_cell_pattern("^(a|b)*$");
  ASSERT_TRUE(p.ok());
  // This is the check that tells the two apart: if running out of stack were taken as no match, it
  // would return false here. The added c below makes false the true answer.
  EXPECT_TRUE(p->matches(std::string(100000, 'a')));
  EXPECT_FALSE(p->matches(std::string(100000, 'a') + "c"));
}

TEST(SearchPattern, ErrorsComeBeforeAnyCellIsRead) {
  // With no cells to scan, an error can only come from compiling the pattern.
  const std::vector<Cell*> none;
  const core::CellSeq empty(none);
  // Generic because the forms return different result types. A failed assert leaves only this
  // lambda, so the remaining calls are still checked.
  auto expect_pattern_error = [](const auto& r, const char* prefix) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Pattern);
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  };
  expect_pattern_error(core::find_cell_by_regex("(", empty), "Parsing error at position 5");
  expect_pattern_error(core::find_cells_by_regex("(", empty), "Parsing error at position 5");
  expect_pattern_error(core::find_cells_for_cols_by_regex("(", 9, empty), "Parsing error at position 5");
  expect_pattern_error(core::find_cells_for_rows_by_regex("(", 9, empty), "Parsing error at position 5");
  // Two patterns: before_regex is compiled first.
  expect_pattern_error(core::find_cells_multi_regex("(", "a)", empty), "Parsing error at position 5: missing");
  // The first pattern is valid here, so the error has to come from the second. The word after the
  // position tells which of the two patterns was reported.
  expect_pattern_error(core::find_cells_multi_regex("ok", "a)", empty), "Parsing error at position 5: unmatched");
  // Both patterns are wrong, and the error for x{2,1} at position 9 must win over the one for "("
  // at position 5.
  expect_pattern_error(core::find_cells_between_regex("x{2,1}", "(", empty), "Parsing error at position 9: numbers");
  expect_pattern_error(core::find_cells_between_regex("ok", "(", empty), "Parsing error at position 5: missing");
}

// ---- the scan operations ---------------------------------------------------

TEST(SearchOps, TextEquality) {
  Cells c;
  Cell* total = c.text(1, 1, "Total");
  c.text(1, 2, "total");
  c.text(1, 3, "To tal");
  Cell* total_tab = c.text(1, 4, "Total\t");
  c.text(1, 5, "TOTAL");
  // The ideographic space U+3000 counts as white space too, so this cell equals an empty needle
  // after trimming.
  Cell* blank = c.text(2, 1, "  \u3000 ");
  Cell* empty = c.add(2, 2, Value::empty());
  // A floating-point 5.0 and an integer 5 have the same text, "5", so one needle must find both.
  Cell* five_f = c.add(3, 1, Value::of_number(5.0));
  Cell* five_i = c.add(3, 2, Value::of_integer(5));
  Cell* yes = c.add(3, 3, Value::of_boolean(true));

  EXPECT_EQ(core::find_cell_by_str("  Total ", c.span()), total);
  // Needle and cell text are both trimmed at the ends, which lets "Total" with a tab match. Case
  // and inner spaces still count, so "total", "TOTAL" and "To tal" stay out.
  EXPECT_EQ(core::find_cells_by_str("  Total ", c.span()), (std::vector<Cell*>{total, total_tab}));
  EXPECT_EQ(core::find_cell_by_str("", c.span()), blank);  // first empty or white-space-only text
  EXPECT_EQ(core::find_cell_by_str(" \t", c.span()), blank);
  EXPECT_EQ(core::find_cells_by_str("", c.span()), (std::vector<Cell*>{blank, empty}));
  EXPECT_EQ(core::find_cells_by_str("5", c.span()), (std::vector<Cell*>{five_f, five_i}));
  EXPECT_EQ(core::find_cell_by_str("true", c.span()), yes);
  // The text of a boolean is lower case and the comparison is case-sensitive, so "True" finds
  // nothing.
  EXPECT_EQ(core::find_cell_by_str("True", c.span()), nullptr);
  EXPECT_EQ(core::find_cell_by_str("Total", {}), nullptr);
}

// The equality search skips formatting number and date-time values whose
// text could not equal the needle; every such value must still be found by
// its own text.
TEST(SearchOps, TextEqualityFindsEveryValueKindByItsText) {
  Cells c;
  // Signed zero, the smallest subnormal, NaN, the infinities and values with large exponents are
  // the ones whose text is easiest to rule out by mistake in a quick pre-check.
  for (double d : {0.0, -0.0, 0.1, 1.5, -2.25, 1e21, 1e22, 1e-7, 123456789.125, 1e300, 5e-324,
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    c.add(1, 1, Value::of_number(d));
  for (std::int32_t i : {0, -1, 42, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()})
    c.add(2, 1, Value::of_integer(i));
  c.add(3, 1, Value::of_boolean(false));
  c.add(4, 1, Value::of_datetime({2024, 1, 31, 9, 5, 7, 0}));
  c.add(4, 2, Value::of_datetime({2024, 1, 31, 9, 5, 7, 500000000}));
  // A first field above four digits, and a negative one in the next line, cover date-times outside
  // the usual text length.
  c.add(4, 3, Value::of_datetime({12345, 6, 7, 8, 9, 10, 0}));
  c.add(4, 4, Value::of_datetime({-5, 6, 7, 8, 9, 10, 0}));
  for (Cell* cell : c.seq) {
    const std::string text = text_of(cell);
    // The expected list comes from comparing texts directly, without the search's shortcut. Values
    // of different kinds can share a text, so a needle may have to return several cells.
    std::vector<Cell*> expected;
    for (Cell* other : c.seq)
      if (text_of(other) == text) expected.push_back(other);
    // The space and tab around the needle have to be trimmed before any decision to skip a value,
    // or the value's own text would seem not to fit.
    EXPECT_EQ(core::find_cells_by_str(" " + text + "\t", c.span()), expected) << text;
  }
}

// Pattern searches pass over numbers, date-times, booleans and empty cells
// when the pattern cannot start a match on any character of their text
// forms; every value a pattern matches by its text must still be found.
TEST(SearchOps, PatternSearchFindsEveryValueKindItsTextMatches) {
  Cells c;
  for (double d : {0.0, -0.0, 0.1, -2.25, 1e21, 1e-7, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
    c.add(1, 1, Value::of_number(d));
  for (std::int32_t i : {0, -1, 42, std::numeric_limits<std::int32_t>::min()}) c.add(2, 1, Value::of_integer(i));
  c.add(3, 1, Value::of_boolean(false));
  c.add(3, 2, Value::of_boolean(true));
  c.add(4, 1, Value::of_datetime({2024, 1, 31, 9, 5, 7, 500000000}));
  c.add(5, 1, Value{});
  c.text(6, 1, "Total 12");
  // The list mixes patterns that need a certain character with ones that can match nothing at all,
  // look around, negate a class or switch case folding off, since each puts different demands on
  // working out the possible first characters.
  for (const char* regex :
       {"1",          "-",      "\\.",    "n",    "N",   "inf", "nan",   "^$",      "x*", "(?=5)",       "\\b2",
        "t",          "ru",     "E",      ":",    " ",   "\\d", "[0-9]", "[a-z]",   "9$", "total|итого", "k",
        "(*COMMIT)1", "(?-i)N", "(?-i)n", "[^a]", "\\S", ".",   "\\W",   "(?<=2)4", "a|1"}) {
    auto pattern = core::compile_cell_pattern(regex);
    ASSERT_TRUE(pattern.ok()) << regex;
    // Running the pattern on each cell's text without the filter gives the reference. A value the
    // filter passes over wrongly shows up as missing from the search result.
    std::vector<Cell*> expected;
    for (Cell* cell : c.seq)
      if (pattern->matches(text_of(cell))) expected.push_back(cell);
    EXPECT_EQ(must(core::find_cells_by_regex(regex, c.span())), expected) << regex;
  }
  // The filter does pass over what it can: a label pattern cannot match a
  // number; a pattern that matches the empty text can match anything.
  EXPECT_FALSE(core::compile_cell_pattern("total|итого")->may_match_within("0123456789-."));
  // With no characters to draw on, only an empty match would be possible, and x cannot give one.
  EXPECT_FALSE(core::compile_cell_pattern("x")->may_match_within(""));
  EXPECT_TRUE(core::compile_cell_pattern("x*")->may_match_within("0"));
  // Cell patterns ignore case, so a pattern written with N has to allow for a text that offers
  // only n.
  EXPECT_TRUE(core::compile_cell_pattern("N")->may_match_within("n"));
}

TEST(SearchOps, PatternSelectionAndOrder) {
  Cells c;
  Cell* upper = c.text(1, 1, "TOTAL");
  Cell* sub = c.text(1, 2, "Subtotal");
  Cell* plural = c.text(1, 3, "totals");
  c.text(1, 4, "Tot al");
  Cell* exact = c.text(1, 5, "Total");
  c.add(1, 6, Value::of_number(1.5));
  EXPECT_EQ(must(core::find_cells_by_regex("total", c.span())), (std::vector<Cell*>{upper, sub, plural, exact}));
  EXPECT_EQ(must(core::find_cells_by_regex("^total$", c.span())), (std::vector<Cell*>{upper, exact}));
  // Index 5 is the sixth cell added, the number 1.5, which has no named pointer.
  EXPECT_EQ(must(core::find_cell_by_regex("^1\\.5$", c.span())), c.seq[5]);  // numbers match by their text
  EXPECT_EQ(must(core::find_cell_by_regex("nothing", c.span())), nullptr);

  // Sequence order, not coordinate order, and one entry per position.
  Cells o;
  Cell* a = o.text(2, 1, "x");
  Cell* b = o.text(1, 1, "x");
  // The record a now stands at positions 0 and 2, so list results must name it twice, around b.
  o.repeat(a);
  EXPECT_EQ(must(core::find_cell_by_regex("x", o.span())), a);
  EXPECT_EQ(must(core::find_cells_by_regex("x", o.span())), (std::vector<Cell*>{a, b, a}));
  EXPECT_EQ(core::find_cells_by_str("x", o.span()), (std::vector<Cell*>{a, b, a}));
}

TEST(SearchOps, MarkerScan) {
  struct Case {
    std::vector<const char*> texts;  // rows 1, 2, ... in that order
    std::vector<int> markers;        // positions returned
  };
  // In the first case 0 opens, 1 is passed over, 2 closes, 3 lies outside and 4 opens again. No
  // end follows, so 5 is not listed and the open section adds nothing more.
  const Case cases[] = {
      {{"Start", "x", "End", "y", "Start", "z"}, {0, 2, 4}},
      // Inside, a further start is not a new start; outside, a cell matching
      // both patterns is a start; inside, it is an end.
      {{"Start", "Start again", "End", "StartEnd", "q", "End"}, {0, 2, 3, 5}},
      {{"Start", "StartEnd", "StartEnd"}, {0, 1, 2}},
      {{"End", "x"}, {}},
      {{}, {}},
  };
  // In the second case 0 opens, 1 is skipped as a repeated start, 2 closes, 3 matches both
  // patterns and opens, and 5 closes. In the third, 1 closes what 0 opened and 2 opens anew.
  for (const auto& k : cases) {
    Cells c;
    for (std::size_t i = 0; i < k.texts.size(); ++i) c.text(static_cast<std::uint32_t>(i + 1), 1, k.texts[i]);
    std::vector<Cell*> expected;
    for (int pos : k.markers) expected.push_back(c.seq[pos]);
    // The number of texts labels a failure, since the cases have no names.
    EXPECT_EQ(must(core::find_cells_multi_regex("start", "end", c.span())), expected) << k.texts.size();
  }
}

TEST(SearchOps, RowSpanBetweenMarkers) {
  Cells c;
  // The size before each insertion plus one gives the row, so the six texts fill rows 1 to 6 of
  // column 1.
  for (const char* t : {"Start", "x", "End", "y", "Start", "z"})
    c.text(static_cast<std::uint32_t>(c.seq.size() + 1), 1, t);
  const std::vector<Cell*> rows_1_to_3(c.seq.begin(), c.seq.begin() + 3);
  // The first end after the start closes the span at row 3. The second Start in row 5 does not
  // open another one, unlike in the marker scan.
  EXPECT_EQ(must(core::find_cells_between_regex("start", "end", c.span())), rows_1_to_3);
  EXPECT_EQ(must(core::find_cells_between_regex("start", "nothing", c.span())), c.seq);  // open-ended
  // Without a start marker there is no span, even though an end marker exists.
  EXPECT_TRUE(core::find_cells_between_regex("nothing", "end", c.span())->empty());

  // Columns play no part, and a cell listed before the start marker is in
  // the span when its row is.
  Cells d;
  // Start is in row 2 and End in row 4, so this cell in row 3 belongs to the span although it
  // comes first in the sequence. Rows 1 and 5 fall outside.
  Cell* early = d.text(3, 9, "early");
  Cell* start = d.text(2, 1, "Start");
  d.text(1, 1, "above");
  Cell* end = d.text(4, 5, "End");
  d.text(5, 1, "below");
  EXPECT_EQ(must(core::find_cells_between_regex("start", "end", d.span())), (std::vector<Cell*>{early, start, end}));

  // An end marker above its start marker leaves an empty span.
  Cells e;
  // The span would run from row 10 to row 4, which no row satisfies, so the cell in row 7 is left
  // out as well.
  e.text(10, 1, "Start");
  e.text(4, 1, "End");
  e.text(7, 1, "middle");
  EXPECT_TRUE(core::find_cells_between_regex("start", "end", e.span())->empty());
}

TEST(SearchOps, CoordinatesAndValues) {
  Cells c;
  Cell* first = c.text(3, 2, "b");
  // Shares its coordinates with first. Single-cell lookups must return the earlier one, while the
  // value lists below return both.
  c.text(3, 2, "duplicate");
  Cell* empty = c.add(4, 4, Value::empty());
  c.text(5, 2, "a");
  c.text(3, 1, "c");
  c.text(4, 2, "d");
  c.text(5, 2, "e");

  EXPECT_EQ(core::find_cell_by_coords(3, 2, c.span()), first);
  EXPECT_EQ(core::find_cell_by_coords(9, 9, c.span()), nullptr);
  EXPECT_EQ(core::find_value_by_coords(3, 2, c.span()), std::optional<std::string>("b"));
  // A cell that exists but is empty gives an empty string; nullopt is kept for coordinates with no
  // cell.
  EXPECT_EQ(core::find_value_by_coords(4, 4, c.span()), std::optional<std::string>(""));
  EXPECT_EQ(core::find_value_by_coords(9, 9, c.span()), std::nullopt);

  // Letters may be lower case, dollar signs are accepted, characters after the row number are
  // ignored and the row may have a leading zero.
  for (std::string_view letter : {"b3", "$B$3", "B3xyz", "B03"}) {
    auto r = core::find_cell_by_letter(letter, c.span());
    ASSERT_TRUE(r.ok()) << letter;
    EXPECT_EQ(*r, first) << letter;
  }
  EXPECT_EQ(must(core::find_cell_by_letter("D4", c.span())), empty);
  EXPECT_EQ(must(core::find_cell_by_letter("Z99", c.span())), nullptr);
  // The last entry is one more than the largest 32-bit row, 4294967295, and must be refused, not
  // wrapped round to row 0.
  for (std::string_view letter : {"B", "3", "", " A1", "A-1", "ABCD1", "A4294967296"}) {
    auto r = core::find_cell_by_letter(letter, {});  // fails before the scan, also with no cells
    ASSERT_FALSE(r.ok()) << letter;
    EXPECT_EQ(r.error().kind, Error::Kind::Coordinate);
    // The message has to quote the input exactly as given, which for the empty string means two
    // adjacent quotes.
    EXPECT_NE(r.error().message.find("'" + std::string(letter) + "'"), std::string::npos) << r.error().message;
  }

  // The rows act as a set: asking for 5 twice does not repeat its values, and the result follows
  // the sequence and not the request. Rows 3 and 5 of column 2 therefore give b, duplicate, a, e.
  const std::uint32_t rows[] = {5, 3, 5};
  EXPECT_EQ(core::find_values_by_col_rows(2, rows, c.span()), (std::vector<std::string>{"b", "duplicate", "a", "e"}));
  const std::uint16_t cols[] = {2, 1};
  EXPECT_EQ(core::find_values_by_row_cols(3, cols, c.span()), (std::vector<std::string>{"b", "duplicate", "c"}));
  // An empty list selects nothing; it does not mean no restriction.
  EXPECT_TRUE(core::find_values_by_col_rows(2, {}, c.span()).empty());
  EXPECT_TRUE(core::find_values_by_row_cols(3, {}, c.span()).empty());
}

TEST(SearchOps, RangesAndBoundedPatterns) {
  Cells c;
  Cell* r0 = c.text(0, 7, "zero row");
  Cell* r3a = c.text(3, 1, "x");
  Cell* r5 = c.text(5, 0, "");
  Cell* r3b = c.text(3, 4, "y");
  Cell* big = c.text(4294967295u, 65535, "far");

  // A lower bound above the upper one is an empty range, not an error, and the bounds are not
  // swapped.
  EXPECT_TRUE(core::find_cells_range_rows(5, 3, c.span()).empty());
  EXPECT_EQ(core::find_cells_range_rows(3, 3, c.span()), (std::vector<Cell*>{r3a, r3b}));
  EXPECT_EQ(core::find_cells_range_rows(0, 4294967295u, c.span()), c.seq);
  EXPECT_TRUE(core::find_cells_range_cols(4, 1, c.span()).empty());
  // Both ends count: columns 0 and 4 are in, 7 and 65535 are out. The result keeps sequence order,
  // so column 1 comes before column 0.
  EXPECT_EQ(core::find_cells_range_cols(0, 4, c.span()), (std::vector<Cell*>{r3a, r5, r3b}));
  EXPECT_EQ(core::find_cells_range_cols(65535, 65535, c.span()), (std::vector<Cell*>{big}));

  // In this form the number is the highest row allowed, so 0 keeps just the cell in row 0.
  EXPECT_EQ(must(core::find_cells_for_cols_by_regex(".*", 0, c.span())), (std::vector<Cell*>{r0}));
  EXPECT_EQ(must(core::find_cells_for_cols_by_regex("^$", 5, c.span())), (std::vector<Cell*>{r5}));
  // Here the number is the highest column allowed: y also matches the pattern but lies in column
  // 4, beyond the limit of 1.
  EXPECT_EQ(must(core::find_cells_for_rows_by_regex("[xy]", 1, c.span())), (std::vector<Cell*>{r3a}));
  // The limit lets in each column, yet r5 is missing because "." needs at least one character and
  // its text is empty.
  EXPECT_EQ(must(core::find_cells_for_rows_by_regex(".", 65535, c.span())), (std::vector<Cell*>{r0, r3a, r3b, big}));
}

TEST(SearchOps, RectangleOfSortedCells) {
  // (row, col) pairs, already in ascending key order as the sheet provides them.
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> coords = {
      {0, 1}, {1, 0}, {1, 1}, {1, 16384}, {1, 16385}, {2, 1}, {2, 3}, {1048576, 16384}, {1048577, 1},
  };
  Cells c;
  // Keys and cells are parallel: index i of one describes index i of the other. Both have to be
  // filled in the same order, ascending by key.
  core::SortedCells sorted;
  core::SortedCells::Keys keys;
  for (auto [r, col] : coords) {
    keys.push_back(core::make_key(r, col));
    sorted.cells.push_back(c.text(r, col, "v"));
  }
  sorted.set_keys(std::move(keys));
  auto pick = [&](std::vector<int> idx) {
    std::vector<Cell*> out;
    for (int i : idx) out.push_back(sorted.cells[i]);
    return out;
  };
  struct Case {
    // The four bounds are first row, last row, first column and last column, each of which may be
    // left unset.
    core::RangeBounds bounds;
    std::vector<int> expected;
  };
  // Unset bounds stand for rows 1 to 1048576 and columns 1 to 16384, so the first case drops row
  // 0, column 0, column 16385 and row 1048577. Explicit bounds may go past those limits, as the
  // fourth and last cases do.
  const Case cases[] = {
      {{}, {2, 3, 5, 6, 7}},
      {{2, 2, {}, {}}, {5, 6}},
      {{{}, {}, 1, 1}, {2, 5}},
      {{0, 1, 0, 65535}, {0, 1, 2, 3, 4}},
      {{3, 2, {}, {}}, {}},
      {{{}, {}, 4, 3}, {}},
      {{1048576, 4294967295u, 1, 65535}, {7, 8}},
  };
  for (const auto& k : cases) EXPECT_EQ(core::get_cells_by_range(sorted, k.bounds), pick(k.expected));
}

// ---- the worker pool gives the sequential answer -----------------------------

TEST(SearchParallel, LargeScansEqualSequentialScan) {
  // The checks still run with a single worker, so the test stays valid there and only notes that
  // it proves less.
  if (core::pool_concurrency() < 2) GTEST_LOG_(INFO) << "one worker: the pool paths are not exercised";
  constexpr std::size_t n = 200000;
  Cells c;
  c.owned.reserve(n);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < n; ++i) {
    // There are 5000 times 40, so 200000, possible coordinates for as many cells. Many cells
    // therefore share a position, which makes the first-match rule matter in the coordinate lookup
    // below.
    const auto row = static_cast<std::uint32_t>(rng() % 5000);
    const auto col = static_cast<std::uint16_t>(rng() % 40);
    // The loop index goes into each value, so texts do not repeat until the needles are written.
    // Every third cell holds an integer, the others text.
    if (i % 3 == 0) c.add(row, col, Value::of_integer(static_cast<std::int32_t>(i)));
    else c.text(row, col, "v" + std::to_string(i));
  }
  // The positions cover both ends of the sequence, a neighbouring pair and spots far apart, so
  // matches can turn up in different workers' shares.
  for (std::size_t pos : {199999u, 3u, 150000u, 70001u, 70002u, 131072u}) {
    core::WriteGuard g(c.seq[pos]->lock());
    c.seq[pos]->set_text(" needle ");
    // The first two needles frame rows 1000 to 2000 for the marker span.
    if (pos == 3 || pos == 70001) c.seq[pos]->set_coordinates(pos == 3 ? 1000 : 2000, 1);
  }

  // A plain loop over the same sequence gives the reference answer, in sequence order, for the
  // forms compared below.
  auto seq_filter = [&](auto&& test) {
    std::vector<Cell*> out;
    for (Cell* cell : c.seq)
      if (test(cell)) out.push_back(cell);
    return out;
  };
  auto first_of = [](const std::vector<Cell*>& v) { return v.empty() ? nullptr : v.front(); };
  auto row_of = [](const Cell* x) {
    core::ReadGuard g(x->lock());
    return x->row();
  };
  auto col_of = [](const Cell* x) {
    core::ReadGuard g(x->lock());
    return x->column();
  };

  const auto needles = seq_filter([](const Cell* x) { return text_of(x) == " needle "; });
  // An assert, because needles[0] and needles[1] are used further down.
  ASSERT_EQ(needles.size(), 6u);
  EXPECT_EQ(core::find_cells_by_str("needle", c.span()), needles);
  EXPECT_EQ(core::find_cell_by_str("needle", c.span()), needles.front());
  EXPECT_EQ(must(core::find_cells_by_regex("NEEDLE", c.span())), needles);
  EXPECT_EQ(must(core::find_cell_by_regex("NEEDLE", c.span())), needles.front());

  // Every cell matches: a later match found first by another worker never wins.
  EXPECT_EQ(must(core::find_cell_by_regex("", c.span())), c.seq.front());
  EXPECT_EQ(must(core::find_cells_by_regex("", c.span())), c.seq);
  // Only the last cell matches.
  const std::string last = text_of(c.seq.back());
  EXPECT_EQ(core::find_cell_by_str(last, c.span()),
            first_of(seq_filter([&](const Cell* x) { return text_of(x) == last; })));
  const std::string odd = "^1\\d*7$";  // integers only, scattered
  // The same condition as the pattern, written without a regex. For example 117 is divisible by 3,
  // so it is stored as an integer and matches, while 17 is not and is stored as v17.
  auto odd_expected = seq_filter([](const Cell* x) {
    const std::string t = text_of(x);
    return t.size() >= 2 && t.front() == '1' && t.back() == '7' &&
           std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  });
  EXPECT_EQ(must(core::find_cells_by_regex(odd, c.span())), odd_expected);

  EXPECT_EQ(core::find_cells_range_rows(100, 2000, c.span()),
            seq_filter([&](const Cell* x) { return row_of(x) >= 100 && row_of(x) <= 2000; }));
  EXPECT_EQ(core::find_cells_range_cols(7, 9, c.span()),
            seq_filter([&](const Cell* x) { return col_of(x) >= 7 && col_of(x) <= 9; }));
  EXPECT_EQ(must(core::find_cells_for_cols_by_regex("^v\\d*5$", 2500, c.span())), seq_filter([&](const Cell* x) {
              const std::string t = text_of(x);
              return row_of(x) <= 2500 && t.size() >= 2 && t.front() == 'v' && t.back() == '5';
            }));
  const Cell* probe = c.seq[123457];
  // An earlier cell may share the probe's coordinates, so the expected answer is the first cell
  // there and not necessarily the probe itself.
  EXPECT_EQ(
      core::find_cell_by_coords(row_of(probe), col_of(probe), c.span()),
      first_of(seq_filter([&](const Cell* x) { return row_of(x) == row_of(probe) && col_of(x) == col_of(probe); })));

  // Row 17 is named twice, and its values must still appear once each.
  const std::uint32_t rows[] = {17, 4000, 17};
  std::vector<std::string> values;
  for (Cell* x : c.seq)
    if (col_of(x) == 3 && (row_of(x) == 17 || row_of(x) == 4000)) values.push_back(text_of(x));
  EXPECT_EQ(core::find_values_by_col_rows(3, rows, c.span()), values);

  // Marker span over a large sequence: the parallel row filter keeps order.
  const auto lo = row_of(needles[0]), hi = row_of(needles[1]);
  // The same pattern marks start and end. The cell that opens the span must not also close it, so
  // the end is the second needle, at position 70001, and the rows run from 1000 to 2000.
  const auto span = must(core::find_cells_between_regex("needle", "needle", c.span()));
  EXPECT_EQ(span, seq_filter([&](const Cell* x) { return row_of(x) >= lo && row_of(x) <= hi; }));
  // Guards against a span that agrees with the reference but is too short to test much.
  EXPECT_GT(span.size(), 1000u);
}

TEST(SearchParallel, LargeRectangleEqualsSequentialSelection) {
  Cells c;
  core::SortedCells sorted;
  core::SortedCells::Keys keys;
  // The column step is 1, 2 or 3 depending on the row, so rows hold 60, 30 or 20 cells. Positions
  // then cannot be worked out from a fixed row width, while the keys still ascend.
  for (std::uint32_t r = 0; r < 1200; ++r)
    for (std::uint16_t col = 0; col < 60; col = static_cast<std::uint16_t>(col + 1 + r % 3)) {
      keys.push_back(core::make_key(r, col));
      sorted.cells.push_back(c.text(r, col, ""));
    }
  sorted.set_keys(std::move(keys));
  const core::RangeBounds b{10, 1100, 5, 40};
  std::vector<Cell*> expected;
  // Selects by decoding each key separately, with no use of the sort order.
  for (std::size_t i = 0; i < sorted.keys().size(); ++i) {
    const auto r = core::key_row(sorted.keys()[i]);
    const auto col = core::key_column(sorted.keys()[i]);
    if (r >= 10 && r <= 1100 && col >= 5 && col <= 40) expected.push_back(sorted.cells[i]);
  }
  EXPECT_EQ(core::get_cells_by_range(sorted, b), expected);
}

// ---- several threads at once ------------------------------------------------------

TEST(SearchConcurrency, ThreadsSearchTheSameRecords) {
  constexpr std::size_t n = 40000;
  Cells c;
  std::vector<Cell*> volatile_cells;
  for (std::size_t i = 0; i < n; ++i) {
    // Indexes divisible by 997 become the 41 changing cells and sit alone in column 1. The rest
    // keep their text for the whole test, so their results can be compared exactly.
    if (i % 997 == 0) volatile_cells.push_back(c.text(static_cast<std::uint32_t>(i), 1, "flip"));
    else c.text(static_cast<std::uint32_t>(i), 2, i % 100 == 0 ? "Label" : "cell");
  }
  // Below 40000 there are 400 multiples of 100. Index 0 is also a multiple of 997 and holds flip,
  // which leaves 399 labels.
  std::size_t expected_labels = 0;
  for (std::size_t i = 0; i < n; i += 100)
    if (i % 997 != 0) ++expected_labels;

  std::atomic<bool> stop{false};
  // A writer changes the volatile cells under their write locks meanwhile;
  // every read sees one of the two values whole.
  std::thread writer([&] {
    for (int round = 0; !stop.load(); ++round)
      for (Cell* v : volatile_cells) {
        // The lock covers one cell at a time, so a search may meet some cells in the old state and
        // others in the new.
        core::WriteGuard g(v->lock());
        v->set_text(round % 2 ? "flip" : "a much longer text than fits inline: flop");
      }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        // The pattern accepts both texts the writer alternates between, so the same cells must
        // come back at whatever moment each one is read.
        if ((must(core::find_cells_by_regex("^(flip|.*flop)$", c.span()))) != volatile_cells) ++failures;
        if (core::find_cells_by_str("Label", c.span()).size() != expected_labels) ++failures;
        // Index 0 is one of the changing cells, so the first label in the sequence is at 100.
        if (must(core::find_cell_by_regex("^label$", c.span())) != c.seq[100]) ++failures;
        if (core::find_cells_range_cols(1, 1, c.span()) != volatile_cells) ++failures;
        if (t % 2 && core::find_cell_by_coords(39999, 2, c.span()) != c.seq.back()) ++failures;
      }
    });
  // The readers finish before stop is set, so the writer keeps changing cells for as long as they
  // search. Both kinds of thread must be joined before the cells they use are destroyed.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

// A process forked while another thread is inside a form on the pool gets a
// pool of its own: its first forms end, with the right answers.
TEST(SearchConcurrency, ChildForkedDuringAFormGetsAWorkingPool) {
  constexpr std::size_t n = 200000;
  // The matches are 3, 10, 17 and so on, which makes (n + 3) / 7 of them below n: 28571 for
  // 200000.
  auto every_seventh = [](std::size_t i) { return i % 7 == 3; };
  std::atomic<bool> stop{false};
  // Starts one form after another until told to stop, so a fork is likely to land in the middle of
  // one.
  std::thread busy([&] {
    while (!stop.load()) core::filter_indices(n, every_seventh, 0);
  });
  // Gives the busy thread time to start and enter the pool before the first fork.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int hung = 0, wrong = 0;
  for (int k = 0; k < 20; ++k) {
    // fork copies only the calling thread: in the child neither the busy thread nor the parent's
    // workers exist, though the memory looks as if they did.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const bool ok = core::filter_indices(n, every_seventh, 0).size() == (n + 3) / 7 &&
                      core::find_first(n, [](std::size_t i) { return i == 123456; }, 0) == 123456u;
      // _exit skips exit handlers and stream flushing, so the child neither waits for threads it
      // does not have nor prints the parent's buffered output again. The exit status is its whole
      // report.
      _exit(ok ? 0 : 3);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      int status = 0;
      // With WNOHANG the call returns 0 at once while the child is still running, which lets the
      // loop notice a child that never ends.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // A child killed by a signal counts as wrong too, not just one with a non-zero status.
        wrong += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // Waits without WNOHANG this time, so the killed child is reaped and does not remain as a
        // zombie.
        waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(wrong, 0);
  // The parent's pool is undisturbed.
  EXPECT_EQ(core::filter_indices(n, every_seventh, 0).size(), (n + 3) / 7);
}

// ---- the sheet forms --------------------------------------------------------------

core::SheetRef make_sheet(std::initializer_list<std::tuple<std::uint32_t, std::uint16_t, const char*>> cells) {
  // Cells are added under the sheet's write lock. The guard is destroyed before the function
  // returns to its caller, so the sheet comes back unlocked.
  auto sheet = core::SheetRef::make("Data", "visible");
  core::WriteGuard g(sheet->lock());
  for (auto [r, col, v] : cells) sheet->cell(r, col, std::string_view(v));
  return sheet;
}

// Reads coordinates without taking the cells' locks, so it suits only tests in which nothing
// changes the cells at the same time.
std::vector<std::pair<std::uint32_t, std::uint16_t>> coords_of(const std::vector<CellRef>& cells) {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
  for (const auto& c : cells) out.emplace_back(c->row(), c->column());
  return out;
}

using Coords = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

TEST(SearchSheet, SequencesAndLookups) {
  // The cells are listed out of order on purpose. Row 0, row 1048577 and column 16385 lie outside
  // the default rectangle but must still be found by the searches.
  auto sheet = make_sheet({{2, 1, "a"},
                           {1, 2, "a"},
                           {1, 1, ""},
                           {3, 2, "End"},
                           {5, 2, "x"},
                           {0, 2, "a"},
                           {1048577, 2, "a"},
                           {4, 16385, "a"}});
  const core::Sheet& s = *sheet;

  // List results come back by row and then by column, whatever order the cells were added in.
  EXPECT_EQ(coords_of(core::find_cells_by_str(s, "a")), (Coords{{0, 2}, {1, 2}, {2, 1}, {4, 16385}, {1048577, 2}}));
  const CellRef any = core::find_cell_by_str(s, "a");
  ASSERT_TRUE(any);
  // Several cells hold "a", and the test does not rely on which of them is returned, only on its
  // text.
  EXPECT_EQ(text_of(any.get()), "a");
  EXPECT_FALSE(core::find_cell_by_str(s, "missing"));
  EXPECT_EQ(text_of((must(core::find_cell_by_regex(s, "^END$"))).get()), "End");
  EXPECT_EQ(coords_of(must(core::find_cells_by_regex(s, "^a$"))), coords_of(core::find_cells_by_str(s, "a")));

  const CellRef b1 = must(core::find_cell_by_letter(s, "b1"));
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->row(), 1u);
  EXPECT_EQ(b1->column(), 2);
  EXPECT_EQ(core::find_cell_by_letter(s, "B").error().kind, Error::Kind::Coordinate);
  EXPECT_EQ(core::find_cell_by_regex(s, "(").error().message.rfind("Parsing error at position 5", 0), 0u);

  // Column 2 also has cells in rows 0 and 1048577, but the unset row bounds leave them out.
  EXPECT_EQ(coords_of(core::get_cells_by_range(s, {{}, {}, 2, 2})), (Coords{{1, 2}, {3, 2}, {5, 2}}));
  EXPECT_EQ(coords_of(core::get_cells_by_range(s, {})), (Coords{{1, 1}, {1, 2}, {2, 1}, {3, 2}, {5, 2}}));
  EXPECT_EQ(coords_of(core::find_cells_range_rows(s, 1, 2)), (Coords{{1, 1}, {1, 2}, {2, 1}}));
  EXPECT_EQ(coords_of(core::find_cells_range_cols(s, 1, 1)), (Coords{{1, 1}, {2, 1}}));
  // Row 0 opens, the a's in rows 1 and 2 are inside, End in row 3 closes and the a in row 4 opens
  // again. The last a falls inside that open section and is not listed.
  EXPECT_EQ(coords_of(must(core::find_cells_multi_regex(s, "^a$", "end"))), (Coords{{0, 2}, {3, 2}, {4, 16385}}));
  EXPECT_EQ(coords_of(must(core::find_cells_between_regex(s, "^a$", "end"))),
            (Coords{{0, 2}, {1, 1}, {1, 2}, {2, 1}, {3, 2}}));
  EXPECT_EQ(coords_of(must(core::find_cells_for_cols_by_regex(s, "a", 1))), (Coords{{0, 2}, {1, 2}}));
  EXPECT_EQ(coords_of(must(core::find_cells_for_rows_by_regex(s, "^a$", 1))), (Coords{{2, 1}}));

  EXPECT_EQ(core::find_value_by_coords(s, 1, 1), std::optional<std::string>(""));
  EXPECT_EQ(core::find_value_by_coords(s, 9, 9), std::nullopt);
  EXPECT_EQ(core::find_value_by_coords(s, 5, 2), std::optional<std::string>("x"));
  // This form gives an empty string for a missing cell too, so unlike find_value_by_coords it
  // cannot tell missing from empty.
  EXPECT_EQ(core::get_value_cell(s, 9, 9), "");
  EXPECT_EQ(core::get_value_cell(s, 3, 2), "End");
  EXPECT_EQ(core::find_cell_by_coords(s, 3, 2)->row(), 3u);
  EXPECT_FALSE(core::find_cell_by_coords(s, 3, 3));

  // Store order: which cell contributes first is not defined, the set is.
  const std::uint32_t rows[] = {5, 3, 5, 0};
  auto values = core::find_values_by_col_rows(s, 2, rows);
  std::sort(values.begin(), values.end());
  // Sorting compares character codes, which puts the capital E first. Row 5 is requested twice but
  // gives x once.
  EXPECT_EQ(values, (std::vector<std::string>{"End", "a", "x"}));
  const std::uint16_t cols[] = {2, 1, 1};
  values = core::find_values_by_row_cols(s, 1, cols);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"", "a"}));
}

TEST(SearchSheet, ResultsHoldTheirRecords) {
  auto sheet = make_sheet({{1, 1, "keep"}, {2, 1, "keep"}});
  auto list = core::find_cells_by_str(*sheet, "keep");
  const CellRef one = core::find_cell_by_str(*sheet, "keep");
  ASSERT_EQ(list.size(), 2u);
  // The sheet and the list hold one reference each. Both cells match, so the single search may
  // have returned either; if it is the same record as list[0], its handle makes three.
  EXPECT_EQ(list[0]->use_count(), one.get() == list[0].get() ? 3u : 2u);
  // Drops the test's handle to the sheet. The results must keep their records readable on their
  // own.
  sheet.reset();
  EXPECT_EQ(text_of(list[0].get()), "keep");
  EXPECT_EQ(text_of(one.get()), "keep");
}

TEST(SearchSheet, SortedSequenceFollowsKeyChanges) {
  auto sheet = make_sheet({{2, 1, "a"}, {1, 1, "a"}});
  // This first search establishes the order before the sheet gains another cell.
  EXPECT_EQ(coords_of(core::find_cells_by_str(*sheet, "a")), (Coords{{1, 1}, {2, 1}}));
  {
    core::WriteGuard g(sheet->lock());
    sheet->cell(1, 5, std::string_view("a"));
  }
  // The new key belongs between the two old ones, so neither the earlier order nor an append at
  // the end would pass.
  EXPECT_EQ(coords_of(core::find_cells_by_str(*sheet, "a")), (Coords{{1, 1}, {1, 5}, {2, 1}}));
}

}  // namespace
