#include "bindings/structs/book_ops.h"

#include <string>

#include "bindings/py/convert.h"
#include "bindings/py/long_text.h"
#include "bindings/py/handle.h"
#include "bindings/structs/handles.h"
#include "core/export/json.h"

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
    if (idx >= 0 && static_cast<std::size_t>(idx) < book.sheets.size()) found = book.sheets[static_cast<std::size_t>(idx)];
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

// The document is written into a buffer of its own for each call; once the
// str is made, the buffer goes back to the system.
PyObject* json_text(core::Book& book) {
  core::JsonBuffer buf;
  core::write_book_json(book, buf);
  return py::str_from_long_utf8(buf.data(), buf.size());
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
