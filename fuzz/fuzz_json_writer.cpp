// The JSON document writer.
//
// The input drives the building of a book: sheets with arbitrary names and
// states, cells written through every value setter (texts of any length
// with any characters, doubles from raw bits, integers, booleans, date-times,
// formulas, styles, hidden values, data-type codes of any length), merged
// ranges, row and column records with arbitrary doubles, comments. The
// document must be valid JSON (read by the strict reader of fuzz_common.h)
// whose every key, in order, and every value round-trips by the rules of the
// export: texts byte for byte, finite numbers to the same double, non-finite
// ones as null, date-times in ISO form. Writing into a buffer that already
// holds text must keep that text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/export/json.h"
#include "core/structs/cell.h"
#include "core/structs/comment.h"
#include "core/structs/sheet.h"
#include "core/structs/value.h"
#include "fuzz/fuzz_common.h"

namespace {

using fuzz::Json;

// `max` limits the input bytes taken, not the result: each bad byte grows to the three bytes of
// U+FFFD, so 40 can yield 120.
std::string text(FuzzedDataProvider& in, std::size_t max = 40) {
  return fuzz::to_utf8(in.ConsumeRandomLengthString(max));
}

// Raw bits reach every kind of double, among them NaN, the infinities, subnormals and negative
// zero.
double any_double(FuzzedDataProvider& in) {
  const auto bits = in.ConsumeIntegral<std::uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Builds days that exist in every month, since they stop at 28. One flag keeps the year within
// four digits; otherwise it is any 32-bit value, negative ones included, so both year forms of
// iso() occur. Second 60 is allowed.
core::DateTime any_datetime(FuzzedDataProvider& in) {
  core::DateTime dt;
  dt.year = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 9999) : in.ConsumeIntegral<std::int32_t>();
  dt.month = in.ConsumeIntegralInRange<std::uint8_t>(1, 12);
  dt.day = in.ConsumeIntegralInRange<std::uint8_t>(1, 28);
  dt.hour = in.ConsumeIntegralInRange<std::uint8_t>(0, 23);
  dt.minute = in.ConsumeIntegralInRange<std::uint8_t>(0, 59);
  dt.second = in.ConsumeIntegralInRange<std::uint8_t>(0, 60);
  // The first three cases aim at iso()'s fraction widths of none, three and six digits; the last
  // takes any non-zero nanosecond count.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: dt.nanosecond = 0; break;
    case 1: dt.nanosecond = in.ConsumeIntegralInRange<std::uint32_t>(1, 999) * 1000000u; break;
    case 2: dt.nanosecond = in.ConsumeIntegralInRange<std::uint32_t>(1, 999999) * 1000u; break;
    default: dt.nanosecond = in.ConsumeIntegralInRange<std::uint32_t>(1, 999999999u); break;
  }
  return dt;
}

// The export's date-time string, formatted independently of the writer.
std::string iso(const core::DateTime& dt) {
  char buf[64];
  int n;
  // Years outside 0 to 9999 carry a sign and at least four digits: 12345 gives +12345 and -5 gives
  // -0005.
  if (dt.year >= 0 && dt.year <= 9999) n = std::snprintf(buf, sizeof buf, "%04d", dt.year);
  else n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(dt.year));
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02u:%02u:%02u", dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
  // The fraction takes the shortest of three widths that loses nothing: 120000000 gives .120,
  // 1500000 gives .001500 and 1500 gives .000001500.
  if (dt.nanosecond % 1000000000u != 0) {
    if (dt.nanosecond % 1000000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%03u", dt.nanosecond / 1000000);
    else if (dt.nanosecond % 1000 == 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06u", dt.nanosecond / 1000);
    else n += std::snprintf(buf + n, sizeof buf - n, ".%09u", dt.nanosecond);
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

// What the document must say about one cell, recorded as it is built.
struct Expected {
  std::uint32_t row = 0;
  std::uint16_t column = 0;
  core::Value value;
  // An unset optional means the key must be absent from the document; a set but empty text still
  // demands the key.
  std::optional<std::string> formula, style, hidden;
  std::string code = "s";
};

// Applies one setter, chosen by the input, to the cell and records the same change in `e`. A cell
// may come here many times, so fields that a case leaves alone keep what earlier calls recorded.
// The plain value setters do not touch e.code: the check expects data_type to stay as it was.
void apply(FuzzedDataProvider& in, core::Cell& cell, Expected& e) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: {
      auto v = core::Value::of_text(text(in, in.ConsumeBool() ? 20 : 40000));
      e.value = v;
      cell.set_value(std::move(v));
      break;
    }
    case 1: {
      const double d = any_double(in);
      e.value = core::Value::of_number(d);
      cell.set_number(d);
      break;
    }
    case 2: {
      const auto i = in.ConsumeIntegral<std::int32_t>();
      e.value = core::Value::of_integer(i);
      cell.set_integer(i);
      break;
    }
    case 3: {
      const bool b = in.ConsumeBool();
      e.value = core::Value::of_boolean(b);
      cell.set_boolean(b);
      break;
    }
    case 4: {
      const auto dt = any_datetime(in);
      e.value = core::Value::of_datetime(dt);
      cell.set_datetime(dt);
      break;
    }
    case 5:
      // Clears only the value; a formula, style or hidden value set earlier must still appear.
      e.value = core::Value::empty();
      cell.set_empty();
      break;
    case 6: {
      e.formula = text(in);
      cell.set_formula(*e.formula);
      e.code = "f";
      cell.set_code_char('f');
      break;
    }
    case 7: {
      e.style = text(in);
      cell.set_style(*e.style);
      break;
    }
    case 8: {
      e.hidden = text(in);
      cell.set_hidden_value(*e.hidden);
      break;
    }
    default: {
      e.code = text(in, 6);
      cell.set_data_type(e.code);
      break;
    }
  }
}

// Compares bits, so 0.0 and -0.0 differ, which == would not notice.
bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A number token's value, for integers read exactly.
double number_of(const Json& j) { return std::strtod(j.text.c_str(), nullptr); }

// Compares the token's spelling: for 5, a document saying 5.0 or 5e0 fails. A missing member (null
// `j`) fails too.
void expect_uint(const Json* j, std::uint64_t want, const char* what) {
  FUZZ_CHECK(j && j->kind == Json::Kind::Number && j->text == std::to_string(want), what);
}

// Infinities and NaN must appear as null. A finite value is read back with strtod and must give
// the same bits, so the writer may choose among spellings such as 20.0 and 2e1.
void expect_double(const Json* j, double want, const char* what) {
  FUZZ_CHECK(j != nullptr, what);
  if (!std::isfinite(want)) {
    FUZZ_CHECK(j->kind == Json::Kind::Null, what);
  } else {
    FUZZ_CHECK(j->kind == Json::Kind::Number && same_double(number_of(*j), want), j->text);
    FUZZ_CHECK(j->text.find_first_of(".e") != std::string::npos, j->text);  // never a bare integer
  }
}

// Vector equality covers order, count and repeats at once. On failure the first expected key hints
// at which object was being compared.
void expect_keys(const Json& obj, const std::vector<std::string>& keys) {
  FUZZ_CHECK(obj.kind == Json::Kind::Object && obj.keys == keys, keys.empty() ? "" : keys[0]);
}

// Rebuilds the key list this cell should have, then compares the members one by one. Optional keys
// have fixed places: a cell with a formula and a hidden value must read row, column, value,
// formula, data_type, hidden_value. The key check comes first because the lookups after it
// dereference get() without testing for null.
void check_cell(const Json& j, const Expected& e) {
  std::vector<std::string> keys = {"row", "column", "value"};
  if (e.formula) keys.push_back("formula");
  keys.push_back("data_type");
  if (e.style) keys.push_back("style_id");
  if (e.hidden) keys.push_back("hidden_value");
  expect_keys(j, keys);
  expect_uint(j.get("row"), e.row, "row");
  expect_uint(j.get("column"), e.column, "column");
  const Json& v = *j.get("value");
  switch (e.value.kind) {
    case core::ValueKind::Empty: FUZZ_CHECK(v.kind == Json::Kind::Null, "empty"); break;
    case core::ValueKind::Text: FUZZ_CHECK(v.kind == Json::Kind::String && v.text == e.value.text, e.value.text); break;
    case core::ValueKind::Number:
      if (std::isfinite(e.value.number)) expect_double(&v, e.value.number, "number");
      else FUZZ_CHECK(v.kind == Json::Kind::Null, "non-finite number");
      break;
    case core::ValueKind::Integer:
      // Compared as text, so no rounding through double can hide a wrong digit.
      FUZZ_CHECK(v.kind == Json::Kind::Number && v.text == std::to_string(e.value.integer), v.text);
      break;
    case core::ValueKind::Boolean:
      FUZZ_CHECK(v.kind == Json::Kind::Bool && v.boolean == e.value.boolean, "bool");
      break;
    case core::ValueKind::DateTime:
      FUZZ_CHECK(v.kind == Json::Kind::String && v.text == iso(e.value.datetime), v.text);
      break;
  }
  if (e.formula) FUZZ_CHECK(j.get("formula")->text == *e.formula, *e.formula);
  FUZZ_CHECK(j.get("data_type")->kind == Json::Kind::String && j.get("data_type")->text == e.code, e.code);
  if (e.style) FUZZ_CHECK(j.get("style_id")->text == *e.style, *e.style);
  if (e.hidden) FUZZ_CHECK(j.get("hidden_value")->text == *e.hidden, *e.hidden);
}

}  // namespace

// Runs one input in three steps: build a book, write it as JSON, then parse the result and
// compare. What cells should hold is recorded in `expected` beside the book, while names, merged
// ranges, row and column records and comments are compared with the book itself. A failed check
// aborts, so reaching the end means that the checks held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  core::Book book;
  struct SheetExpect {
    std::map<core::CellKey, Expected> cells;
  };
  std::vector<SheetExpect> expected;
  const int sheets = in.ConsumeIntegralInRange(0, 3);
  for (int s = 0; s < sheets; ++s) {
    auto sheet = core::SheetRef::make(text(in), text(in));
    SheetExpect se;
    const int ops = in.ConsumeIntegralInRange(0, 40);
    // Stops once the input is used up, as the provider would then only return the lowest value of
    // each range.
    for (int op = 0; op < ops && in.remaining_bytes() > 0; ++op) {
      switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0:
        case 1:
        case 2: {
          // Small coordinates often, so that cells are written more than once.
          const auto row =
              in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 4) : in.ConsumeIntegral<std::uint32_t>();
          const auto col =
              in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint16_t>(0, 4) : in.ConsumeIntegral<std::uint16_t>();
          const core::CellKey key = core::make_key(row, col);
          core::Cell* cell = sheet->cells.find(key);
          // A cell met for the first time starts as empty with code "s", and it must appear in the
          // document even if no value is ever set.
          if (!cell) {
            cell = sheet->cell(row, col, std::nullopt);
            se.cells[key] = Expected{row, col, core::Value::empty(), {}, {}, {}, "s"};
          }
          apply(in, *cell, se.cells[key]);
          break;
        }
        case 3:
          // The bounds are independent, so a range may end before it starts; the document must
          // still give the four numbers unchanged. Braces evaluate left to right, which keeps the
          // draw order fixed.
          sheet->merge_cells.push_back({in.ConsumeIntegral<std::uint32_t>(), in.ConsumeIntegral<std::uint32_t>(),
                                        in.ConsumeIntegral<std::uint16_t>(), in.ConsumeIntegral<std::uint16_t>()});
          break;
        case 4: {
          const auto row = in.ConsumeIntegral<std::uint32_t>();
          if (in.ConsumeBool()) sheet->set_height_row(row, any_double(in));
          else sheet->set_hidden_row(row, in.ConsumeBool());
          break;
        }
        case 5: {
          const auto col = in.ConsumeIntegral<std::uint16_t>();
          if (in.ConsumeBool()) sheet->set_width_column(col, any_double(in));
          else sheet->set_hidden_column(col, in.ConsumeBool());
          break;
        }
        default:
          sheet->comments.push_back(core::CommentRef::make(in.ConsumeIntegral<std::uint32_t>(),
                                                           in.ConsumeIntegral<std::uint16_t>(), text(in), text(in)));
          break;
      }
    }
    // Book and expectations grow together, so index s means the same sheet in both.
    book.sheets.push_back(sheet);
    expected.push_back(std::move(se));
  }

  const std::string prefix = in.ConsumeBool() ? "" : "kept\"{";
  std::string out = prefix;
  core::write_book_json(book, out);
  FUZZ_CHECK(out.compare(0, prefix.size(), prefix) == 0, "prefix");
  const std::string_view doc = std::string_view(out).substr(prefix.size());
  FUZZ_CHECK(fuzz::valid_utf8(doc), "document is not UTF-8");
  fuzz::JsonReader reader(doc);
  const auto root = reader.read();
  if (!root) {
    // Shows up to 40 bytes on either side of the place where parsing stopped: at 100 the excerpt
    // covers bytes 60 to 139.
    const std::size_t at = reader.position();
    fuzz::mismatch(reader.error().c_str(), doc.substr(at > 40 ? at - 40 : 0, 80));
  }
  expect_keys(*root, {"sheets"});
  const Json& sheets_json = *root->get("sheets");
  // Counts are compared before any indexing, here and for the lists below, so a short list fails
  // the check rather than being read past its end.
  FUZZ_CHECK(sheets_json.items.size() == book.sheets.size(), "sheet count");
  for (std::size_t s = 0; s < book.sheets.size(); ++s) {
    const core::Sheet& sheet = *book.sheets[s];
    const Json& sj = sheets_json.items[s];
    expect_keys(sj, {"name", "sheet_state", "merge_cells", "cells", "row_dimensions", "column_dimensions", "comments"});
    FUZZ_CHECK(sj.get("name")->text == sheet.name, sheet.name);
    FUZZ_CHECK(sj.get("sheet_state")->text == sheet.sheet_state, sheet.sheet_state);

    const Json& merges = *sj.get("merge_cells");
    FUZZ_CHECK(merges.items.size() == sheet.merge_cells.size(), "merge count");
    for (std::size_t i = 0; i < merges.items.size(); ++i) {
      const core::MergedRange& r = sheet.merge_cells[i];
      FUZZ_CHECK(merges.items[i].items.size() == 4, "merge shape");
      expect_uint(&merges.items[i].items[0], r.start_row, "start_row");
      expect_uint(&merges.items[i].items[1], r.end_row, "end_row");
      expect_uint(&merges.items[i].items[2], r.start_col, "start_col");
      expect_uint(&merges.items[i].items[3], r.end_col, "end_col");
    }

    const Json& cells = *sj.get("cells");
    const auto& want = expected[s].cells;  // ordered by key, as the document must be
    FUZZ_CHECK(cells.items.size() == want.size(), "cell count");
    std::size_t i = 0;
    // Map order and document order advance together, so a misplaced cell shows up as a wrong row
    // or column.
    for (const auto& [key, e] : want) check_cell(cells.items[i++], e);

    const Json& rows = *sj.get("row_dimensions");
    // Without row records the "rows" key must be left out altogether, not written as an empty
    // object.
    if (sheet.row_dimensions.empty()) {
      expect_keys(rows, {"default_height"});
    } else {
      expect_keys(rows, {"rows", "default_height"});
      const Json& rj = *rows.get("rows");
      FUZZ_CHECK(rj.keys.size() == sheet.row_dimensions.size(), "row records");
      for (std::size_t m = 0; m < rj.keys.size(); ++m) {
        const std::string& k = rj.keys[m];
        const Json& r = rj.values[m];
        const auto it = sheet.row_dimensions.find(static_cast<std::uint32_t>(std::stoul(k)));
        // Turning the number back into text refuses spellings such as 007. Records are found by
        // key, so their order in the document is free.
        FUZZ_CHECK(it != sheet.row_dimensions.end() && std::to_string(it->first) == k, k);
        expect_keys(r, {"row_num", "height", "hidden", "collapsed", "level"});
        expect_uint(r.get("row_num"), it->second.row_num, "row_num");
        expect_double(r.get("height"), it->second.height, "height");
        FUZZ_CHECK(r.get("hidden")->boolean == it->second.hidden, "hidden");
      }
    }
    // No step above changes the default height, so it has to be 20.0 for every sheet.
    expect_double(rows.get("default_height"), 20.0, "default_height");

    const Json& cols = *sj.get("column_dimensions");
    if (sheet.column_dimensions.empty()) {
      expect_keys(cols, {"default_width"});
    } else {
      expect_keys(cols, {"columns", "default_width"});
      const Json& cj = *cols.get("columns");
      FUZZ_CHECK(cj.keys.size() == sheet.column_dimensions.size(), "column records");
      for (std::size_t m = 0; m < cj.keys.size(); ++m) {
        const std::string& k = cj.keys[m];
        const Json& c = cj.values[m];
        const auto it = sheet.column_dimensions.find(static_cast<std::uint16_t>(std::stoul(k)));
        // The round trip also catches a key too large for 16 bits: 65537 is cut to 1 by the cast,
        // and "1" does not match it.
        FUZZ_CHECK(it != sheet.column_dimensions.end() && std::to_string(it->first) == k, k);
        expect_keys(c, {"col_num", "width", "hidden", "collapsed", "level"});
        expect_double(c.get("width"), it->second.width, "width");
        FUZZ_CHECK(c.get("hidden")->boolean == it->second.hidden, "hidden");
      }
    }
    expect_double(cols.get("default_width"), 22.5, "default_width");

    const Json& comments = *sj.get("comments");
    FUZZ_CHECK(comments.items.size() == sheet.comments.size(), "comment count");
    // Comments must come in the order they were added.
    for (std::size_t c = 0; c < sheet.comments.size(); ++c) {
      const Json& cj = comments.items[c];
      expect_keys(cj, {"row", "column", "author", "text"});
      expect_uint(cj.get("row"), sheet.comments[c]->row, "comment row");
      expect_uint(cj.get("column"), sheet.comments[c]->column, "comment column");
      FUZZ_CHECK(cj.get("author")->text == sheet.comments[c]->author, "author");
      FUZZ_CHECK(cj.get("text")->text == sheet.comments[c]->text, "text");
    }
  }
  return 0;
}
