#pragma once
// Immutable snapshots of Python objects: cell-like objects become cell
// records and sheet-like objects sheet records, read field by field (items of
// a dict, attributes of anything else). Every builder runs with the
// interpreter lock held and returns false with the Python exception set on
// the first failure, leaving nothing behind.
#include <vector>

#include "bindings/py/compat.h"
#include "core/structs/sheet.h"

namespace vorka {

bool snapshot_cell(PyObject* obj, core::CellRef& out);
// `cells` is a list (or subclass). A ReadableCell item contributes the record
// it wraps; other items go through snapshot_cell. The new records are meant
// to go when the call ends: their long texts come from text arenas, and a
// record kept beyond the call must first take its text over
// (core::Cell::own_text) while nothing else holds it.
bool snapshot_cell_list(PyObject* cells, std::vector<core::CellRef>& out);
bool snapshot_sheet(PyObject* obj, core::SheetRef& out);
// `sheets` is a list (or subclass).
bool snapshot_sheet_list(PyObject* sheets, std::vector<core::SheetRef>& out);

}  // namespace vorka
