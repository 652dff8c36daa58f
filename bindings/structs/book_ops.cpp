#include "bindings/structs/book_ops.h"

#include <cstdint>
#include <string>

#include "bindings/py/convert.h"
#include "bindings/py/handle.h"
#include "bindings/structs/handles.h"
#include "core/export/json.h"
#include "core/large_alloc.h"

namespace vorka::book_ops {

PyObject* sheets(core::Book& book) {
  std::vector<core::SheetRef> refs;
  {
    core::ReadGuard g(book.lock());
    refs = book.sheets;
  }
  return list_of(refs, new_sheet);
}

PyObject* add_sheet(core::Book& book, PyObject* name_obj, PyObject* state_obj) {
  std::string_view name, state = "visible";
  if (!py::to_text(name_obj, "name", name)) return nullptr;
  if (state_obj && !py::to_text(state_obj, "sheet_state", state)) return nullptr;
  auto sheet = core::SheetRef::make(std::string(name), std::string(state));
  {
    core::WriteGuard g(book.lock());
    book.sheets.push_back(sheet);
  }
  return new_sheet(std::move(sheet));
}

PyObject* copy_sheet(core::Book& book, PyObject* sheet_obj) {
  if (!py::check_instance(sheet_obj, sheet_type(), "Sheet", "sheet")) return nullptr;
  core::Sheet& source = reinterpret_cast<py::Handle<core::Sheet>*>(sheet_obj)->record();
  core::SheetRef copy;
  {
    core::WriteGuard g(book.lock());
    std::string name = "Sheet " + std::to_string(book.sheets.size() + 1);
    {
      core::ReadGuard s(source.lock());
      copy = source.copy_as(std::move(name));
    }
    book.sheets.push_back(copy);
  }
  return new_sheet(std::move(copy));
}

PyObject* get_sheet_index(core::Book& book, PyObject* idx_obj) {
  std::int32_t idx;
  if (!py::to_i32(idx_obj, "idx", idx)) return nullptr;
  core::SheetRef found;
  {
    core::ReadGuard g(book.lock());
    if (idx >= 0 && static_cast<std::size_t>(idx) < book.sheets.size())
      found = book.sheets[static_cast<std::size_t>(idx)];
  }
  return found ? new_sheet(std::move(found)) : py::none();
}

PyObject* get_sheet_name(core::Book& book, PyObject* name_obj) {
  std::string_view name;
  if (!py::to_text(name_obj, "name", name)) return nullptr;
  core::SheetRef found;
  {
    core::ReadGuard g(book.lock());
    for (const auto& s : book.sheets) {
      core::ReadGuard sg(s->lock());
      if (s->name == name) {
        found = s;
        break;
      }
    }
  }
  return found ? new_sheet(std::move(found)) : py::none();
}

namespace {

// Below this size a str is not worth the huge-page hint: its few thousand
// page faults cost little next to a system call.
constexpr std::size_t kHugeAtLeast = std::size_t{8} << 20;

// The document is measured, then written straight into a str of its length
// and width: no UTF-8 copy to convert. A document with malformed text (which
// the records never hold) goes through the interpreter's decoder instead, so
// that it fails as decoding it would.
//
// The cells' read locks are left out: this thread holds the interpreter lock
// from measuring to writing, and every write of a cell happens under it (the
// work that runs without it only reads existing records, or builds new books
// that no other code sees until they are complete).
PyObject* json_text(core::Book& book) {
  core::JsonDocument doc(book, core::JsonDocument::CellLocks::WritersExcluded);
  if (!doc.well_formed()) {
    core::JsonBuffer buf(doc.utf8_size(), '\0');
    doc.write_utf8(buf.data());
    return PyUnicode_DecodeUTF8(buf.data(), static_cast<Py_ssize_t>(buf.size()), "surrogatepass");
  }
  const char32_t max_char = doc.max_char();
  py::Owned text(PyUnicode_New(static_cast<Py_ssize_t>(doc.length()), static_cast<Py_UCS4>(max_char)));
  if (!text) return nullptr;
  // A str of many megabytes lives in memory the allocator has just mapped
  // and nobody has touched, and writing it maps every page in: each block of
  // the document does that for its own pages in one system call before
  // writing them. A large str is advised as huge pages (a hint the system
  // may ignore): one fault per 2 MiB rather than per 4 KiB. Measured side by
  // side on the 1,000,000-cell mix (a 119 MB str), repeated calls took 79
  // against 106 ns/cell with the hint on the virtual machines this project
  // runs on; one earlier host was 1.35x faster without it, since its
  // hypervisor backed a guest's huge pages only on first touch.
  if (const std::size_t bytes = doc.length() * static_cast<std::size_t>(PyUnicode_KIND(text.get()));
      bytes >= kHugeAtLeast)
    core::advise_huge_pages(PyUnicode_DATA(text.get()), bytes);
  constexpr bool kFresh = true;
  switch (PyUnicode_KIND(text.get())) {
    case PyUnicode_1BYTE_KIND:
      if (max_char <= 0x7F) doc.write_utf8(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get())), kFresh);
      else doc.write_latin1(PyUnicode_1BYTE_DATA(text.get()), kFresh);
      break;
    case PyUnicode_2BYTE_KIND: doc.write_ucs2(PyUnicode_2BYTE_DATA(text.get()), kFresh); break;
    default: doc.write_ucs4(PyUnicode_4BYTE_DATA(text.get()), kFresh); break;
  }
  return text.release();
}

}  // namespace

PyObject* to_json(core::Book& book) { return json_text(book); }

PyObject* to_dict(core::Book& book) {
  py::Owned text(json_text(book));
  if (!text) return nullptr;
  py::Owned json(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  py::Owned loads(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return nullptr;
  return PyObject_CallOneArg(loads.get(), text.get());
}

std::size_t sheet_count(core::Book& book) {
  core::ReadGuard g(book.lock());
  return book.sheets.size();
}

}  // namespace vorka::book_ops
