// Pieces shared by Sheet and ReadableSheet.
#include <atomic>
#include <cstdint>

#include "bindings/py/convert.h"
#include "bindings/structs/sheet_methods.h"

namespace vorka {

PyObject* merged_ranges_list(const std::vector<core::MergedRange>& ranges) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ranges.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto& r = ranges[i];
    PyObject* t = Py_BuildValue("(kkHH)", static_cast<unsigned long>(r.start_row),
                                static_cast<unsigned long>(r.end_row), r.start_col, r.end_col);
    if (!t) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
  }
  return list;
}

PyObject* merged_ranges_of(const core::Sheet& sheet) {
  std::vector<core::MergedRange> ranges;
  {
    core::ReadGuard g(sheet.lock());
    ranges = sheet.merge_cells;
  }
  return merged_ranges_list(ranges);
}

std::vector<core::CellRef> sorted_cell_refs(const core::Sheet& sheet) {
  std::vector<core::CellRef> refs;
  core::ReadGuard g(sheet.lock());
  auto sorted = sheet.sorted();
  refs.reserve(sorted->cells.size());
  for (core::Cell* c : sorted->cells) refs.push_back(core::CellRef::share(c));
  return refs;
}

std::string value_at(const core::Sheet& sheet, std::uint32_t row, std::uint16_t col) {
  core::ReadGuard g(sheet.lock());
  const core::Cell* c = sheet.cells.find(core::make_key(row, col));
  if (!c) return {};
  core::ReadGuard cg(c->lock());
  char buf[core::kValueTextBuffer];
  return std::string(c->value_text(buf));
}

namespace {
thread_local const SheetSearch* t_searches = nullptr;
// Searches in progress on any thread. While there are none, which is nearly
// always when cells are written, sheet_busy_here() answers without reading
// the thread-local list: in a shared library every such read is a call.
// A thread always sees its own searches counted.
std::atomic<std::uint32_t> g_searches{0};
}  // namespace

SheetSearch::SheetSearch(const core::Sheet& sheet) : sheet_(&sheet), outer_(t_searches) {
  g_searches.fetch_add(1, std::memory_order_relaxed);
  t_searches = this;
}

SheetSearch::~SheetSearch() {
  t_searches = outer_;
  g_searches.fetch_sub(1, std::memory_order_relaxed);
}

bool sheet_busy_here(const core::Sheet& sheet) {
  if (g_searches.load(std::memory_order_relaxed) == 0) return false;
  for (const SheetSearch* s = t_searches; s; s = s->outer_) {
    if (s->sheet_ == &sheet) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return true;
    }
  }
  return false;
}

}  // namespace vorka
