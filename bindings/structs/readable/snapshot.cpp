// Snapshot builders: Python objects read field by field into fresh cell and
// sheet records.
//
// Every field is first classified into a Loose value (none, boolean, 64-bit
// integer, float, text or a list of Loose values) and then converted to the
// form its record field needs: a text (with or without absence) or an
// unsigned number of 32 or 16 bits. Records under construction belong to
// nobody else yet, so they are filled without taking their locks.
#include "bindings/structs/readable/snapshot.h"

#include <structmember.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/structs/handles.h"
#include "core/parallel/parallel.h"
#include "core/structs/value.h"
#include "core/utf8.h"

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
  char buf[4];
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (core::utf8::is_surrogate(c)) c = 0xFFFD;
    out.append(buf, static_cast<std::size_t>(core::utf8::put(c, buf) - buf));
  }
  return true;
}

// The UTF-8 form of a str, written into `out` from the str's own storage.
// PyUnicode_AsUTF8AndSize would attach a cached copy to every non-ASCII str
// it is asked about, which stays as long as the caller's str lives. A lone
// surrogate fails with the codec's own UnicodeEncodeError.
bool str_utf8(PyObject* s, std::string& out) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(s) < 0) return false;
#endif
  if (py::encode_str(s, out)) return true;
  // A lone surrogate: the codec reports it, and fails without caching anything.
  if (!PyUnicode_AsUTF8AndSize(s, nullptr)) return false;
  PyErr_SetString(PyExc_SystemError, "a str with a lone surrogate encoded as UTF-8");
  return false;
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
    out.kind = Loose::Kind::Text;
    return str_utf8(x, out.text);
  }
  if (PyList_Check(x)) {
    // Reading the elements may run Python code that drops the list.
    py::Owned keep(Py_NewRef(x));
    // A list that contains itself would recurse without end.
    if (depth >= kMaxListNesting) {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while reading a list field");
      return false;
    }
    if (Py_EnterRecursiveCall(" while reading a list field")) return false;
    out.kind = Loose::Kind::List;
    out.items.clear();
    bool ok = walk_list(x, [&](PyObject* item) {
      out.items.emplace_back();
      return classify(item, out.items.back(), depth + 1);
    });
    Py_LeaveRecursiveCall();
    return ok;
  }
  // str() runs Python code, which may drop x meanwhile.
  py::Owned keep(Py_NewRef(x));
  py::Owned s(PyObject_Str(x));
  if (!s) return false;
  out.kind = Loose::Kind::Text;
  if (str_utf8(s.get(), out.text)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  return utf8_replacing(s.get(), out.text);
}

// Text form with absence as empty text, appended to `out`.
void append_text(const Loose& v, std::string& out) {
  char buf[core::kValueTextBuffer];
  switch (v.kind) {
    case Loose::Kind::None: break;
    case Loose::Kind::Boolean: out += v.boolean ? "true" : "false"; break;
    case Loose::Kind::Integer: out.append(buf, core::integer_text(v.integer, buf)); break;
    case Loose::Kind::Float: out.append(buf, core::number_text(v.number, buf)); break;
    case Loose::Kind::Text: out += v.text; break;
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
    case Loose::Kind::List: return 0;
    case Loose::Kind::Boolean: return v.boolean ? 1 : 0;
    case Loose::Kind::Integer: return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.integer)) & max;
    case Loose::Kind::Float: {
      double d = v.number;
      if (std::isnan(d)) return 0;
      if (d <= 0.0) return 0;
      if (d >= static_cast<double>(max)) return max;
      return static_cast<std::uint32_t>(d);
    }
    case Loose::Kind::Text: return parse_unsigned(v.text, max);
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

#if defined(Py_T_OBJECT_EX)
constexpr int kObjectMember = Py_T_OBJECT_EX;
#else
constexpr int kObjectMember = T_OBJECT_EX;
#endif
#if defined(Py_AUDIT_READ)
constexpr int kAuditedMember = Py_AUDIT_READ;
#else
constexpr int kAuditedMember = PY_AUDIT_READ;
#endif

constexpr int kFields = 6;
enum { kRow, kColumn, kValue, kFormula, kDataType, kStyle };
using Fields = Loose[kFields];

// Where the six fields of the instances of one class live when they are all
// __slots__ (member descriptors under plain attribute access). Valid while
// the class keeps the version tag it had, which the interpreter resets on
// every change to the class or its bases.
struct Layout {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;
  Py_ssize_t offsets[kFields] = {};

  bool fits(PyTypeObject* t) const { return t == type && version != 0 && t->tp_version_tag == version; }
};

// Reusable buffers of the texts that are formatted rather than copied.
struct Scratch {
  std::string code, value, formula, style;
};

// The text form with absence as empty text: a text in place, anything else
// formatted into `scratch`.
std::string_view text_view(const Loose& v, std::string& scratch) {
  if (v.kind == Loose::Kind::Text) return v.text;
  scratch.clear();
  append_text(v, scratch);
  return scratch;
}

// The record from the six converted fields, made in `block` (a cell block
// of the pool) or allocated when that is null. A long value text comes from
// `arena` when there is one (records that are dropped together).
core::CellRef make_cell(const Fields& fields, Scratch& scratch, core::Cell::TextArena* arena, void* block = nullptr) {
  const std::uint32_t row = unsigned_form(fields[kRow], 32);
  const auto column = static_cast<std::uint16_t>(unsigned_form(fields[kColumn], 16));
  const std::string_view code = text_view(fields[kDataType], scratch.code);
  core::CellRef cell = core::CellRef::adopt(block ? new (block) core::Cell(row, column) : new core::Cell(row, column));
  const Loose& value = fields[kValue];
  switch (value.kind) {
    case Loose::Kind::None: break;
    case Loose::Kind::Text:
      if (code == "s") arena ? cell->set_text(value.text, *arena) : cell->set_text(value.text);
      else cell->set_value(core::value_from_text(value.text));
      break;
    case Loose::Kind::Integer:
      // The digits of an integer within 32 bits read back as that integer.
      if (code != "s" && value.integer >= INT32_MIN && value.integer <= INT32_MAX) {
        cell->set_integer(static_cast<std::int32_t>(value.integer));
        break;
      }
      [[fallthrough]];
    case Loose::Kind::Float:
      // The shortest digits of a finite double read back as that double, or
      // as an integer when it is a whole number within 32 bits.
      if (value.kind == Loose::Kind::Float && code != "s" && std::isfinite(value.number)) {
        const double d = value.number;
        if (d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0)
          cell->set_integer(static_cast<std::int32_t>(d));
        else cell->set_number(d);
        break;
      }
      [[fallthrough]];
    default: {
      const std::string_view t = text_view(value, scratch.value);
      if (code == "s") arena ? cell->set_text(t, *arena) : cell->set_text(t);
      else cell->set_value(core::value_from_text(t));
    }
  }
  cell->set_data_type(code);
  if (fields[kFormula].kind != Loose::Kind::None) cell->set_formula(text_view(fields[kFormula], scratch.formula));
  if (fields[kStyle].kind != Loose::Kind::None) cell->set_style(text_view(fields[kStyle], scratch.style));
  return cell;
}

// ---- the quick reading ----------------------------------------------------
//
// Most cell sources are exact dicts with str keys, or objects of one
// class with __slots__, whose fields hold None, int, float or str. Such a
// source is read without a single call into Python code, so its reading
// cannot have any effect: reading it earlier, or on another thread while the
// calling thread holds the interpreter lock (so that nothing can change any
// object meanwhile), gives exactly what reading it in its turn gives. The
// functions below only look at objects: they take no references, set no
// exception and say "no" to anything else, which then goes the ordinary way.

// A plain value of exact type, classified; false for anything else (also
// for an int beyond 64 bits and a str holding a lone surrogate, whose errors
// the ordinary way raises).
bool classify_quick(PyObject* x, Loose& out) {
  if (x == Py_None) {
    out.kind = Loose::Kind::None;
  } else if (x == Py_True || x == Py_False) {
    out.kind = Loose::Kind::Boolean;
    out.boolean = x == Py_True;
  } else if (PyLong_CheckExact(x)) {
    out.kind = Loose::Kind::Integer;
    // Row and column numbers and most values fit in one digit of the
    // interpreter's representation.
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(x))) {
      out.integer = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(x));
      return true;
    }
#else
    const Py_ssize_t size = Py_SIZE(x);
    if (size >= -1 && size <= 1) {
      out.integer = size * static_cast<long long>(reinterpret_cast<PyLongObject*>(x)->ob_digit[0]);
      return true;
    }
#endif
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow) return false;
    out.integer = v;
  } else if (PyFloat_CheckExact(x)) {
    out.kind = Loose::Kind::Float;
    out.number = PyFloat_AS_DOUBLE(x);
  } else if (PyUnicode_CheckExact(x)) {
    if (!py::encode_str(x, out.text)) return false;
    out.kind = Loose::Kind::Text;
  } else {
    return false;
  }
  return true;
}

// True when str `s` holds the same characters as `ascii`, an ASCII str.
bool same_ascii_text(PyObject* s, PyObject* ascii) {
#if PY_VERSION_HEX < 0x030C0000
  if (!PyUnicode_IS_READY(s)) return false;
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(ascii);
  return PyUnicode_IS_ASCII(s) && PyUnicode_GET_LENGTH(s) == n &&
         std::memcmp(PyUnicode_DATA(s), PyUnicode_DATA(ascii), static_cast<std::size_t>(n)) == 0;
}

// The items of an exact dict, walked without a call per item where the
// interpreter's table layout is known: on 3.11 to 3.13 (with the interpreter
// lock) a combined table keeps its keys and values in an entry array after
// the hash index, in insertion order, and a deleted item leaves an entry
// whose value is null. That is the order and the skipping PyDict_Next has.
// Split tables (instance dicts) and other versions go through PyDict_Next.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define VORKA_DICT_TABLE 1
struct KeyTableHeader {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  std::uint8_t kind;  // 0: any keys (hash, key, value); 1: str keys (key, value); 2: split
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
};
static_assert(sizeof(KeyTableHeader) == 32);

struct TableEntries {
  const char* first = nullptr;
  std::size_t stride = 0;
  std::size_t key_at = 0;
  std::size_t count = 0;
  PyObject* key(std::size_t i) const { return *reinterpret_cast<PyObject* const*>(first + i * stride + key_at); }
  PyObject* value(std::size_t i) const {
    return *reinterpret_cast<PyObject* const*>(first + i * stride + key_at + sizeof(PyObject*));
  }
};

// The entry array of a combined table; false for a split one.
inline bool table_entries(PyObject* dict, TableEntries& out) {
  const auto* d = reinterpret_cast<const PyDictObject*>(dict);
  if (d->ma_values) return false;
  const auto* keys = reinterpret_cast<const KeyTableHeader*>(d->ma_keys);
  if (keys->kind > 1) return false;
  out.first = reinterpret_cast<const char*>(keys) + sizeof(KeyTableHeader) + (std::size_t{1} << keys->log2_index_bytes);
  out.stride = keys->kind == 0 ? 3 * sizeof(PyObject*) : 2 * sizeof(PyObject*);
  out.key_at = keys->kind == 0 ? sizeof(PyObject*) : 0;
  out.count = static_cast<std::size_t>(keys->nentries);
  return true;
}
#endif

// Calls `take(key, value)` for the items of exact dict `dict` in order
// until it returns false.
template <class Take>
inline void each_item(PyObject* dict, Take&& take) {
#ifdef VORKA_DICT_TABLE
  TableEntries e;
  if (table_entries(dict, e)) {
    for (std::size_t i = 0; i < e.count; ++i) {
      PyObject* v = e.value(i);
      if (v && !take(e.key(i), v)) return;
    }
    return;
  }
#endif
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v))
    if (!take(k, v)) return;
}

// The six fields of `obj` when it is an exact dict whose keys are all
// exact strs, or an instance of the class of `layout`, and
// every field is a plain value; false otherwise.
bool read_quick(PyObject* obj, PyObject* const (&names)[kFields], const Layout& layout, Fields& out) {
  PyObject* found[kFields] = {};
  if (PyDict_CheckExact(obj)) {
    int hits = 0;
    bool refused = false;
    each_item(obj, [&](PyObject* k, PyObject* v) {
      int i = 0;
      while (i < kFields && k != names[i]) ++i;
      if (i == kFields) {
        // Not one of the names themselves, as in dicts that json.loads or
        // dict(zip(...)) made: an exact str is compared by its characters,
        // which is what the lookup would do. Any other key could compare
        // equal to a name through Python code.
        if (!PyUnicode_CheckExact(k)) {
          refused = true;
          return false;
        }
        i = 0;
        while (i < kFields && !same_ascii_text(k, names[i])) ++i;
        if (i == kFields) return true;
      }
      if (!found[i]) ++hits;
      found[i] = v;
      return hits != kFields;
    });
    if (refused || hits != kFields) return false;
  } else if (layout.fits(Py_TYPE(obj))) {
    for (int i = 0; i < kFields; ++i) {
      found[i] = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + layout.offsets[i]);
      if (!found[i]) return false;  // unset: reading it raises AttributeError
    }
  } else {
    return false;
  }
  for (int i = 0; i < kFields; ++i)
    if (!classify_quick(found[i], out[i])) return false;
  return true;
}

// Sources are scattered over the heap, and so are their field values:
// reading a list of them waits on memory for most of its time. Before the
// source at position i is read, the memory of the ones a little further on
// is asked for in three steps, each needing what the one before brought in:
// the source object, then its dict's entry table, then (for an object with
// slots) the field values. The distances suit sources spread over a heap
// that has served other large data first, as in a report process: there,
// twelve sources ahead left most misses exposed, and forty took 10 to 15%
// off a search over 100,000 cells (sixty-four gained nothing more).
constexpr std::size_t kAheadObject = 40, kAheadTable = 28, kAheadValues = 14;

inline void prefetch_lines(const void* p, int lines) {
  for (int l = 0; l < lines; ++l) __builtin_prefetch(static_cast<const char*>(p) + 64 * l);
}

// Asks for the values of a small exact dict whose table has come in.
// (Without the table layout, finding them costs more than waiting.)
inline void prefetch_dict_values(PyObject* dict) {
#ifdef VORKA_DICT_TABLE
  TableEntries e;
  if (table_entries(dict, e) && e.count <= 8)
    for (std::size_t f = 0; f < e.count; ++f) __builtin_prefetch(e.value(f));
#else
  (void)dict;
#endif
}

void prefetch_ahead(PyObject* list, std::size_t i, std::size_t n, const Layout& layout) {
  if (i + kAheadObject < n) __builtin_prefetch(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i + kAheadObject)));
  if (i + kAheadTable < n) {
    PyObject* o = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i + kAheadTable));
    if (PyDict_CheckExact(o)) prefetch_lines(reinterpret_cast<PyDictObject*>(o)->ma_keys, 3);
  }
  if (i + kAheadValues < n) {
    PyObject* o = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i + kAheadValues));
    if (PyDict_CheckExact(o)) {
      prefetch_dict_values(o);
    } else if (layout.fits(Py_TYPE(o))) {
      for (int f = 0; f < kFields; ++f)
        __builtin_prefetch(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + layout.offsets[f]));
    }
  }
}

// The same memory brought in for a run of sources at once, before they are
// read: each step is a short loop whose loads do not depend on one another,
// so the processor has many misses in flight, where the read itself waits
// for them one source at a time.
constexpr std::size_t kGather = 32;

void gather(PyObject* list, std::size_t begin, std::size_t end, const Layout& layout) {
  PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item + begin;
  const std::size_t n = end - begin;
  for (std::size_t j = 0; j < n; ++j) __builtin_prefetch(items[j]);
  const void* tables[kGather];
  for (std::size_t j = 0; j < n; ++j) {
    PyObject* o = items[j];
    tables[j] = nullptr;
    if (PyDict_CheckExact(o)) {
      tables[j] = reinterpret_cast<PyDictObject*>(o)->ma_keys;
      prefetch_lines(tables[j], 3);
    } else if (layout.fits(Py_TYPE(o))) {
      for (int f = 0; f < kFields; ++f)
        __builtin_prefetch(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + layout.offsets[f]));
    }
  }
  for (std::size_t j = 0; j < n; ++j)
    if (tables[j]) prefetch_dict_values(items[j]);
}

// ---- the ordinary reading -------------------------------------------------

// Reads the six fields of cell sources into cell records, in field order,
// the first failure ending the read. Sources that read_quick takes are read
// that way (the same objects, without lookups); everything else through the
// field read.
class CellReader {
 public:
  // With `call_scoped`, long value texts come from text arenas: for records
  // that go when the call ends, but for the few it hands out, which first
  // take their texts over (Cell::own_text).
  explicit CellReader(bool call_scoped = false)
      : call_scoped_(call_scoped), names_{keys_.row.get(),     keys_.column.get(),    keys_.value.get(),
                                          keys_.formula.get(), keys_.data_type.get(), keys_.style_id.get()} {}

  bool ok() const { return keys_.ok(); }
  bool call_scoped() const { return call_scoped_; }
  PyObject* const (&names() const)[kFields] { return names_; }
  const Layout& layout() const { return layout_; }
  // True once a read may have run Python code (an attribute hook, a
  // property, str() of some object, a key comparison): objects may have
  // changed since.
  bool may_have_run_code() const { return ran_code_; }
  void forget_code() { ran_code_ = false; }

  bool read(PyObject* obj, core::CellRef& out) {
    if (!read_quick(obj, names_, layout_, fields_)) {
      ran_code_ = true;
      for (int i = 0; i < kFields; ++i)
        if (!read_loose(obj, names_[i], fields_[i])) return false;
      learn(Py_TYPE(obj));
    }
    out = make_cell(fields_, scratch_, call_scoped_ ? &arena_ : nullptr);
    return true;
  }

  // Remembers where the fields of the instances of `type` live when they
  // are all plain slots of that class. Looks only at the dicts of the class
  // and its bases.
  void learn(PyTypeObject* type) {
    if (layout_.fits(type) || (type == refused_ && type->tp_version_tag == refused_version_)) return;
    refused_ = type;
    refused_version_ = type->tp_version_tag;
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_version_tag == 0 || !type->tp_mro) return;
    Layout l;
    l.type = type;
    l.version = type->tp_version_tag;
    PyObject* mro = type->tp_mro;
    for (int i = 0; i < kFields; ++i) {
      // The first class in method resolution order that names the field is
      // the one attribute access uses.
      PyObject* descr = nullptr;
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(mro) && !descr; ++j) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, j))->tp_dict;
        if (!dict) continue;
        descr = PyDict_GetItemWithError(dict, names_[i]);
        if (!descr && PyErr_Occurred()) {
          PyErr_Clear();
          return;
        }
      }
      if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return;
      const PyMemberDef* m = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
      if (m->type != kObjectMember || (m->flags & kAuditedMember)) return;
      l.offsets[i] = m->offset;
    }
    if (type->tp_version_tag != l.version) return;
    layout_ = l;
  }

 private:
  bool call_scoped_;
  CellKeys keys_;
  PyObject* const names_[kFields];
  // Kept from one source to the next, so that their text buffers are reused.
  Fields fields_;
  Scratch scratch_;
  core::Cell::TextArena arena_;
  Layout layout_;
  // The last class found not to have the six slots, so that a list of such
  // objects does not ask again for every element.
  PyTypeObject* refused_ = nullptr;
  unsigned int refused_version_ = 0;
  bool ran_code_ = false;
};

// Below this many elements a list is read on the calling thread alone.
constexpr std::size_t kParallelRead = 8192;
constexpr std::size_t kReadBlock = 2048;

// The records of the elements of `list` that read_quick takes, made on the
// worker pool while the calling thread holds the interpreter lock (no other
// Python code runs meanwhile, so no object changes); null for the others.
// `complete` tells whether every element was read.
std::vector<core::CellRef> read_quick_in_parallel(PyObject* list, const CellReader& reader, bool& complete) {
  const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(list));
  std::vector<core::CellRef> quick(n);
  complete = false;
  if (n < kParallelRead || core::pool_concurrency() <= 1) return quick;
  std::atomic<std::size_t> read{0};
  // No check on the way: it could run a signal handler, that is Python
  // code, while the workers read objects. The work is short and bounded.
  core::CheckScope no_checks(nullptr, nullptr);
  const auto& names = reader.names();
  const Layout layout = reader.layout();
  core::for_each_index((n + kReadBlock - 1) / kReadBlock, [&](std::size_t b) {
    const std::size_t begin = b * kReadBlock, end = std::min(n, begin + kReadBlock);
    Fields fields;
    Scratch scratch;
    core::Cell::TextArena arena;
    void* blocks[kReadBlock];
    const std::size_t count = end - begin;
    core::Cell::take_blocks(blocks, count);
    std::size_t used = 0;
    try {
      for (std::size_t g = begin; g < end; g += kGather) {
        const std::size_t g_end = std::min(end, g + kGather);
        gather(list, g, g_end, layout);
        for (std::size_t i = g; i < g_end; ++i) {
          if (read_quick(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)), names, layout, fields))
            quick[i] = make_cell(fields, scratch, reader.call_scoped() ? &arena : nullptr, blocks[used++]);
        }
      }
    } catch (...) {
      core::Cell::return_blocks(blocks + used, count - used);
      throw;
    }
    core::Cell::return_blocks(blocks + used, count - used);
    read.fetch_add(used, std::memory_order_relaxed);
  });
  complete = read.load(std::memory_order_relaxed) == n;
  return quick;
}

// The cell records of the elements of `cells`, in list order, read as the
// list walk says. With `share_readable`, a ReadableCell element gives the
// record it wraps. Large lists are first read the quick way on the worker
// pool; those records are taken as long as no element read the ordinary way
// may have run Python code, and every element after that is read in its turn.
bool read_cells(PyObject* cells, CellReader& reader, bool share_readable, std::vector<core::CellRef>& out) {
  const Py_ssize_t start_len = PyList_GET_SIZE(cells);
  if (start_len > 0 && !PyDict_CheckExact(PyList_GET_ITEM(cells, 0))) reader.learn(Py_TYPE(PyList_GET_ITEM(cells, 0)));
  bool complete;
  std::vector<core::CellRef> quick = read_quick_in_parallel(cells, reader, complete);
  reader.forget_code();  // whatever ran before, the quick records saw its effects
  if (complete) {
    // No element ran code, so the list is as it was.
    out = std::move(quick);
    return true;
  }
  std::vector<core::CellRef> built;
  built.reserve(static_cast<std::size_t>(start_len));
  for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(cells); ++i) {
    if (!reader.may_have_run_code() && quick[static_cast<std::size_t>(i)]) {
      built.push_back(std::move(quick[static_cast<std::size_t>(i)]));
      continue;
    }
    if (!reader.may_have_run_code())
      prefetch_ahead(cells, static_cast<std::size_t>(i), static_cast<std::size_t>(start_len), reader.layout());
    py::Owned item(Py_NewRef(PyList_GET_ITEM(cells, i)));
    if (share_readable) {
      if (core::Cell* shared = readable_cell_record(item.get())) {
        built.push_back(core::CellRef::share(shared));
        continue;
      }
    }
    core::CellRef cell;
    if (!reader.read(item.get(), cell)) return false;
    built.push_back(std::move(cell));
  }
  out = std::move(built);
  return true;
}

bool build_cell_list(PyObject* cells, CellReader& reader, std::vector<core::CellRef>& out) {
  return read_cells(cells, reader, true, out);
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

// A sheet record whose cells are read but not yet in its map.
struct PendingSheet {
  core::SheetRef sheet;
  std::vector<core::CellRef> cells;
};

// Fills the cell maps of sheets read by build_sheet: without the interpreter
// lock (nothing here touches a Python object) and one sheet per thread.
void fill_maps(std::vector<PendingSheet>& pending) {
  py::without_gil([&] {
    core::for_each_index(pending.size(), [&](std::size_t i) { pending[i].sheet->put_cells(pending[i].cells); });
    return true;
  });
}

bool build_sheet(PyObject* obj, const SheetKeys& sheet_keys, CellReader& reader, PendingSheet& out) {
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
  if (!read_cells(cells.get(), reader, false, out.cells)) return false;
  out.sheet = std::move(sheet);
  return true;
}

}  // namespace

bool snapshot_cell(PyObject* obj, core::CellRef& out) {
  return py::guarded<bool>(false, [&] {
    CellReader reader;
    return reader.ok() && reader.read(obj, out);
  });
}

bool snapshot_cell_list(PyObject* cells, std::vector<core::CellRef>& out) {
  return py::guarded<bool>(false, [&] {
    CellReader reader(true);
    return reader.ok() && build_cell_list(cells, reader, out);
  });
}

bool snapshot_sheet(PyObject* obj, core::SheetRef& out) {
  return py::guarded<bool>(false, [&] {
    SheetKeys sheet_keys;
    CellReader reader;
    std::vector<PendingSheet> pending(1);
    if (!sheet_keys.ok() || !reader.ok() || !build_sheet(obj, sheet_keys, reader, pending[0])) return false;
    fill_maps(pending);
    out = std::move(pending[0].sheet);
    return true;
  });
}

bool snapshot_sheet_list(PyObject* sheets, std::vector<core::SheetRef>& out) {
  return py::guarded<bool>(false, [&] {
    SheetKeys sheet_keys;
    CellReader reader;
    if (!sheet_keys.ok() || !reader.ok()) return false;
    std::vector<PendingSheet> pending;
    pending.reserve(static_cast<std::size_t>(PyList_GET_SIZE(sheets)));
    bool ok = walk_list(sheets, [&](PyObject* item) {
      pending.emplace_back();
      return build_sheet(item, sheet_keys, reader, pending.back());
    });
    if (!ok) return false;
    fill_maps(pending);
    std::vector<core::SheetRef> built;
    built.reserve(pending.size());
    for (PendingSheet& p : pending) built.push_back(std::move(p.sheet));
    out = std::move(built);
    return true;
  });
}

}  // namespace vorka
