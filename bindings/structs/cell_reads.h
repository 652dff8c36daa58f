/*
 * Turns a cell record into plain values that own their data, so a getter may release the lock
 * before it builds a Python object. Text is copied into strings, and the kind tests each compare
 * the record's single kind, so at most one of them holds for a cell.
 */
#pragma once
// What the getters of Cell and ReadableCell read from a cell record (the
// caller holds the record's read lock). Both classes answer the same way.
#include <optional>
#include <string>

#include "core/structs/cell.h"
#include "core/structs/coordinate.h"

namespace vorka::cell_reads {

inline std::uint32_t row(const core::Cell& c) { return c.row(); }
inline std::uint16_t column(const core::Cell& c) { return c.column(); }
inline std::string letter(const core::Cell& c) { return core::letter_coordinate(c.row(), c.column()); }
// value_text may write into the stack buffer, so its result is copied before the buffer goes out
// of scope.
inline std::string value(const core::Cell& c) {
  char buf[core::kValueTextBuffer];
  return std::string(c.value_text(buf));
}
// Null means the cell has no such text, which stays distinct from an empty string.
inline std::optional<std::string> opt(const std::string* s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
inline std::optional<std::string> formula(const core::Cell& c) { return opt(c.formula()); }
inline std::optional<std::string> style(const core::Cell& c) { return opt(c.style()); }
inline std::optional<std::string> hidden_value(const core::Cell& c) { return opt(c.hidden_value()); }
inline std::string data_type(const core::Cell& c) { return std::string(c.data_type()); }
inline bool is_formula(const core::Cell& c) { return c.is_formula(); }
inline bool is_bool(const core::Cell& c) { return c.kind() == core::ValueKind::Boolean; }
// Integers have a kind of their own, so this is false for a cell where is_integer is true.
inline bool is_numeric(const core::Cell& c) { return c.kind() == core::ValueKind::Number; }
inline bool is_integer(const core::Cell& c) { return c.kind() == core::ValueKind::Integer; }
inline bool is_datetime(const core::Cell& c) { return c.kind() == core::ValueKind::DateTime; }
inline bool is_empty(const core::Cell& c) { return c.kind() == core::ValueKind::Empty; }
inline std::string debug(const core::Cell& c) {
  return core::coordinate_debug_text(core::Coordinate{c.row(), c.column()});
}

}  // namespace vorka::cell_reads
