#pragma once
// The finder record: sheet snapshots in position order, and the searches
// that pick sheets among them by name, by pattern or by a list of names.
// Nothing writes a finder or its sheets after construction.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ref.h"
#include "core/structs/sheet.h"

namespace core {

class Finder final : public Record {
 public:
  explicit Finder(std::vector<SheetRef> of) : sheets(std::move(of)) {}
  const std::vector<SheetRef> sheets;
};

using FinderRef = Ref<Finder>;

// The sheet at the lowest position whose name equals `name` byte for byte.
SheetRef find_sheet_by_name(const Finder& finder, std::string_view name);
// The sheet at the lowest position whose name the pattern (compiled as
// given, without a case-insensitivity prefix) matches somewhere.
Result<SheetRef> find_sheet_by_regex(const Finder& finder, std::string_view pattern);
// Sheets whose name is (keep_named) or is not (!keep_named) one of `names`,
// in position order, each once.
std::vector<SheetRef> sheets_by_names(const Finder& finder, const std::vector<std::string>& names, bool keep_named);

}  // namespace core
