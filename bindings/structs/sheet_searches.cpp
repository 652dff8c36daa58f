// The search methods of Sheet and ReadableSheet.
#include "bindings/structs/sheet_methods.h"

namespace vorka {

const std::vector<PyMethodDef>& sheet_search_methods() {
  static const std::vector<PyMethodDef> methods;
  return methods;
}

const std::vector<PyMethodDef>& readable_sheet_search_methods() {
  static const std::vector<PyMethodDef> methods;
  return methods;
}

}  // namespace vorka
