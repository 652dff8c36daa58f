// Snapshot builders: Python objects read field by field into fresh cell and
// sheet records.
//
// Every field is first classified into a Loose value (none, boolean, 64-bit
// integer, float, text or a list of Loose values) and then converted to the
// form its record field needs: a text (with or without absence) or an
// unsigned number of 32 or 16 bits. Records under construction belong to
// nobody else yet, so they are filled without taking their locks.
#include "bindings/structs/readable/snapshot.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/py/errors.h"
#include "bindings/py/handle.h"
#include "bindings/structs/handles.h"
#include "core/structs/value.h"

namespace vorka {

namespace {

struct Loose {
  enum class Kind : std::uint8_t { None, Boolean, Integer, Float, Text, List };
  Kind kind = Kind::None;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;
  std::vector<Loose> items;
};

// UTF-8 of a str whose UTF-8 form failed: every lone surrogate becomes
// U+FFFD. (The codec's "replace" handler writes '?' when encoding.)
bool utf8_replacing(PyObject* s, std::string& out) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// The walk over a list whose elements may run Python code: stops at the
// shorter of the starting length and the current one, and keeps each element
// alive while `visit` uses it, since the list may drop it meanwhile.
template <class Visit>
bool walk_list(PyObject* list, Visit&& visit) {
  const Py_ssize_t start_len = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(list); ++i) {
    py::Owned item(Py_NewRef(PyList_GET_ITEM(list, i)));
    if (!visit(item.get())) return false;
  }
  return true;
}

// Lists nested deeper than this are refused with RecursionError, however
// high the interpreter's own recursion limit is set: reading, formatting and
// freeing a nested value each take machine stack per level.
constexpr int kMaxListNesting = 1000;

bool classify(PyObject* x, Loose& out, int depth = 0) {
  if (x == Py_None) {
    out.kind = Loose::Kind::None;
    return true;
  }
  if (PyBool_Check(x)) {
    out.kind = Loose::Kind::Boolean;
    out.boolean = x == Py_True;
    return true;
  }
  if (PyLong_Check(x)) {
    long long v = PyLong_AsLongLong(x);
    if (v == -1 && PyErr_Occurred()) return false;
    out.kind = Loose::Kind::Integer;
    out.integer = v;
    return true;
  }
  if (PyFloat_Check(x)) {
    double d = PyFloat_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) return false;
    out.kind = Loose::Kind::Float;
    out.number = d;
    return true;
  }
  if (PyUnicode_Check(x)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(x, &size);
    if (!data) return false;
    out.kind = Loose::Kind::Text;
    out.text.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyList_Check(x)) {
    // A list that contains itself would recurse without end.
    if (depth >= kMaxListNesting) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while reading a list field");
      return false;
    }
    if (Py_EnterRecursiveCall(" while reading a list field")) return false;
    out.kind = Loose::Kind::List;
    bool ok = walk_list(x, [&](PyObject* item) {
      out.items.emplace_back();
      return classify(item, out.items.back(), depth + 1);
    });
    Py_LeaveRecursiveCall();
    return ok;
  }
  py::Owned s(PyObject_Str(x));
  if (!s) return false;
  out.kind = Loose::Kind::Text;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size);
  if (data) {
    out.text.assign(data, static_cast<std::size_t>(size));
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  return utf8_replacing(s.get(), out.text);
}

// Text form with absence as empty text, appended to `out`.
void append_text(const Loose& v, std::string& out) {
  char buf[core::kValueTextBuffer];
  switch (v.kind) {
    case Loose::Kind::None:
      break;
    case Loose::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      break;
    case Loose::Kind::Integer:
      out.append(buf, core::integer_text(v.integer, buf));
      break;
    case Loose::Kind::Float:
      out.append(buf, core::number_text(v.number, buf));
      break;
    case Loose::Kind::Text:
      out += v.text;
      break;
    case Loose::Kind::List:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ", ";
        append_text(v.items[i], out);
      }
      out += ']';
      break;
  }
}

std::string text_or_empty(Loose&& v) {
  if (v.kind == Loose::Kind::Text) return std::move(v.text);
  std::string out;
  append_text(v, out);
  return out;
}

std::optional<std::string> text_or_absent(Loose&& v) {
  if (v.kind == Loose::Kind::None) return std::nullopt;
  return text_or_empty(std::move(v));
}

// A plain unsigned decimal: optional '+', then ASCII digits only, at most
// `max`. Anything else gives 0.
std::uint32_t parse_unsigned(std::string_view t, std::uint32_t max) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

// The unsigned form of width `bits` (32 or 16).
std::uint32_t unsigned_form(const Loose& v, int bits) {
  const std::uint32_t max = bits == 32 ? 0xFFFFFFFFu : 0xFFFFu;
  switch (v.kind) {
    case Loose::Kind::None:
    case Loose::Kind::List:
      return 0;
    case Loose::Kind::Boolean:
      return v.boolean ? 1 : 0;
    case Loose::Kind::Integer:
      return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.integer)) & max;
    case Loose::Kind::Float: {
      double d = v.number;
      if (std::isnan(d)) return 0;
      if (d <= 0.0) return 0;
      if (d >= static_cast<double>(max)) return max;
      return static_cast<std::uint32_t>(d);
    }
    case Loose::Kind::Text:
      return parse_unsigned(v.text, max);
  }
  return 0;
}

// Interned field names, made once per builder call and reused for every
// element of a list.
struct CellKeys {
  py::Owned row{PyUnicode_InternFromString("row")};
  py::Owned column{PyUnicode_InternFromString("column")};
  py::Owned value{PyUnicode_InternFromString("value")};
  py::Owned formula{PyUnicode_InternFromString("formula")};
  py::Owned data_type{PyUnicode_InternFromString("data_type")};
  py::Owned style_id{PyUnicode_InternFromString("style_id")};
  bool ok() const { return row && column && value && formula && data_type && style_id; }
};

struct SheetKeys {
  py::Owned name{PyUnicode_InternFromString("name")};
  py::Owned sheet_state{PyUnicode_InternFromString("sheet_state")};
  py::Owned merge_cells{PyUnicode_InternFromString("merge_cells")};
  py::Owned cells{PyUnicode_InternFromString("cells")};
  bool ok() const { return name && sheet_state && merge_cells && cells; }
};

// The field read: an item of a dict (or dict subclass), an attribute of
// anything else. The source's own exception is left as it is.
PyObject* read_field(PyObject* obj, PyObject* key) {
  return PyDict_Check(obj) ? PyObject_GetItem(obj, key) : PyObject_GetAttr(obj, key);
}

bool read_loose(PyObject* obj, PyObject* key, Loose& out) {
  py::Owned field(read_field(obj, key));
  return field && classify(field.get(), out);
}

bool build_cell(PyObject* obj, const CellKeys& keys, core::CellRef& out) {
  Loose row, column, value, formula, data_type, style;
  if (!read_loose(obj, keys.row.get(), row)) return false;
  if (!read_loose(obj, keys.column.get(), column)) return false;
  if (!read_loose(obj, keys.value.get(), value)) return false;
  if (!read_loose(obj, keys.formula.get(), formula)) return false;
  if (!read_loose(obj, keys.data_type.get(), data_type)) return false;
  if (!read_loose(obj, keys.style_id.get(), style)) return false;

  const std::string code = text_or_empty(std::move(data_type));
  std::optional<std::string> text = text_or_absent(std::move(value));
  core::Value v;
  if (text) v = code == "s" ? core::Value::of_text(*text) : core::value_from_text(*text);

  core::CellRef cell = core::CellRef::adopt(
      new core::Cell(unsigned_form(row, 32), static_cast<std::uint16_t>(unsigned_form(column, 16)), std::move(v)));
  cell->set_data_type(code);
  if (std::optional<std::string> f = text_or_absent(std::move(formula))) cell->set_formula(*f);
  if (std::optional<std::string> s = text_or_absent(std::move(style))) cell->set_style(*s);
  out = std::move(cell);
  return true;
}

bool build_cell_list(PyObject* cells, const CellKeys& keys, std::vector<core::CellRef>& out) {
  std::vector<core::CellRef> built;
  built.reserve(static_cast<std::size_t>(PyList_GET_SIZE(cells)));
  bool ok = walk_list(cells, [&](PyObject* item) {
    if (core::Cell* shared = readable_cell_record(item)) {
      built.push_back(core::CellRef::share(shared));
      return true;
    }
    core::CellRef cell;
    if (!build_cell(item, keys, cell)) return false;
    built.push_back(std::move(cell));
    return true;
  });
  if (!ok) return false;
  out = std::move(built);
  return true;
}

// A merged range from one element of "merge_cells": a list gives its first
// four elements in order (missing ones 0), anything else the start row only.
// Columns keep the low 16 bits of their 32-bit form.
core::MergedRange merged_range(const Loose& element) {
  std::uint32_t f[4] = {0, 0, 0, 0};
  if (element.kind == Loose::Kind::List) {
    for (std::size_t i = 0; i < 4 && i < element.items.size(); ++i) f[i] = unsigned_form(element.items[i], 32);
  } else {
    f[0] = unsigned_form(element, 32);
  }
  core::MergedRange r;
  r.start_row = f[0];
  r.end_row = f[1];
  r.start_col = static_cast<std::uint16_t>(f[2]);
  r.end_col = static_cast<std::uint16_t>(f[3]);
  return r;
}

bool build_sheet(PyObject* obj, const SheetKeys& sheet_keys, const CellKeys& cell_keys, core::SheetRef& out) {
  Loose name, state, merges;
  if (!read_loose(obj, sheet_keys.name.get(), name)) return false;
  if (!read_loose(obj, sheet_keys.sheet_state.get(), state)) return false;
  if (!read_loose(obj, sheet_keys.merge_cells.get(), merges)) return false;
  py::Owned cells(read_field(obj, sheet_keys.cells.get()));
  if (!cells) return false;
  if (!PyList_Check(cells.get())) return py::raise_cast_error(cells.get(), "list");

  core::SheetRef sheet = core::SheetRef::make(text_or_empty(std::move(name)), text_or_empty(std::move(state)));
  if (merges.kind == Loose::Kind::List) {
    sheet->merge_cells.reserve(merges.items.size());
    for (const Loose& element : merges.items) sheet->merge_cells.push_back(merged_range(element));
  }
  bool ok = walk_list(cells.get(), [&](PyObject* item) {
    core::CellRef cell;
    if (!build_cell(item, cell_keys, cell)) return false;
    core::Cell* c = cell.get();
    sheet->put_cell(c->row(), c->column(), std::move(cell));
    return true;
  });
  if (!ok) return false;
  out = std::move(sheet);
  return true;
}

}  // namespace

bool snapshot_cell(PyObject* obj, core::CellRef& out) {
  return py::guarded<bool>(false, [&] {
    CellKeys keys;
    return keys.ok() && build_cell(obj, keys, out);
  });
}

bool snapshot_cell_list(PyObject* cells, std::vector<core::CellRef>& out) {
  return py::guarded<bool>(false, [&] {
    CellKeys keys;
    return keys.ok() && build_cell_list(cells, keys, out);
  });
}

bool snapshot_sheet(PyObject* obj, core::SheetRef& out) {
  return py::guarded<bool>(false, [&] {
    SheetKeys sheet_keys;
    CellKeys cell_keys;
    return sheet_keys.ok() && cell_keys.ok() && build_sheet(obj, sheet_keys, cell_keys, out);
  });
}

bool snapshot_sheet_list(PyObject* sheets, std::vector<core::SheetRef>& out) {
  return py::guarded<bool>(false, [&] {
    SheetKeys sheet_keys;
    CellKeys cell_keys;
    if (!sheet_keys.ok() || !cell_keys.ok()) return false;
    std::vector<core::SheetRef> built;
    built.reserve(static_cast<std::size_t>(PyList_GET_SIZE(sheets)));
    bool ok = walk_list(sheets, [&](PyObject* item) {
      core::SheetRef sheet;
      if (!build_sheet(item, sheet_keys, cell_keys, sheet)) return false;
      built.push_back(std::move(sheet));
      return true;
    });
    if (!ok) return false;
    out = std::move(built);
    return true;
  });
}

}  // namespace vorka
