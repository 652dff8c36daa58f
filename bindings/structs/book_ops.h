#pragma once
// The workbook operations shared by Book and Service (whose members of the
// same meaning carry a leading underscore). Each takes the book record and
// the bound, not yet converted, arguments; the caller has taken the use of
// its handle.
#include "bindings/py/compat.h"
#include "core/structs/sheet.h"

namespace vorka::book_ops {

PyObject* sheets(core::Book& book);
PyObject* add_sheet(core::Book& book, PyObject* name, PyObject* sheet_state);
PyObject* copy_sheet(core::Book& book, PyObject* sheet);
PyObject* get_sheet_index(core::Book& book, PyObject* idx);
PyObject* get_sheet_name(core::Book& book, PyObject* name);
PyObject* to_json(core::Book& book);
PyObject* to_dict(core::Book& book);
std::size_t sheet_count(core::Book& book);

}  // namespace vorka::book_ops
