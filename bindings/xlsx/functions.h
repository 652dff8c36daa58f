#pragma once
// The private functions of _vorka behind vorka.xlsx, ending with a null entry.
#include "bindings/py/compat.h"

namespace vorka {

PyMethodDef* xlsx_functions();

}  // namespace vorka
