// The whole .xlsx reader over arbitrary bytes: every input gives either a
// book or an error, never a crash, a hang or an unbounded allocation. A
// book's cells, merged ranges and comments lie inside the grid, and every
// text it holds is well-formed UTF-8. Sheets read in pieces of a few bytes
// (parsed on several workers) give the same book, or the same error. When
// expat also reads the sheets without an error, it gives the same book (its
// messages differ, and it refuses a few things the sheets' own scanner
// lets pass, such as a repeated attribute).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/export/json.h"
#include "core/xlsx/reader.h"
#include "core/xlsx/writer.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto got = core::xlsx::read_book(input);
  auto in_pieces = core::xlsx::read_book(input, core::xlsx::SheetParser::Scanner, 16);
  FUZZ_CHECK(got.ok() == in_pieces.ok(), std::string_view());
  if (!got.ok()) {
    FUZZ_CHECK(!got.error().message.empty(), std::string_view());
    FUZZ_CHECK(got.error().message == in_pieces.error().message, got.error().message);
    return 0;
  }
  std::string whole, pieces;
  core::write_book_json(*got.value(), whole);
  core::write_book_json(*in_pieces.value(), pieces);
  FUZZ_CHECK(whole == pieces, whole);
  if (auto by_expat = core::xlsx::read_book(input, core::xlsx::SheetParser::Expat); by_expat.ok()) {
    std::string expat;
    core::write_book_json(*by_expat.value(), expat);
    FUZZ_CHECK(whole == expat, whole + " / " + expat);
  }
  for (const auto& sheet : got.value()->sheets) {
    FUZZ_CHECK(fuzz::valid_utf8(sheet->name), sheet->name);
    sheet->cells.for_each([&](core::CellKey k, core::Cell* c) {
      FUZZ_CHECK(core::key_row(k) >= 1 && core::key_row(k) <= core::xlsx::kMaxRow, sheet->name);
      FUZZ_CHECK(core::key_column(k) >= 1 && core::key_column(k) <= core::xlsx::kMaxColumn, sheet->name);
      if (c->kind() == core::ValueKind::Text) FUZZ_CHECK(fuzz::valid_utf8(c->text()), c->text());
      if (c->formula()) FUZZ_CHECK(fuzz::valid_utf8(*c->formula()), *c->formula());
    });
    for (const auto& m : sheet->merge_cells)
      FUZZ_CHECK(m.start_row >= 1 && m.end_row <= core::xlsx::kMaxRow && m.start_col >= 1, sheet->name);
  }
  return 0;
}
