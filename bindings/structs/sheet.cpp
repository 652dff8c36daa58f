// vorka.Sheet: a handle over one sheet record of a book. Cell access, name
// and state, dimensions, structural deletion, merged ranges and comments;
// the search methods are added from sheet_searches.cpp.
#include <string>

#include "bindings/py/convert.h"
#include "bindings/py/getset.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/structs/sheet_methods.h"

namespace vorka {

namespace {

using SheetHandle = py::Handle<core::Sheet>;

template <auto Read>
PyObject* get(PyObject* self, void*) {
  return py::read_record<core::Sheet>(self, sheet_type(), "Sheet", Read);
}

// These readers return copies, so what the getters convert to Python does not point into the
// record.
std::string name(const core::Sheet& s) { return s.name; }
std::string state(const core::Sheet& s) { return s.sheet_state; }
std::uint32_t max_row(const core::Sheet& s) { return s.max_row(); }
std::uint16_t max_column(const core::Sheet& s) { return s.max_column(); }

// Python passes a null value when the attribute is being deleted, which is refused before the
// value is looked at. Every failure returns -1 and leaves the old name in place.
int set_name(PyObject* self, PyObject* value, void*) {
  return py::guard_int([&]() -> int {
    if (py::refuse_delete(value)) return -1;
    std::string_view t;
    if (!py::to_text(value, "name", t)) return -1;
    py::SharedUse use;
    SheetHandle* h = py::take<core::Sheet>(self, sheet_type(), "Sheet", use);
    if (!h) return -1;
    // The view reads the caller's Python string. Copying it before locking keeps the allocation
    // outside the write lock, where only a move remains.
    std::string copy(t);
    // This has to stand before the guard: once the thread waits for the write lock, it can no
    // longer report the conflict.
    if (sheet_busy_here(h->record())) return -1;
    core::WriteGuard g(h->record().lock());
    h->record().name = std::move(copy);
    return 0;
  });
}

// `sorted_cell_refs` takes and releases the sheet's lock itself, so no guard belongs here. The
// list is fixed at the time of the call, while its items are handles over the sheet's own cell
// records.
PyObject* cells(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = py::take<core::Sheet>(self, sheet_type(), "Sheet", use);
    if (!h) return nullptr;
    auto refs = sorted_cell_refs(h->record());
    return list_of(refs, new_cell);
  });
}

PyObject* merge_cells(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = py::take<core::Sheet>(self, sheet_type(), "Sheet", use);
    if (!h) return nullptr;
    return merged_ranges_of(h->record());
  });
}

PyObject* comments(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = py::take<core::Sheet>(self, sheet_type(), "Sheet", use);
    if (!h) return nullptr;
    // Only the references are copied under the read lock. The block ends the lock before `list_of`
    // creates Python objects, so the sheet is not kept locked while Python allocates.
    std::vector<core::CommentRef> refs;
    {
      core::ReadGuard g(h->record().lock());
      refs = h->record().comments;
    }
    return list_of(refs, new_comment);
  });
}

// Binds the arguments with S, takes the handle's use and converts the
// arguments with `convert`, then runs `work` on the record and returns its
// result.
template <class S, class Use, class Convert, class Work>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Convert convert,
                 Work work) {
  // The use is taken before the arguments are converted, so a handle that cannot be used is
  // reported ahead of a bad argument. `work` runs only after `convert` has succeeded, which is why
  // callers may leave their argument variables uninitialised.
  return py::call<S, "Sheet">(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    // `Use` sets how the handle is held: most methods pass SharedUse, while `add_merge_cells` and
    // `add_comment` pass ExclusiveUse. It stays held until `work` has returned its Python result.
    Use use;
    SheetHandle* h = py::take<core::Sheet>(self, sheet_type(), "Sheet", use);
    if (!h) return nullptr;
    if (!convert(p)) return nullptr;
    return work(h->record());
  });
}

using CellSig = py::Sig<"cell($self, row, col, value=None)">;
PyObject* cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  // `value` may view text kept in `scratch`, so both are declared outside the lambdas and last
  // until `cell_ref` has read them.
  py::Utf8Scratch scratch;
  std::optional<std::string_view> value;
  return method<CellSig, py::SharedUse>(
      self, args, nargs, kw,
      [&](auto& p) {
        // The chain stops at the first argument that fails. A bad `row` is thus the one reported,
        // and no later conversion runs with an exception already set.
        return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col) &&
               py::to_opt_text(p[2], "value", scratch, value);
      },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        // The reference is carried out of the locked block, so the Python handle is made after the
        // sheet has been unlocked.
        core::CellRef c;
        {
          core::WriteGuard g(s.lock());
          c = s.cell_ref(row, col, value);
        }
        return new_cell(std::move(c));
      });
}

using GetValueCellSig = py::Sig<"get_value_cell($self, row, col)">;
// `value_at` does its own locking and works on a const sheet, so asking for a vacant position
// gives "" and adds no cell.
PyObject* get_value_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  return method<GetValueCellSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col); },
      [&](core::Sheet& s) -> PyObject* { return py::str_from(value_at(s, row, col)); });
}

using SetSheetStateSig = py::Sig<"set_sheet_state($self, state)">;
// The text is stored as given; this method does not compare it with a list of known states.
// `state` only views the argument, hence the copy made before the lock.
PyObject* set_sheet_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::string_view state;
  return method<SetSheetStateSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_text(p[0], "state", state); },
      [&](core::Sheet& s) -> PyObject* {
        std::string copy(state);
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.sheet_state = std::move(copy);
        return py::none();
      });
}

using SetHeightRowSig = py::Sig<"set_height_row($self, row_num, val)">;
// Row numbers are 32-bit throughout this class and column numbers 16-bit. The conversions enforce
// those widths before the sheet is touched; any further rule on the number or the height is up to
// `set_height_row` of the record.
PyObject* set_height_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t n;
  double v;
  return method<SetHeightRowSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u32(p[0], "row_num", n) && py::to_f64(p[1], "val", v); },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.set_height_row(n, v);
        return py::none();
      });
}

using SetHiddenRowSig = py::Sig<"set_hidden_row($self, row_num, val)">;
// The flag is passed on as it is, so the same method hides a row and shows it again.
PyObject* set_hidden_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t n;
  bool v;
  return method<SetHiddenRowSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u32(p[0], "row_num", n) && py::to_bool(p[1], "val", v); },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.set_hidden_row(n, v);
        return py::none();
      });
}

using SetWidthColumnSig = py::Sig<"set_width_column($self, col_num, val)">;
// A column number has to fit 16 bits, so 65535 is the largest that can pass the conversion.
PyObject* set_width_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint16_t n;
  double v;
  return method<SetWidthColumnSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u16(p[0], "col_num", n) && py::to_f64(p[1], "val", v); },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.set_width_column(n, v);
        return py::none();
      });
}

using SetHiddenColumnSig = py::Sig<"set_hidden_column($self, col_num, val)">;
PyObject* set_hidden_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint16_t n;
  bool v;
  return method<SetHiddenColumnSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u16(p[0], "col_num", n) && py::to_bool(p[1], "val", v); },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.set_hidden_column(n, v);
        return py::none();
      });
}

using GetHeightByRowSig = py::Sig<"get_height_by_row($self, row_num)">;
// The number is copied out under the read lock and the Python float made afterwards. No
// `sheet_busy_here` call is needed, since that check is for write locks.
PyObject* get_height_by_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t n;
  return method<GetHeightByRowSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u32(p[0], "row_num", n); },
      [&](core::Sheet& s) -> PyObject* {
        double v;
        {
          core::ReadGuard g(s.lock());
          v = s.height_of_row(n);
        }
        return PyFloat_FromDouble(v);
      });
}

using GetHiddenByRowSig = py::Sig<"get_hidden_by_row($self, row_num)">;
// Follows the pattern of `get_height_by_row`: `v` is assigned inside the locked block and
// converted after it.
PyObject* get_hidden_by_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t n;
  return method<GetHiddenByRowSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u32(p[0], "row_num", n); },
      [&](core::Sheet& s) -> PyObject* {
        bool v;
        {
          core::ReadGuard g(s.lock());
          v = s.hidden_row(n);
        }
        return py::bool_from(v);
      });
}

using GetWidthByColumnSig = py::Sig<"get_width_by_column($self, col_num)">;
// The column counterpart of `get_height_by_row`, with a 16-bit number.
PyObject* get_width_by_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint16_t n;
  return method<GetWidthByColumnSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u16(p[0], "col_num", n); },
      [&](core::Sheet& s) -> PyObject* {
        double v;
        {
          core::ReadGuard g(s.lock());
          v = s.width_of_column(n);
        }
        return PyFloat_FromDouble(v);
      });
}

using GetHiddenByColumnSig = py::Sig<"get_hidden_by_column($self, col_num)">;
PyObject* get_hidden_by_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint16_t n;
  return method<GetHiddenByColumnSig, py::SharedUse>(
      self, args, nargs, kw, [&](auto& p) { return py::to_u16(p[0], "col_num", n); },
      [&](core::Sheet& s) -> PyObject* {
        bool v;
        {
          core::ReadGuard g(s.lock());
          v = s.hidden_column(n);
        }
        return py::bool_from(v);
      });
}

using DeleteRowsSig = py::Sig<"delete_rows($self, idx, amount)">;
// The whole deletion happens under one write lock, so a thread that reads under the sheet's lock
// sees the rows as they were before it or after it, not in between.
PyObject* delete_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t idx, amount;
  return method<DeleteRowsSig, py::SharedUse>(
      self, args, nargs, kw,
      [&](auto& p) { return py::to_u32(p[0], "idx", idx) && py::to_u32(p[1], "amount", amount); },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.delete_rows(idx, amount);
        return py::none();
      });
}

using DeleteColsSig = py::Sig<"delete_cols($self, idx, amount)">;
// Both numbers are 16-bit here, so an `amount` of 70000 fails in conversion and no column is
// deleted.
PyObject* delete_cols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint16_t idx, amount;
  return method<DeleteColsSig, py::SharedUse>(
      self, args, nargs, kw,
      [&](auto& p) { return py::to_u16(p[0], "idx", idx) && py::to_u16(p[1], "amount", amount); },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.delete_cols(idx, amount);
        return py::none();
      });
}

using AddMergeCellsSig = py::Sig<"add_merge_cells($self, start_row, end_row, start_col, end_col)">;
// The arguments go rows first, then columns: (1, 3, 2, 4) records rows 1 to 3 and columns 2 to 4.
// The range is appended as given, without ordering its ends or comparing it with earlier ranges,
// so adding the same one twice stores it twice.
PyObject* add_merge_cells(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  core::MergedRange r;
  return method<AddMergeCellsSig, py::ExclusiveUse>(
      self, args, nargs, kw,
      [&](auto& p) {
        return py::to_u32(p[0], "start_row", r.start_row) && py::to_u32(p[1], "end_row", r.end_row) &&
               py::to_u16(p[2], "start_col", r.start_col) && py::to_u16(p[3], "end_col", r.end_col);
      },
      [&](core::Sheet& s) -> PyObject* {
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.merge_cells.push_back(r);
        return py::none();
      });
}

using AddCommentSig = py::Sig<"add_comment($self, row, col, text, author)">;
PyObject* add_comment(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  std::uint32_t row;
  std::uint16_t col;
  std::string_view text, author;
  return method<AddCommentSig, py::ExclusiveUse>(
      self, args, nargs, kw,
      [&](auto& p) {
        return py::to_u32(p[0], "row", row) && py::to_u16(p[1], "col", col) && py::to_text(p[2], "text", text) &&
               py::to_text(p[3], "author", author);
      },
      [&](core::Sheet& s) -> PyObject* {
        // Python passes the text before the author, but the record takes the author first. Both
        // are strings, so the compiler would not notice a swap.
        auto c = core::CommentRef::make(row, col, std::string(author), std::string(text));
        // If the sheet is busy, the comment just made is dropped with `c` and the list stays as it
        // was.
        if (sheet_busy_here(s)) return nullptr;
        core::WriteGuard g(s.lock());
        s.comments.push_back(std::move(c));
        return py::none();
      });
}

// The count is of stored cells, not of the area they span. A sheet named "Data" with cells stored
// at (1, 1) and (9, 9) prints as "Sheet (Data) cells: 2".
PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    SheetHandle* h = py::take<core::Sheet>(self, sheet_type(), "Sheet", use);
    if (!h) return nullptr;
    std::string text;
    {
      core::ReadGuard g(h->record().lock());
      text = "Sheet (" + h->record().name + ") cells: " + std::to_string(h->record().cells.size());
    }
    return py::str_from(text);
  });
}

// Only `name` can be assigned. The state changes through `set_sheet_state`, and merged ranges and
// comments grow through their add methods.
PyGetSetDef kGetSet[] = {
    {"name", get<name>, set_name, nullptr, nullptr},      {"sheet_state", get<state>, nullptr, nullptr, nullptr},
    {"max_row", get<max_row>, nullptr, nullptr, nullptr}, {"max_column", get<max_column>, nullptr, nullptr, nullptr},
    {"cells", cells, nullptr, nullptr, nullptr},          {"merge_cells", merge_cells, nullptr, nullptr, nullptr},
    {"comments", comments, nullptr, nullptr, nullptr},    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

std::vector<PyMethodDef> build_methods() {
  std::vector<PyMethodDef> m = {
      py::def<CellSig>(cell),
      py::def<GetValueCellSig>(get_value_cell),
      py::def<SetSheetStateSig>(set_sheet_state),
      py::def<SetHeightRowSig>(set_height_row),
      py::def<SetHiddenRowSig>(set_hidden_row),
      py::def<SetWidthColumnSig>(set_width_column),
      py::def<SetHiddenColumnSig>(set_hidden_column),
      py::def<GetHeightByRowSig>(get_height_by_row),
      py::def<GetHiddenByRowSig>(get_hidden_by_row),
      py::def<GetWidthByColumnSig>(get_width_by_column),
      py::def<GetHiddenByColumnSig>(get_hidden_by_column),
      py::def<DeleteRowsSig>(delete_rows),
      py::def<DeleteColsSig>(delete_cols),
      py::def<AddMergeCellsSig>(add_merge_cells),
      py::def<AddCommentSig>(add_comment),
  };
  // The search entries are copied in without an end marker of their own. One in the middle would
  // hide everything after it from Python.
  for (const PyMethodDef& d : sheet_search_methods()) m.push_back(d);
  // Python reads the table up to the entry with a null name, so this one must stay last and new
  // methods go above it.
  m.push_back({nullptr, nullptr, 0, nullptr});
  return m;
}

// Static for the life of the process, as the type's descriptors point into these tables. `methods`
// is complete before `data()` is taken and must not grow later, which could move it.
PyTypeObject* create() {
  static std::vector<PyMethodDef> methods = build_methods();
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Sheet, &core::cells_freed_with>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_getset, kGetSet},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  // Python code can neither call this type to make a sheet nor subclass it; handles are made
  // through `new_sheet`.
  static PyType_Spec spec = {"vorka.Sheet", sizeof(SheetHandle), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return py::make_type(&spec, false);
}

}  // namespace

// The type is built on the first call and the same pointer returned from then on. It is also what
// `py::take` checks `self` against.
PyTypeObject* sheet_type() {
  static PyTypeObject* type = create();
  return type;
}

// Takes over the caller's reference. The handle works on that same record, so changes made through
// it are seen by other holders of the record.
PyObject* new_sheet(core::SheetRef sheet) { return py::new_handle(sheet_type(), std::move(sheet)); }

}  // namespace vorka
