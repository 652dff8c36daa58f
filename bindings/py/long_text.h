#pragma once
// A str from a long UTF-8 text such as an exported document.
//
// The interpreter's decoder grows its result as it meets wider characters
// and checks every sequence on the way; for a document of mixed Latin and
// Cyrillic text that costs several nanoseconds per byte, more than writing
// the document itself. Here one pass measures the text (its characters and
// the widest one) and a second writes them straight into a str of the
// right width. A text that is not well-formed UTF-8 is handed to the
// interpreter's decoder, so the result and errors are the same as
// PyUnicode_DecodeUTF8 with "surrogatepass".
#include <cstddef>

#include "bindings/py/compat.h"

namespace py {

PyObject* str_from_long_utf8(const char* data, std::size_t size);

}  // namespace py
