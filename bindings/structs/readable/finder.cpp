// vorka.readable.Finder: snapshots of a list of sheet-like objects and the
// searches that pick sheets among them; also create_finder.
#include <string>

#include "bindings/py/convert.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/py/sig.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/structs/readable/snapshot.h"
#include "bindings/structs/search_results.h"
#include "core/search/finder_search.h"

namespace vorka {

namespace {

using FinderHandle = py::Handle<core::Finder>;

// Checks and snapshots `sheets` with the interpreter lock held.
bool snapshot_argument(PyObject* sheets, std::vector<core::SheetRef>& out) {
  // The order matters: the list check runs first, and && stops there on failure, so the snapshot
  // step is reached just for an argument that passed it.
  return py::check_list(sheets, "sheets") && snapshot_sheet_list(sheets, out);
}

// Wraps a finder record in a Python object of the given type and takes over the reference. If the
// allocation fails, the parameter's destructor drops that reference and null is returned.
PyObject* make_handle(PyTypeObject* type, core::FinderRef finder) {
  auto* h = reinterpret_cast<FinderHandle*>(type->tp_alloc(type, 0));
  if (!h) return nullptr;
  // tp_alloc returns zeroed memory in which no C++ constructor has run, so the reference is built
  // in place. A plain assignment would treat those bytes as an existing object.
  new (&h->ref) core::FinderRef(std::move(finder));
  h->use = 0;
  return reinterpret_cast<PyObject*>(h);
}

using FinderSig = py::Sig<"Finder(sheets)">;
// Serves as tp_new. The handle is complete when it returns, since the type defines no tp_init. The
// record is made here with the interpreter lock held, unlike in create_finder.
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::call_tuple<FinderSig>(args, kwargs, [&](auto& p) -> PyObject* {
    std::vector<core::SheetRef> sheets;
    if (!snapshot_argument(p[0], sheets)) return nullptr;
    return make_handle(type, core::FinderRef::make(std::move(sheets)));
  });
}

// Common frame of the finder methods: binds the arguments by S, takes shared use of the handle,
// then passes the record and the bound arguments to `work`. `use` is declared in the same scope,
// so the shared use lasts until `work` has returned its Python result.
template <class S, class Work>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Work work) {
  return py::call<S, "Finder">(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    py::SharedUse use;
    FinderHandle* h = py::take<core::Finder>(self, finder_type(), "Finder", use);
    if (!h) return nullptr;
    // The searches keep the interpreter lock; finders are never written, so
    // a signal handler may run in the middle of one.
    py::SignalChecks checks;
    return work(h->record(), p);
  });
}

using GetSheetIndexSig = py::Sig<"get_sheet_index($self, idx)">;
PyObject* get_sheet_index(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<GetSheetIndexSig>(self, a, n, kw, [](core::Finder& f, auto& p) -> PyObject* {
    std::int32_t idx;
    if (!py::to_i32(p[0], "idx", idx)) return nullptr;
    // A negative index widens to a position far beyond the list.
    const auto pos = static_cast<std::uint32_t>(idx);
    core::SheetRef s;
    {
      core::ReadGuard g(f.lock());
      // With three sheets, index 2 gives the last one. Index -1 has become 4294967295, fails the
      // size test just as 3 does, and leaves `s` empty, so the caller gets None rather than an
      // IndexError or the last sheet.
      if (pos < f.sheets.size()) s = f.sheets[pos];
    }
    // `s` holds its own reference, so the handle can be made after the read guard has ended.
    return s ? new_readable_sheet(std::move(s)) : py::none();
  });
}

using FindSheetByNameSig = py::Sig<"find_sheet_by_name($self, name)">;
PyObject* find_sheet_by_name(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<FindSheetByNameSig>(self, a, n, kw, [](core::Finder& f, auto& p) -> PyObject* {
    std::string_view name;
    if (!py::to_text(p[0], "name", name)) return nullptr;
    core::SheetRef s = core::find_sheet_by_name(f, name);
    return s ? new_readable_sheet(std::move(s)) : py::none();
  });
}

using FindSheetByRegexSig = py::Sig<"find_sheet_by_regex($self, pattern)">;
PyObject* find_sheet_by_regex(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<FindSheetByRegexSig>(self, a, n, kw, [](core::Finder& f, auto& p) -> PyObject* {
    std::string_view pattern;
    if (!py::to_text(p[0], "pattern", pattern)) return nullptr;
    auto r = core::find_sheet_by_regex(f, pattern);
    // An error and a missing match are kept apart: an error from the core becomes a Python
    // exception, while a successful search without a match holds an empty reference and gives None
    // below.
    if (!r.ok()) {
      py::raise_core_error(r.error());
      return nullptr;
    }
    core::SheetRef s = std::move(r).value();
    return s ? new_readable_sheet(std::move(s)) : py::none();
  });
}

// One body for both name-list methods. KeepNamed goes straight to the core search: true for
// get_sheets_with_names, false for get_sheets_without_names.
template <class S, bool KeepNamed>
PyObject* sheets_by_names(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return method<S>(self, a, n, kw, [](core::Finder& f, auto& p) -> PyObject* {
    std::vector<std::string> names;
    if (!py::to_text_list(p[0], "name_list", names)) return nullptr;
    auto sheets = core::sheets_by_names(f, names, KeepNamed);
    // list_of moves the references out of this local vector. An empty result gives an empty list,
    // not None.
    return list_of(sheets, new_readable_sheet);
  });
}

using GetSheetsWithNamesSig = py::Sig<"get_sheets_with_names($self, name_list)">;
using GetSheetsWithoutNamesSig = py::Sig<"get_sheets_without_names($self, name_list)">;

PyObject* sheets(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    FinderHandle* h = py::take<core::Finder>(self, finder_type(), "Finder", use);
    if (!h) return nullptr;
    std::vector<core::SheetRef> refs;
    {
      core::ReadGuard g(h->record().lock());
      // The vector is copied because list_of moves references out of what it is given; handing it
      // the record's own vector would empty the finder. The copies also keep the sheets alive once
      // the guard ends. Each read of the attribute builds a new list with new handles.
      refs = h->record().sheets;
    }
    return list_of(refs, new_readable_sheet);
  });
}

PyObject* repr(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    py::SharedUse use;
    FinderHandle* h = py::take<core::Finder>(self, finder_type(), "Finder", use);
    if (!h) return nullptr;
    std::size_t count;
    {
      core::ReadGuard g(h->record().lock());
      count = h->record().sheets.size();
    }
    py::Owned qualname(PyType_GetQualName(Py_TYPE(self)));
    if (!qualname) return nullptr;
    // "%U" takes a Python string object and "%zu" a size_t, so three sheets read "Finder, sheets:
    // 3".
    return PyUnicode_FromFormat("%U, sheets: %zu", qualname.get(), count);
  });
}

PyGetSetDef kGetSet[] = {{"sheets", sheets, nullptr, nullptr, nullptr}, {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef kMethods[] = {
    py::def<GetSheetIndexSig>(get_sheet_index),
    py::def<FindSheetByNameSig>(find_sheet_by_name),
    py::def<FindSheetByRegexSig>(find_sheet_by_regex),
    py::def<GetSheetsWithNamesSig>(sheets_by_names<GetSheetsWithNamesSig, true>),
    py::def<GetSheetsWithoutNamesSig>(sheets_by_names<GetSheetsWithoutNamesSig, false>),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(construct)},
    {Py_tp_dealloc, reinterpret_cast<void*>(py::handle_dealloc<core::Finder, &core::cells_freed_with>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(FinderSig::doc)},
    {0, nullptr},
};

// Instantiation is allowed here, unlike for the cell and sheet handles, because `construct` can
// build a complete finder from its argument.
PyType_Spec kSpec = {"vorka.readable.Finder", sizeof(FinderHandle), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                     kSlots};

}  // namespace

PyTypeObject* finder_type() {
  static PyTypeObject* type = py::make_type(&kSpec, true);
  return type;
}

namespace {

// create_finder(sheets): snapshots with the interpreter lock held, then
// builds the finder record without it.
using CreateFinderSig = py::Sig<"create_finder(sheets)">;
PyObject* create_finder(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::call<CreateFinderSig>(args, nargs, kwnames, [&](auto& p) -> PyObject* {
    std::vector<core::SheetRef> sheets;
    if (!snapshot_argument(p[0], sheets)) return nullptr;
    // The lambda works on the core references in `sheets` and touches no Python object, so it can
    // run unlocked. make_handle allocates a Python object and therefore waits until the lock is
    // held again.
    core::FinderRef finder = py::without_gil([&] { return core::FinderRef::make(std::move(sheets)); });
    return make_handle(finder_type(), std::move(finder));
  });
}

}  // namespace

// create_finder has internal linkage, so this function hands its table entry to the module's
// function list.
PyMethodDef create_finder_method() { return py::def<CreateFinderSig>(create_finder); }

}  // namespace vorka
