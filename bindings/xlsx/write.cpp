// The native entry points behind vorka.xlsx.write and vorka.xlsx.read:
// private functions of _vorka (their names start with "_", so they stay out
// of __all__). The package module checks the arguments and the style
// formats, opens the new file of a target path when asked (or writes bytes
// to a file object) and gets the bytes of a source; these functions
// generate, write to the file descriptor they are handed, and read.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/gil.h"
#include "bindings/py/handle.h"
#include "bindings/py/types.h"
#include "bindings/structs/handles.h"
#include "bindings/xlsx/functions.h"
#include "core/xlsx/reader.h"
#include "core/xlsx/writer.h"

namespace vorka {

namespace {

// The book record of a Book or a Service, kept alive by the returned Ref.
core::BookRef book_of(PyObject* obj, py::SharedUse& use) {
  if (PyObject_TypeCheck(obj, book_type())) {
    auto* h = py::take<core::Book>(obj, book_type(), "Book", use);
    return h ? core::BookRef::share(&h->record()) : core::BookRef();
  }
  if (PyObject_TypeCheck(obj, service_type())) {
    core::Book* b = service_book(obj, use);
    return b ? core::BookRef::share(b) : core::BookRef();
  }
  PyErr_Format(PyExc_TypeError, "book must be a vorka.Book or a vorka.Service, not %.200s", Py_TYPE(obj)->tp_name);
  return core::BookRef();
}

bool opt_text(PyObject* o, std::optional<std::string>& out) {
  if (o == Py_None) return true;
  std::string_view v;
  if (!py::to_text(o, "format", v)) return false;
  out.emplace(v);
  return true;
}

bool flag(PyObject* o, bool& out) {
  const int t = PyObject_IsTrue(o);
  if (t < 0) return false;
  out = t;
  return true;
}

// One checked style from the package module: a tuple of (id, num_format,
// font_name, font_color, fill_color, border_color, border, align, valign,
// font_size, bold, italic, underline, wrap), absent formats as None.
bool to_style(PyObject* item, core::xlsx::StyleFormat& out) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 14) {
    PyErr_SetString(PyExc_TypeError, "style formats must be 14-tuples");
    return false;
  }
  PyObject* const* f = &PyTuple_GET_ITEM(item, 0);
  std::string_view id;
  if (!py::to_text(f[0], "style id", id)) return false;
  out.id = id;
  auto& c = out.format;
  if (!opt_text(f[1], c.num_format) || !opt_text(f[2], c.font_name) || !opt_text(f[3], c.font_color) ||
      !opt_text(f[4], c.fill_color) || !opt_text(f[5], c.border_color) || !opt_text(f[6], c.border) ||
      !opt_text(f[7], c.align) || !opt_text(f[8], c.valign))
    return false;
  if (f[9] != Py_None) {
    double size;
    if (!py::to_f64(f[9], "font_size", size)) return false;
    c.font_size = size;
  }
  return flag(f[10], c.bold) && flag(f[11], c.italic) && flag(f[12], c.underline) && flag(f[13], c.wrap);
}

// The workbook of args[0] (a Book or Service) with the style formats of
// args[1], generated with the interpreter lock released; or nothing, with
// the exception set.
std::optional<core::xlsx::ZipLayout> generate(PyObject* const* args) {
  py::SharedUse use;
  core::BookRef book = book_of(args[0], use);
  if (!book) return std::nullopt;
  py::Owned seq(PySequence_Fast(args[1], "formats must be a sequence"));
  if (!seq) return std::nullopt;
  std::vector<core::xlsx::StyleFormat> formats(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq.get())));
  for (std::size_t i = 0; i < formats.size(); ++i)
    if (!to_style(PySequence_Fast_GET_ITEM(seq.get(), static_cast<Py_ssize_t>(i)), formats[i])) return std::nullopt;
  std::optional<core::Result<core::xlsx::ZipLayout>> layout(
      py::without_gil([&] { return core::xlsx::write_book(*book, formats); }));
  if (!layout->ok()) {
    py::raise_core_error(layout->error());
    return std::nullopt;
  }
  return std::move(layout->value());
}

PyObject* xlsx_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return py::guard([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "_xlsx_bytes(book, formats) takes 2 arguments");
      return nullptr;
    }
    std::optional<core::xlsx::ZipLayout> zip = generate(args);
    if (!zip) return nullptr;
    py::Owned out(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(zip->size())));
    if (!out) return nullptr;
    {
      // The bytes object is not shared yet: filling it needs no lock.
      char* dest = PyBytes_AS_STRING(out.get());
      py::without_gil([&] {
        zip->write(dest);
        return true;
      });
    }
    return out.release();
  });
}

// Writes the file straight to a file descriptor, so the workbook's
// compressed bytes are not gathered into one more object first. The
// descriptor comes from opener(), called once the workbook is checked and
// generated: a book the format cannot hold fails before anything is opened.
PyObject* xlsx_write_fd(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return py::guard([&]() -> PyObject* {
    if (nargs != 3 || !PyCallable_Check(args[2])) {
      PyErr_SetString(PyExc_TypeError, "_xlsx_write_fd(book, formats, opener) takes 3 arguments, the last callable");
      return nullptr;
    }
    std::optional<core::xlsx::ZipLayout> zip = generate(args);
    if (!zip) return nullptr;
    py::Owned opened(PyObject_CallNoArgs(args[2]));
    if (!opened) return nullptr;
    const int fd = PyObject_AsFileDescriptor(opened.get());
    if (fd < 0) return nullptr;
    const int error = py::without_gil([&] { return zip->write(fd); });
    if (error) {
      errno = error;
      return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
  });
}

PyObject* xlsx_sheet_xml(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return py::guard([&]() -> PyObject* {
    if (nargs != 2) {
      PyErr_SetString(PyExc_TypeError, "_xlsx_sheet_xml(book, index) takes 2 arguments");
      return nullptr;
    }
    py::SharedUse use;
    core::BookRef book = book_of(args[0], use);
    if (!book) return nullptr;
    std::uint32_t index;
    if (!py::to_u32(args[1], "index", index)) return nullptr;
    std::optional<core::Result<std::string>> xml(py::without_gil([&] { return core::xlsx::sheet_xml(*book, index); }));
    if (!xml->ok()) {
      py::raise_core_error(xml->error());
      return nullptr;
    }
    return PyBytes_FromStringAndSize(xml->value().data(), static_cast<Py_ssize_t>(xml->value().size()));
  });
}

PyObject* xlsx_deflate_size(PyObject*, PyObject* data) {
  return py::guard([&]() -> PyObject* {
    if (!PyBytes_Check(data)) {
      PyErr_SetString(PyExc_TypeError, "_xlsx_deflate_size() takes bytes");
      return nullptr;
    }
    const std::string_view view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    // `data` is immutable and the caller's reference keeps it alive.
    const std::size_t size = py::without_gil([&] { return core::xlsx::deflate_in_pieces(view); });
    return PyLong_FromSize_t(size);
  });
}

PyObject* xlsx_read(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return py::guard([&]() -> PyObject* {
    if (nargs < 1 || nargs > 3 || !PyBytes_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError,
                      "_xlsx_read(data, expat=False, piece_bytes=0) takes bytes, an optional flag and a size");
      return nullptr;
    }
    PyObject* data = args[0];
    bool expat = false;
    if (nargs >= 2) {
      const int t = PyObject_IsTrue(args[1]);
      if (t < 0) return nullptr;
      expat = t;
    }
    std::size_t piece_bytes = 0;
    if (nargs == 3) {
      piece_bytes = PyLong_AsSize_t(args[2]);
      if (piece_bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
    }
    const std::string_view view(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    // `data` is immutable and the caller's reference keeps it alive.
    std::optional<core::Result<core::BookRef>> book(py::without_gil([&] {
      return core::xlsx::read_book(view, expat ? core::xlsx::SheetParser::Expat : core::xlsx::SheetParser::Scanner,
                                   piece_bytes);
    }));
    if (!book->ok()) {
      py::raise_core_error(book->error());
      return nullptr;
    }
    return new_book(std::move(book->value()));
  });
}

PyMethodDef kFunctions[] = {
    {"_xlsx_read", py::fastcall(xlsx_read), METH_FASTCALL,
     "_xlsx_read(data, expat=False, piece_bytes=0, /)\n--\n\nThe Book of an .xlsx file's bytes (see "
     "vorka.xlsx.read); expat parses the sheets with expat instead of the scanner (for measuring), piece_bytes "
     "sets the size of the pieces large sheets are parsed in (0: the default; tests cut small sheets)."},
    {"_xlsx_bytes", py::fastcall(xlsx_bytes), METH_FASTCALL,
     "_xlsx_bytes(book, formats, /)\n--\n\nThe .xlsx file of a Book or Service as bytes (see vorka.xlsx.write)."},
    {"_xlsx_write_fd", py::fastcall(xlsx_write_fd), METH_FASTCALL,
     "_xlsx_write_fd(book, formats, opener, /)\n--\n\nWrites the .xlsx file of a Book or Service to the file "
     "descriptor opener() returns, called once the workbook is generated (see vorka.xlsx.write)."},
    {"_xlsx_sheet_xml", py::fastcall(xlsx_sheet_xml), METH_FASTCALL,
     "_xlsx_sheet_xml(book, index, /)\n--\n\nThe uncompressed XML of one sheet part, as the writer makes it."},
    {"_xlsx_deflate_size", xlsx_deflate_size, METH_O,
     "_xlsx_deflate_size(data, /)\n--\n\nCompresses data as the writer compresses a sheet; returns the size."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* xlsx_functions() { return kFunctions; }

}  // namespace vorka
