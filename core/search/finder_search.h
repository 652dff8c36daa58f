#pragma once
// The searches that pick sheets of a finder by name, by pattern or by a list
// of names, on the worker pool when a finder holds many sheets.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/structs/finder.h"

namespace core {

// The sheet at the lowest position whose name equals `name` byte for byte.
SheetRef find_sheet_by_name(const Finder& finder, std::string_view name);
// The sheet at the lowest position whose name the pattern (compiled as
// given, without a case-insensitivity prefix) matches somewhere.
Result<SheetRef> find_sheet_by_regex(const Finder& finder, std::string_view pattern);
// Sheets whose name is (keep_named) or is not (!keep_named) one of `names`,
// in position order, each once.
std::vector<SheetRef> sheets_by_names(const Finder& finder, const std::vector<std::string>& names, bool keep_named);

}  // namespace core
