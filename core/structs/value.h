#pragma once
// The cell value model: six value kinds, their text forms, the conversion of
// a text to a value, and the data-type codes that go with each kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

enum class ValueKind : std::uint8_t { Empty = 0, Text, Number, Integer, Boolean, DateTime };

// A calendar date and time of day without time zone. second may be 60 (a
// leap second); nanosecond is 0..999999999.
struct DateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const DateTime&) const = default;
};

// A standalone value, used where a value is produced before it is stored in
// a cell (conversions, snapshots). Cells keep a compact encoding of it.
struct Value {
  ValueKind kind = ValueKind::Empty;
  bool boolean = false;
  std::int32_t integer = 0;
  double number = 0.0;
  DateTime datetime{};
  std::string text;

  static Value empty() { return {}; }
  static Value of_text(std::string_view t) {
    Value v;
    v.kind = ValueKind::Text;
    v.text = t;
    return v;
  }
  static Value of_number(double d) {
    Value v;
    v.kind = ValueKind::Number;
    v.number = d;
    return v;
  }
  static Value of_integer(std::int32_t i) {
    Value v;
    v.kind = ValueKind::Integer;
    v.integer = i;
    return v;
  }
  static Value of_boolean(bool b) {
    Value v;
    v.kind = ValueKind::Boolean;
    v.boolean = b;
    return v;
  }
  static Value of_datetime(const DateTime& d) {
    Value v;
    v.kind = ValueKind::DateTime;
    v.datetime = d;
    return v;
  }
};

// The data-type code written for a value kind: 's' (Empty, Text), 'n'
// (Number, Integer), 'b' (Boolean), 'd' (DateTime).
char data_type_code(ValueKind kind) noexcept;

// The text-to-value conversion: boolean words (after full Unicode
// upper-casing), empty, 32-bit integer, float, "%Y-%m-%d %H:%M:%S" date-time,
// otherwise the text itself.
Value value_from_text(std::string_view text);
// The same reading without copying a text: for a text that reads as any kind
// but Text, sets out's kind and the member of that kind and returns true;
// returns false (out untouched) when the value is the text itself.
bool scalar_from_text(std::string_view text, Value& out) noexcept;

// Buffer size that every *_text writer below fits into.
inline constexpr std::size_t kValueTextBuffer = 400;

// Plain positional shortest round-trip form: "1", "0.1", "1000000000000000000000",
// "0.0000001", "-0", "NaN", "inf", "-inf". Returns the length written.
std::size_t number_text(double value, char* out) noexcept;
std::size_t integer_text(std::int64_t value, char* out) noexcept;
// "2024-01-31 09:05:07" (sep ' ') or "2024-01-31T09:05:07" (sep 'T'), with a
// fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::size_t datetime_text(const DateTime& dt, char sep, char* out) noexcept;
// The JSON number form of a finite double: "20.0", "0.001234", "1e+16",
// "1.5e-7", "-0.0". Callers write null for non-finite values themselves.
std::size_t json_number_text(double value, char* out) noexcept;

// Strict reading of "%Y-%m-%d %H:%M:%S" (see value.cpp for the leniency).
bool parse_datetime(std::string_view text, DateTime& out) noexcept;

// True when the date and time fields form a real calendar date and time
// (second 60 allowed as a leap second).
bool datetime_is_valid(const DateTime& dt) noexcept;

}  // namespace core
