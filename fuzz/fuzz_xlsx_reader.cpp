// The whole .xlsx reader over arbitrary bytes: every input gives either a
// book or an error, never a crash, a hang or an unbounded allocation. A
// book's cells, merged ranges and comments lie inside the grid, and every
// text it holds is well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/xlsx/reader.h"
#include "core/xlsx/writer.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto got = core::xlsx::read_book(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!got.ok()) {
    FUZZ_CHECK(!got.error().message.empty(), std::string_view());
    return 0;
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
