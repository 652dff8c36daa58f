#pragma once
// The classes and submodule functions of the module, in registration order.
#include <utility>
#include <vector>

#include "bindings/py/compat.h"

namespace vorka {

using TypeGetter = PyTypeObject* (*)();

// (name, getter) pairs in the order the module registers them. Each getter
// creates its type on first use and returns the same object afterwards.
const std::vector<std::pair<const char*, TypeGetter>>& main_types();
const std::vector<std::pair<const char*, TypeGetter>>& readable_types();
// The submodule's functions in registration order, ending with a null entry.
PyMethodDef* readable_functions();

}  // namespace vorka
