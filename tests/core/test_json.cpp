/*
 * Checks the JSON text that write_book_json and write_sheet_json append for workbook data, by
 * exact string comparison. Most tests fill a sheet in memory through put_text, wrap it in a book
 * with one_sheet_json and cut out the cell array with cells_part. Expected text is written by hand
 * or, for large inputs, built beside the data with json_quoted or core::json_number_text. The last
 * tests hold record locks on one thread while a second one exports, to show that an export waits
 * for a writer but runs alongside other readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/export/json.h"
#include "core/structs/sheet.h"

namespace {

using core::Book;
using core::Cell;
using core::Ref;
using core::Sheet;
using core::Value;

// The writer appends to its argument, so the string has to start empty for the result to be the
// document alone.
std::string book_json(const Book& book) {
  std::string out;
  core::write_book_json(book, out);
  return out;
}

// Gives the bare sheet object, without the surrounding "sheets" array that book_json has.
std::string sheet_json(const Sheet& sheet) {
  std::string out;
  core::write_sheet_json(sheet, out);
  return out;
}

// The document of a book whose only sheet is `sheet`.
std::string one_sheet_json(const Ref<Sheet>& sheet) {
  // The temporary book shares the sheet through a copied Ref instead of copying its cells. A test
  // can therefore export, add cells to the same sheet and export again.
  auto book = Ref<Book>::make();
  book->sheets.push_back(sheet);
  return book_json(*book);
}

Ref<Sheet> new_sheet(const char* name = "S", const char* state = "visible") { return Ref<Sheet>::make(name, state); }

// The text is interpreted, not just stored: "5" becomes a number and "true" a boolean, while an
// empty text and std::nullopt both export as null. Tests that need a literal text pass
// std::nullopt here and then assign Value::of_text to the returned cell.
Cell* put_text(Sheet& sheet, std::uint32_t row, std::uint16_t col, std::optional<std::string_view> text) {
  return sheet.cell(row, col, text);
}

// The text between `"cells":[` and the `]` that closes it (cells hold no
// brackets in these tests).
std::string cells_part(const std::string& doc) {
  // 9 is the length of the marker "cells":[ with its quotes, so b points just past the opening
  // bracket. The end is found by the bracket together with the key that follows it, so this
  // depends on row_dimensions coming right after the cells.
  const auto b = doc.find("\"cells\":[") + 9;
  return doc.substr(b, doc.find("],\"row_dimensions\"", b) - b);
}

// An independent byte-by-byte reference for the string escapes.
std::string json_quoted(std::string_view s) {
  std::string r = "\"";
  // The loop variable must be unsigned. With a signed char, the bytes of multi-byte UTF-8 would be
  // negative, pass the c < 0x20 test and be escaped as control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\b': r += "\\b"; break;
      case '\t': r += "\\t"; break;
      case '\n': r += "\\n"; break;
      case '\f': r += "\\f"; break;
      case '\r': r += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          r += buf;
        } else {
          // Byte 0x7f and the bytes of multi-byte characters are copied as they are.
          r += static_cast<char>(c);
        }
    }
  }
  return r + "\"";
}

// The tail of a sheet that has no row records, column records or comments. The "rows" and
// "columns" keys are then missing altogether rather than empty, while "comments" stays as an empty
// array.
constexpr const char* kEmptySections =
    "\"row_dimensions\":{\"default_height\":20.0},\"column_dimensions\":{\"default_width\":22.5},\"comments\":[]";

// Pins the key order and the absence of whitespace. The cell has no formula, style or hidden
// value, so those keys must not appear.
TEST(JsonDocument, ExampleDocumentAndEmptyBook) {
  auto book = Ref<Book>::make();
  EXPECT_EQ(book_json(*book), "{\"sheets\":[]}");

  auto sheet = new_sheet();
  put_text(*sheet, 1, 1, "a");
  book->sheets.push_back(sheet);
  EXPECT_EQ(book_json(*book),
            "{\"sheets\":[{\"name\":\"S\",\"sheet_state\":\"visible\",\"merge_cells\":[],\"cells\":[{\"row\":1,"
            "\"column\":1,\"value\":\"a\",\"data_type\":\"s\"}],\"row_dimensions\":{\"default_height\":20.0},"
            "\"column_dimensions\":{\"default_width\":22.5},\"comments\":[]}]}");
}

TEST(JsonDocument, SheetsInBookOrderAndEmptySheet) {
  auto book = Ref<Book>::make();
  book->sheets.push_back(new_sheet("First"));
  book->sheets.push_back(new_sheet("Second", "hidden"));
  // The closing brace belongs to the sheet object, which lets the same tail finish both sheets in
  // the book and the single sheet below.
  const std::string empty_rest = std::string(",\"merge_cells\":[],\"cells\":[],") + kEmptySections + "}";
  EXPECT_EQ(book_json(*book), "{\"sheets\":[{\"name\":\"First\",\"sheet_state\":\"visible\"" + empty_rest +
                                  ",{\"name\":\"Second\",\"sheet_state\":\"hidden\"" + empty_rest + "]}");
  EXPECT_EQ(sheet_json(*book->sheets[1]), "{\"name\":\"Second\",\"sheet_state\":\"hidden\"" + empty_rest);
}

TEST(JsonDocument, AppendsToCallersBufferAndReusesIt) {
  auto book = Ref<Book>::make();
  book->sheets.push_back(new_sheet());
  put_text(*book->sheets[0], 1, 1, "a");
  const std::string doc = book_json(*book);

  std::string out = "prefix:";
  core::write_book_json(*book, out);
  EXPECT_EQ(out, "prefix:" + doc);

  // A cleared buffer with a large capacity left over gives the same text.
  out.assign(1 << 20, 'x');
  // The length is now 0, so none of the old 'x' characters may turn up in the new document.
  out.clear();
  core::write_book_json(*book, out);
  EXPECT_EQ(out, doc);
}

TEST(JsonDocument, LargeSheetGrowsBufferCorrectly) {
  // Enough cells to cross many growth steps, with texts that escape.
  auto sheet = new_sheet();
  std::string expected;
  const std::uint32_t n = 30000;
  for (std::uint32_t r = 1; r <= n; ++r) {
    // Both the quote and the newline need escaping, so each of the 30000 texts grows by two
    // characters on output besides its quotes.
    const std::string text = "v\"" + std::to_string(r) + "\n";
    put_text(*sheet, r, 2, text);
    if (r > 1) expected += ',';
    expected +=
        "{\"row\":" + std::to_string(r) + ",\"column\":2,\"value\":" + json_quoted(text) + ",\"data_type\":\"s\"}";
  }
  EXPECT_EQ(cells_part(one_sheet_json(sheet)), expected);
}

// Cells go in as (2,1), (1,2), (1,1) and must come out sorted by row and then by column.
TEST(JsonCells, AscendingRowThenColumnAndRefreshedAfterNewCells) {
  auto sheet = new_sheet();
  put_text(*sheet, 2, 1, "x");
  put_text(*sheet, 1, 2, "y");
  put_text(*sheet, 1, 1, "z");
  EXPECT_EQ(cells_part(one_sheet_json(sheet)),
            "{\"row\":1,\"column\":1,\"value\":\"z\",\"data_type\":\"s\"},"
            "{\"row\":1,\"column\":2,\"value\":\"y\",\"data_type\":\"s\"},"
            "{\"row\":2,\"column\":1,\"value\":\"x\",\"data_type\":\"s\"}");

  // Row 1 column 65535 sorts before row 2; a cell added after an export is
  // written in its place by the next one.
  put_text(*sheet, 1, 65535, "w");
  // Combines the largest row with column 0, and shows that a cell made from an empty text exports
  // null and not "".
  put_text(*sheet, 4294967295u, 0, "");
  EXPECT_EQ(cells_part(one_sheet_json(sheet)),
            "{\"row\":1,\"column\":1,\"value\":\"z\",\"data_type\":\"s\"},"
            "{\"row\":1,\"column\":2,\"value\":\"y\",\"data_type\":\"s\"},"
            "{\"row\":1,\"column\":65535,\"value\":\"w\",\"data_type\":\"s\"},"
            "{\"row\":2,\"column\":1,\"value\":\"x\",\"data_type\":\"s\"},"
            "{\"row\":4294967295,\"column\":0,\"value\":null,\"data_type\":\"s\"}");
}

TEST(JsonCells, CoordinatesComeFromTheRecord) {
  // A record shared with a copy keeps the coordinates written by the sheet
  // that moved it last, whatever key this sheet holds it under.
  auto sheet = new_sheet();
  Cell* c = put_text(*sheet, 1, 1, "a");
  c->set_coordinates(7, 3);
  EXPECT_EQ(cells_part(one_sheet_json(sheet)), "{\"row\":7,\"column\":3,\"value\":\"a\",\"data_type\":\"s\"}");
}

// One row of the value table. The setter runs on a cell that holds no value yet, and the test
// compares both the value and the type code it leaves behind.
struct ValueCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  std::function<void(Cell&)> set;
  const char* value;  // JSON text expected after "value":
  // Expected "data_type" text, given without quotes.
  const char* code;
};

// Fills the fields without checking ranges, which the table uses: one case passes second 60 and
// another passes year -1.
core::DateTime dt(std::int32_t y, int mo, int d, int h, int mi, int s, std::uint32_t ns) {
  core::DateTime t;
  t.year = y;
  t.month = static_cast<std::uint8_t>(mo);
  t.day = static_cast<std::uint8_t>(d);
  t.hour = static_cast<std::uint8_t>(h);
  t.minute = static_cast<std::uint8_t>(mi);
  t.second = static_cast<std::uint8_t>(s);
  t.nanosecond = ns;
  return t;
}

// The lambda keeps only the pointer, so the characters must outlive it; the string literals used
// in the table do. The value goes through value_from_text, which picks the type, so "-5" becomes
// an integer and is written without a decimal point.
auto from_text(const char* t) {
  return [t](Cell& c) { c.assign(core::value_from_text(t)); };
}
// Stores a double directly, without interpreting text. That is why 2.0 is expected as "2.0" here,
// while whole numbers read from text have no fraction.
auto number(double d) {
  return [d](Cell& c) { c.assign(Value::of_number(d)); };
}
auto datetime(core::DateTime t) {
  return [t](Cell& c) { c.assign(Value::of_datetime(t)); };
}

class JsonValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JsonValue, ValueAndCode) {
  const ValueCase& vc = GetParam();
  auto sheet = new_sheet();
  // Starts without a value so that the "Empty" case, whose setter does nothing, sees an untouched
  // cell.
  Cell* c = put_text(*sheet, 1, 1, std::nullopt);
  vc.set(*c);
  EXPECT_EQ(cells_part(one_sheet_json(sheet)),
            std::string("{\"row\":1,\"column\":1,\"value\":") + vc.value + ",\"data_type\":\"" + vc.code + "\"}");
}

// JSON has no notation for NaN or infinity. Both are expected as null, and the cell keeps the code
// "n".
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Fractions of a second take 0, 3, 6 or 9 digits, the shortest form that loses nothing: 250000000
// ns gives .250, 123456000 ns gives .123456 and 1 ns gives .000000001. A negative year keeps four
// digits after its sign. An empty text assigned as a value is "", unlike a cell with no value,
// which is null.
INSTANTIATE_TEST_SUITE_P(
    JsonKinds, JsonValue,
    ::testing::Values(
        ValueCase{"Empty", [](Cell&) {}, "null", "s"},
        ValueCase{"EmptyText", [](Cell& c) { c.assign(Value::of_text("")); }, "\"\"", "s"},
        ValueCase{"Text", from_text("Итого ✓"), "\"Итого ✓\"", "s"},
        ValueCase{"LongText", from_text("a text longer than fifteen bytes"), "\"a text longer than fifteen bytes\"",
                  "s"},
        ValueCase{"Whole", number(2.0), "2.0", "n"}, ValueCase{"Exponent", number(1e16), "1e+16", "n"},
        ValueCase{"Fraction", number(0.1 + 0.2), "0.30000000000000004", "n"},
        ValueCase{"NegativeZero", number(-0.0), "-0.0", "n"}, ValueCase{"Small", number(1.5e-7), "1.5e-7", "n"},
        ValueCase{"NaN", number(kNaN), "null", "n"}, ValueCase{"Infinity", number(-kInf), "null", "n"},
        ValueCase{"Integer", from_text("-5"), "-5", "n"},
        ValueCase{"IntegerMin", from_text("-2147483648"), "-2147483648", "n"},
        ValueCase{"True", from_text("true"), "true", "b"}, ValueCase{"False", from_text("FALSE"), "false", "b"},
        ValueCase{"DateTime", from_text("2024-01-31 10:00:00"), "\"2024-01-31T10:00:00\"", "d"},
        ValueCase{"Millis", datetime(dt(2024, 1, 31, 9, 5, 7, 250000000)), "\"2024-01-31T09:05:07.250\"", "d"},
        ValueCase{"Micros", datetime(dt(2024, 1, 31, 9, 5, 7, 123456000)), "\"2024-01-31T09:05:07.123456\"", "d"},
        ValueCase{"Nanos", datetime(dt(1999, 12, 31, 23, 59, 60, 1)), "\"1999-12-31T23:59:60.000000001\"", "d"},
        ValueCase{"NegativeYear", datetime(dt(-1, 1, 1, 0, 0, 0, 0)), "\"-0001-01-01T00:00:00\"", "d"}),
    [](const auto& param_info) { return param_info.param.name; });

// Numbers are written through a fast path for short decimals; every value
// must come out exactly as the general JSON number form writes it.
TEST(JsonNumber, SameAsGeneralFormOverManyValues) {
  // Besides plain decimals, the list takes the doubles right next to 1e-4 and 1e15, where a range
  // check that is off by one step would show. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so the literal is rounded before it is stored.
  std::vector<double> values = {1e-4,
                                std::nextafter(1e-4, 0.0),
                                std::nextafter(1e-4, 1.0),
                                1e-5,
                                0.00012,
                                999999999999999.0,
                                1e15,
                                std::nextafter(1e15, 0.0),
                                1e15 + 1,
                                9007199254740993.0,
                                0.1,
                                0.2,
                                0.1 + 0.2,
                                1.0 / 3,
                                2.5,
                                1234.5678,
                                0.000123456,
                                123456.789012,
                                4.35,
                                5e-324,
                                1.7976931348623157e308,
                                100.0,
                                1e6,
                                12345678901234.5};
  // The fixed seed makes each run test the same numbers, so a failure can be repeated.
  std::mt19937_64 rng(20240131);
  for (int i = 0; i < 20000; ++i) {
    // Whole numbers, short decimals of any scale, and arbitrary bit patterns.
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    // The remainder is taken before the shift, so the number lies below 10^16 and then loses 0 to
    // 49 low bits. This spreads the values over many lengths instead of leaving nearly all of them
    // with 15 or 16 digits.
    const auto m = static_cast<double>(rng() % 10000000000000000ULL >> (rng() % 50));
    values.push_back(sign * m / std::pow(10.0, static_cast<int>(rng() % 12)));
    // Amounts with at most two decimals, for example 12345 / 100 = 123.45.
    values.push_back(sign * static_cast<double>(rng() % 100000) / 100.0);
    double bits;
    const std::uint64_t r = rng();
    // Copying the bytes reads a random 64-bit pattern as a double without breaking the aliasing
    // rules.
    std::memcpy(&bits, &r, sizeof bits);
    // Patterns for NaN and infinity are dropped; they export as null, which the value table
    // covers.
    if (std::isfinite(bits)) values.push_back(bits);
  }
  auto sheet = new_sheet();
  std::string expected;
  char buf[core::kValueTextBuffer];
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto row = static_cast<std::uint32_t>(i + 1);
    put_text(*sheet, row, 1, std::nullopt)->assign(Value::of_number(values[i]));
    if (i > 0) expected += ',';
    // json_number_text fills buf and its result is used as the length of the text. The string
    // copies those characters at once, so buf can be reused for the next value.
    expected += "{\"row\":" + std::to_string(row) +
                ",\"column\":1,\"value\":" + std::string(buf, core::json_number_text(values[i], buf)) +
                ",\"data_type\":\"n\"}";
  }
  EXPECT_EQ(cells_part(one_sheet_json(sheet)), expected);
}

TEST(JsonCells, OptionalKeysOnlyWhenSetAndInOrder) {
  auto sheet = new_sheet();
  // Sets each optional field on one cell, to pin the order value, formula, data_type, style_id,
  // hidden_value. The cells after it set a single field each, to show that one key does not bring
  // in another.
  Cell* all = put_text(*sheet, 1, 1, "5");
  all->set_formula("=A1+1");
  all->set_code_char('f');
  all->set_style("st");
  // An empty hidden value still counts as set, so the key is written with "".
  all->set_hidden_value("");
  Cell* style_only = put_text(*sheet, 1, 2, "x");
  style_only->set_style("bold");
  Cell* hidden_only = put_text(*sheet, 1, 3, "true");
  hidden_only->set_hidden_value("h");
  Cell* long_code = put_text(*sheet, 1, 4, std::nullopt);
  // A type code may be longer than one character and is then written in full.
  long_code->set_data_type("inlineStr");
  EXPECT_EQ(cells_part(one_sheet_json(sheet)),
            "{\"row\":1,\"column\":1,\"value\":5,\"formula\":\"=A1+1\",\"data_type\":\"f\",\"style_id\":\"st\","
            "\"hidden_value\":\"\"},"
            "{\"row\":1,\"column\":2,\"value\":\"x\",\"data_type\":\"s\",\"style_id\":\"bold\"},"
            "{\"row\":1,\"column\":3,\"value\":true,\"data_type\":\"b\",\"hidden_value\":\"h\"},"
            "{\"row\":1,\"column\":4,\"value\":null,\"data_type\":\"inlineStr\"}");
}

// Each pair holds the raw text and the expected JSON, including its surrounding quotes.
class JsonEscape : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(JsonEscape, TextValue) {
  const auto& [text, expected] = GetParam();
  auto sheet = new_sheet();
  // of_text keeps the characters as given, where put_text would interpret them. Passing a
  // std::string also carries zero bytes, which a plain C string would cut off.
  put_text(*sheet, 1, 1, std::nullopt)->assign(Value::of_text(text));
  EXPECT_EQ(cells_part(one_sheet_json(sheet)),
            "{\"row\":1,\"column\":1,\"value\":" + expected + ",\"data_type\":\"s\"}");
}

// Raw string literals show the backslashes exactly as they appear in the output. The text with a
// zero byte needs its length, 3, because it would otherwise end before its first character. Byte
// 0x7f must come out unescaped, so that expected text is an ordinary literal holding the byte
// itself.
INSTANTIATE_TEST_SUITE_P(
    JsonCases, JsonEscape,
    ::testing::Values(std::pair<std::string, std::string>{"say \"hi\"", R"("say \"hi\"")"},
                      std::pair<std::string, std::string>{"a\\b", R"("a\\b")"},
                      std::pair<std::string, std::string>{"line\nbreak", R"("line\nbreak")"},
                      std::pair<std::string, std::string>{"\x01", R"("\u0001")"},
                      std::pair<std::string, std::string>{"\b\t\f\r", R"("\b\t\f\r")"},
                      std::pair<std::string, std::string>{std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
                      std::pair<std::string, std::string>{"q\"\\\n12345678\x1b", R"("q\"\\\n12345678\u001b")"},
                      std::pair<std::string, std::string>{"€ / ✓ ' <>", "\"€ / ✓ ' <>\""}));

TEST(JsonEscape, EveryPositionAcrossWordBoundaries) {
  // Each escapable byte at each position of texts up to three words long,
  // next to multi-byte UTF-8, against the byte-by-byte reference.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xd0\x98"};
  auto sheet = new_sheet();
  std::string expected;
  std::uint32_t row = 0;
  for (const std::string& sp : specials) {
    // Lengths 1 to 24 with each position give 300 texts for each special, so 1800 cells in total
    // for the six of them.
    for (std::size_t len = 1; len <= 24; ++len) {
      for (std::size_t pos = 0; pos < len; ++pos) {
        std::string text(len, 'x');
        // Replaces one 'x' with the special. The last special is a two-byte character, so its
        // texts are one byte longer than len and the character can lie across a word boundary.
        text.replace(pos, 1, sp);
        ++row;
        put_text(*sheet, row, 1, std::nullopt)->assign(Value::of_text(text));
        if (row > 1) expected += ',';
        expected += "{\"row\":" + std::to_string(row) + ",\"column\":1,\"value\":" + json_quoted(text) +
                    ",\"data_type\":\"s\"}";
      }
    }
  }
  EXPECT_EQ(cells_part(one_sheet_json(sheet)), expected);
}

TEST(JsonEscape, LongTextsInEveryStringField) {
  // Texts far beyond the writer's escaping piece size, full of escapes, in
  // every place a text is written.
  std::string long_text;
  // Position 0 and further multiples of 997 hold a quote, and other multiples of 1009 hold byte
  // 0x02. That gives 51 quotes and 49 control characters among 50000, far enough apart to leave
  // long plain runs between escapes.
  for (int i = 0; i < 50000; ++i)
    long_text += i % 997 == 0 ? '"' : i % 1009 == 0 ? '\x02' : static_cast<char>('a' + i % 26);
  const std::string q = "x\"y";
  // Passing c_str() keeps the whole text because long_text contains no zero byte.
  auto sheet = new_sheet(q.c_str(), long_text.c_str());
  Cell* c = put_text(*sheet, 1, 1, long_text);
  c->set_formula(q);
  c->set_style(long_text);
  c->set_hidden_value(q);
  // The type code is escaped like other texts, although the usual codes contain nothing to escape.
  c->set_data_type(q);
  sheet->comments.push_back(Ref<core::Comment>::make(2u, std::uint16_t{3}, q, long_text));
  EXPECT_EQ(one_sheet_json(sheet),
            "{\"sheets\":[{\"name\":" + json_quoted(q) + ",\"sheet_state\":" + json_quoted(long_text) +
                ",\"merge_cells\":[],\"cells\":[{\"row\":1,\"column\":1,\"value\":" + json_quoted(long_text) +
                ",\"formula\":" + json_quoted(q) + ",\"data_type\":" + json_quoted(q) +
                ",\"style_id\":" + json_quoted(long_text) + ",\"hidden_value\":" + json_quoted(q) + "}]," +
                "\"row_dimensions\":{\"default_height\":20.0},\"column_dimensions\":{\"default_width\":22.5},"
                "\"comments\":[{\"row\":2,\"column\":3,\"author\":" +
                json_quoted(q) + ",\"text\":" + json_quoted(long_text) + "}]}]}");
}

TEST(JsonSheet, RowAndColumnRecords) {
  auto sheet = new_sheet();
  // Setting one property creates a row record whose other properties take their defaults, and only
  // then does the "rows" key appear. The record is keyed by the row number as a string and repeats
  // it as a number in row_num.
  sheet->set_height_row(3, 30.0);
  EXPECT_EQ(sheet_json(*sheet),
            "{\"name\":\"S\",\"sheet_state\":\"visible\",\"merge_cells\":[],\"cells\":[],"
            "\"row_dimensions\":{\"rows\":{\"3\":{\"row_num\":3,\"height\":30.0,\"hidden\":false,\"collapsed\":false,"
            "\"level\":0}},\"default_height\":20.0},\"column_dimensions\":{\"default_width\":22.5},\"comments\":[]}");

  // Keys ascending whatever the insertion order; non-finite sizes are null.
  sheet->set_hidden_row(4294967295u, true);
  sheet->set_height_row(1, kNaN);
  // Columns are set in the order 65535, 2, 10 and must come out as 2, 10, 65535. Sorting the keys
  // as text would put "10" before "2".
  sheet->set_width_column(65535, -1.5);
  sheet->set_hidden_column(2, true);
  sheet->set_width_column(10, kInf);
  const std::string doc = sheet_json(*sheet);
  EXPECT_NE(doc.find("\"row_dimensions\":{\"rows\":{"
                     "\"1\":{\"row_num\":1,\"height\":null,\"hidden\":false,\"collapsed\":false,\"level\":0},"
                     "\"3\":{\"row_num\":3,\"height\":30.0,\"hidden\":false,\"collapsed\":false,\"level\":0},"
                     "\"4294967295\":{\"row_num\":4294967295,\"height\":20.0,\"hidden\":true,\"collapsed\":false,"
                     "\"level\":0}},\"default_height\":20.0},"
                     "\"column_dimensions\":{\"columns\":{"
                     "\"2\":{\"col_num\":2,\"width\":22.5,\"hidden\":true,\"collapsed\":false,\"level\":0},"
                     "\"10\":{\"col_num\":10,\"width\":null,\"hidden\":false,\"collapsed\":false,\"level\":0},"
                     "\"65535\":{\"col_num\":65535,\"width\":-1.5,\"hidden\":false,\"collapsed\":false,\"level\":0}},"
                     "\"default_width\":22.5},"),
            std::string::npos)
      << doc;
}

TEST(JsonSheet, MergedRangesAndCommentsInInsertionOrder) {
  auto sheet = new_sheet();
  // The four numbers of a range are written in the order they are held: 5,1,4,2 is not rearranged,
  // and the repeated range stays in twice.
  sheet->merge_cells.push_back({5, 1, 4, 2});
  sheet->merge_cells.push_back({1, 2, 1, 3});
  sheet->merge_cells.push_back({1, 2, 1, 3});
  sheet->merge_cells.push_back({0, 4294967295u, 0, 65535});
  // Unlike cells, comments are not sorted: the one at row 3 stays ahead of the one at row 1. An
  // empty author is written as "" and not as null.
  sheet->comments.push_back(Ref<core::Comment>::make(3u, std::uint16_t{2}, "me", "note"));
  sheet->comments.push_back(Ref<core::Comment>::make(1u, std::uint16_t{1}, "", "line\n\"two\""));
  EXPECT_EQ(sheet_json(*sheet),
            "{\"name\":\"S\",\"sheet_state\":\"visible\",\"merge_cells\":[[5,1,4,2],[1,2,1,3],[1,2,1,3],"
            "[0,4294967295,0,65535]],\"cells\":[],\"row_dimensions\":{\"default_height\":20.0},"
            "\"column_dimensions\":{\"default_width\":22.5},\"comments\":[{\"row\":3,\"column\":2,\"author\":\"me\","
            "\"text\":\"note\"},{\"row\":1,\"column\":1,\"author\":\"\",\"text\":\"line\\n\\\"two\\\"\"}]}");
}

// While another thread holds a record's write lock the export waits, and
// once it is released the export sees what was written under it.
TEST(JsonLocks, ExportWaitsForWritersOfEveryRecord) {
  enum class Which { Book, Sheet, Cell, Comment };
  for (Which which : {Which::Book, Which::Sheet, Which::Cell, Which::Comment}) {
    auto book = Ref<Book>::make();
    auto sheet = new_sheet();
    book->sheets.push_back(sheet);
    Cell* cell = put_text(*sheet, 1, 1, "old");
    auto comment = Ref<core::Comment>::make(1u, std::uint16_t{1}, "a", "old");
    sheet->comments.push_back(comment);
    // The branches yield pointers to different record types. The casts to the common base give the
    // conditional expression a single type.
    const core::Record* rec = which == Which::Book    ? static_cast<const core::Record*>(book.get())
                              : which == Which::Sheet ? sheet.get()
                              : which == Which::Cell  ? static_cast<const core::Record*>(cell)
                                                      : comment.get();

    std::atomic<bool> done{false};
    std::string doc;
    // Taken before the thread starts; otherwise the export could pass this record before it is
    // locked.
    rec->lock().lock();
    std::thread t([&] {
      doc = book_json(*book);
      done = true;
    });
    // Gives the export time to reach the lock. A slow machine cannot make the check below fail
    // wrongly, since a waiting export leaves done false however long it takes; it could only let a
    // missing lock go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load()) << static_cast<int>(which);
    // The export is stopped before the locked record: everything from it on
    // may change. A held comment lock means the cell is already written.
    const bool cell_pending = which != Which::Comment;
    // When the comment is the locked record, the export may already have read the cell, so
    // changing the cell here would race with it and its old text is expected instead.
    if (cell_pending) cell->set_text("new");
    comment->text = "new";
    rec->lock().unlock();
    // The document is a plain string filled by the other thread, so it may be read only after the
    // join.
    t.join();
    EXPECT_NE(doc.find(cell_pending ? "\"value\":\"new\"" : "\"value\":\"old\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"text\":\"new\""), std::string::npos) << doc;
  }
}

TEST(JsonLocks, ReadersDoNotBlockEachOther) {
  auto book = Ref<Book>::make();
  book->sheets.push_back(new_sheet());
  Cell* cell = put_text(*book->sheets[0], 1, 1, "a");
  // Read locks on the book, the sheet and the cell are held for the whole export. It runs on a
  // second thread so that it meets locks held by somebody else. If readers shut each other out,
  // the join would not return, so a failure here shows as a hang and not as a failed check.
  core::ReadGuard b(book->lock());
  core::ReadGuard s(book->sheets[0]->lock());
  core::ReadGuard c(cell->lock());
  std::string doc;
  std::thread t([&] { doc = book_json(*book); });
  t.join();
  EXPECT_NE(doc.find("\"value\":\"a\""), std::string::npos);
}

}  // namespace
