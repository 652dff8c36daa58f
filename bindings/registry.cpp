// Registration order of the classes and submodule functions.
#include "bindings/classes.h"
#include "bindings/structs/handles.h"

namespace vorka {

// The table holds the getter functions, not their results, so building it on the first call
// creates no type.
const std::vector<std::pair<const char*, TypeGetter>>& main_types() {
  static const std::vector<std::pair<const char*, TypeGetter>> types = {
      {"Service", service_type}, {"Book", book_type},       {"Sheet", sheet_type},
      {"Cell", cell_type},       {"Comment", comment_type},
  };
  return types;
}

// Kept apart from main_types() so that a caller can register either group alone; the order is the
// listed one.
const std::vector<std::pair<const char*, TypeGetter>>& readable_types() {
  static const std::vector<std::pair<const char*, TypeGetter>> types = {
      {"Finder", finder_type},
      {"ReadableSheet", readable_sheet_type},
      {"ReadableCell", readable_cell_type},
  };
  return types;
}

}  // namespace vorka
