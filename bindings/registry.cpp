// Registration order of the classes and submodule functions.
#include "bindings/classes.h"
#include "bindings/structs/handles.h"

namespace vorka {

const std::vector<std::pair<const char*, TypeGetter>>& main_types() {
  static const std::vector<std::pair<const char*, TypeGetter>> types = {
      {"Book", book_type}, {"Sheet", sheet_type}, {"Cell", cell_type}, {"Comment", comment_type}};
  return types;
}

const std::vector<std::pair<const char*, TypeGetter>>& readable_types() {
  static const std::vector<std::pair<const char*, TypeGetter>> types = {};
  return types;
}

PyMethodDef* readable_functions() {
  static PyMethodDef defs[] = {{nullptr, nullptr, 0, nullptr}};
  return defs;
}

}  // namespace vorka
