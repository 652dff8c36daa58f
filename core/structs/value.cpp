#include "core/structs/value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/utils.h"

namespace core {

char data_type_code(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::Number:
    case ValueKind::Integer: return 'n';
    case ValueKind::Boolean: return 'b';
    case ValueKind::DateTime: return 'd';
    case ValueKind::Empty:
    case ValueKind::Text: break;
  }
  return 's';
}

namespace {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// [+-]?[0-9]+ within the signed 32-bit range; leading zeros allowed.
bool parse_int32(std::string_view t, std::int32_t& out) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return false;
  std::int64_t acc = 0;
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return false;
    acc = acc * 10 + (t[i] - '0');
    if (acc > limit) return false;  // the float rule takes it from here
  }
  out = static_cast<std::int32_t>(negative ? -acc : acc);
  return true;
}

bool equals_ignoring_ascii_case(std::string_view t, std::string_view lower_word) noexcept {
  if (t.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_word[i]) return false;
  }
  return true;
}

// The float syntax: [+-]? then a decimal number (digits with an optional
// point, digits on at least one side, optional e/E[+-]?digits) or one of the
// words inf, infinity, nan in any case. Nothing else.
bool parse_float(std::string_view t, double& out) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  const std::string_view body = t.substr(i);
  if (body.empty()) return false;
  if (!is_digit(body[0]) && body[0] != '.') {
    if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return true;
    }
    if (equals_ignoring_ascii_case(body, "nan")) {
      out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }

  std::size_t j = 0;
  const std::size_t int_begin = j;
  while (j < body.size() && is_digit(body[j])) ++j;
  const std::size_t int_end = j;
  std::size_t frac_begin = j, frac_end = j;
  if (j < body.size() && body[j] == '.') {
    frac_begin = ++j;
    while (j < body.size() && is_digit(body[j])) ++j;
    frac_end = j;
  }
  if (int_end == int_begin && frac_end == frac_begin) return false;
  // Decimal exponent, saturated far beyond any double's range.
  std::int64_t exponent = 0;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    bool exp_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) exp_negative = body[j++] == '-';
    const std::size_t exp_begin = j;
    while (j < body.size() && is_digit(body[j])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[j] - '0');
      ++j;
    }
    if (j == exp_begin) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (j != body.size()) return false;

  // from_chars does not accept a leading '+', so the sign is applied here.
  double value = 0.0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // The value rounded to infinity or to zero. Which one follows from the
    // decimal magnitude: the position of the first non-zero digit relative
    // to the point, shifted by the exponent.
    std::int64_t magnitude = std::numeric_limits<std::int64_t>::min();
    for (std::size_t k = int_begin; k < int_end; ++k) {
      if (body[k] != '0') {
        magnitude = static_cast<std::int64_t>(int_end - k) + exponent;
        break;
      }
    }
    if (magnitude == std::numeric_limits<std::int64_t>::min()) {
      for (std::size_t k = frac_begin; k < frac_end; ++k) {
        if (body[k] != '0') {
          magnitude = -static_cast<std::int64_t>(k - frac_begin) + exponent;
          break;
        }
      }
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return false;  // cannot happen after the syntax check above
  }
  out = negative ? -value : value;
  return true;
}

inline void put2(char* p, unsigned v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Zero-padded decimal of v in exactly `width` digits.
inline void put_fixed(char* p, std::uint64_t v, int width) noexcept {
  for (int k = width - 1; k >= 0; --k) {
    p[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

bool is_leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  static constexpr unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29u : kDays[month - 1];
}

// The shortest round-trip digits of a finite double and the decimal exponent
// of its first digit: value = d[0].d[1..n-1] * 10^exponent.
struct ShortestDigits {
  char digits[24];
  int count;
  int exponent;
  bool negative;
};

ShortestDigits shortest_digits(double value) noexcept {
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  ShortestDigits s{};
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  // Scientific form: d[.ddd]e[+-]xx
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') s.digits[s.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  s.exponent = exp_negative ? -e : e;
  return s;
}

}  // namespace

// Strict reading of "YYYY-MM-DD HH:MM:SS": exactly a four-digit year, two-digit
// month, day, hour, minute and second, '-' and ':' separators and a single
// blank, with nothing before or after. One-digit fields, signed or longer
// years, other whitespace and trailing text are not read, so such texts stay
// Text. The fields must form a real proleptic Gregorian date (year 0000 is a
// leap year) and a time with second 60 accepted as a leap second.
bool parse_datetime(std::string_view t, DateTime& out) noexcept {
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
  if (t.size() != sizeof kShape - 1) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(t[i]) : t[i] != kShape[i]) return false;
  }
  auto two = [&](std::size_t i) { return static_cast<std::uint8_t>((t[i] - '0') * 10 + (t[i + 1] - '0')); };
  DateTime dt;
  dt.year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + (t[2] - '0') * 10 + (t[3] - '0');
  dt.month = two(5);
  dt.day = two(8);
  dt.hour = two(11);
  dt.minute = two(14);
  dt.second = two(17);
  dt.nanosecond = 0;
  if (!datetime_is_valid(dt)) return false;
  out = dt;
  return true;
}

bool datetime_is_valid(const DateTime& dt) noexcept {
  if (dt.month < 1 || dt.month > 12) return false;
  if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month)) return false;
  return dt.hour <= 23 && dt.minute <= 59 && dt.second <= 60 && dt.nanosecond <= 999'999'999;
}

Value value_from_text(std::string_view text) {
  if (upper_equals_ascii_word(text, "TRUE")) return Value::of_boolean(true);
  if (upper_equals_ascii_word(text, "FALSE")) return Value::of_boolean(false);
  if (text.empty()) return Value::empty();
  std::int32_t i = 0;
  if (parse_int32(text, i)) return Value::of_integer(i);
  double d = 0.0;
  if (parse_float(text, d)) return Value::of_number(d);
  DateTime dt;
  if (parse_datetime(text, dt)) return Value::of_datetime(dt);
  return Value::of_text(text);
}

std::size_t number_text(double value, char* out) noexcept {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  const ShortestDigits s = shortest_digits(value);
  char* p = out;
  if (s.negative) *p++ = '-';
  const int n = s.count, e = s.exponent;
  if (e >= n - 1) {
    // Whole number: all digits, then zeros up to the units place.
    std::memcpy(p, s.digits, n);
    p += n;
    std::memset(p, '0', e - n + 1);
    p += e - n + 1;
  } else if (e >= 0) {
    std::memcpy(p, s.digits, e + 1);
    p += e + 1;
    *p++ = '.';
    std::memcpy(p, s.digits + e + 1, n - e - 1);
    p += n - e - 1;
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', -e - 1);
    p += -e - 1;
    std::memcpy(p, s.digits, n);
    p += n;
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t integer_text(std::int64_t value, char* out) noexcept {
  return static_cast<std::size_t>(std::to_chars(out, out + kValueTextBuffer, value).ptr - out);
}

std::size_t datetime_text(const DateTime& dt, char sep, char* out) noexcept {
  char* p = out;
  const std::int64_t year = dt.year;
  if (year >= 0 && year <= 9999) {
    put_fixed(p, static_cast<std::uint64_t>(year), 4);
    p += 4;
  } else {
    *p++ = year < 0 ? '-' : '+';
    const std::uint64_t mag = static_cast<std::uint64_t>(year < 0 ? -year : year);
    int width = 4;
    for (std::uint64_t v = mag / 10000; v != 0; v /= 10) ++width;
    put_fixed(p, mag, width);
    p += width;
  }
  *p++ = '-';
  put2(p, dt.month);
  p[2] = '-';
  put2(p + 3, dt.day);
  p[5] = sep;
  put2(p + 6, dt.hour);
  p[8] = ':';
  put2(p + 9, dt.minute);
  p[11] = ':';
  put2(p + 12, dt.second);
  p += 14;
  if (dt.nanosecond != 0) {
    *p++ = '.';
    if (dt.nanosecond % 1'000'000 == 0) {
      put_fixed(p, dt.nanosecond / 1'000'000, 3);
      p += 3;
    } else if (dt.nanosecond % 1'000 == 0) {
      put_fixed(p, dt.nanosecond / 1'000, 6);
      p += 6;
    } else {
      put_fixed(p, dt.nanosecond, 9);
      p += 9;
    }
  }
  return static_cast<std::size_t>(p - out);
}

std::size_t json_number_text(double value, char* out) noexcept {
  if (!std::isfinite(value)) {
    // Callers write null themselves; this keeps the output valid JSON anyway.
    std::memcpy(out, "null", 4);
    return 4;
  }
  char* p = out;
  if (value == 0.0) {
    if (std::signbit(value)) *p++ = '-';
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }
  const ShortestDigits s = shortest_digits(value);
  if (s.negative) *p++ = '-';
  const int n = s.count, e = s.exponent;
  if (e >= 0 && e <= 15 && e >= n - 1) {
    std::memcpy(p, s.digits, n);
    p += n;
    std::memset(p, '0', e - n + 1);
    p += e - n + 1;
    *p++ = '.';
    *p++ = '0';
  } else if (e >= 0 && e <= 15) {
    std::memcpy(p, s.digits, e + 1);
    p += e + 1;
    *p++ = '.';
    std::memcpy(p, s.digits + e + 1, n - e - 1);
    p += n - e - 1;
  } else if (e >= -5 && e <= -1) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', -e - 1);
    p += -e - 1;
    std::memcpy(p, s.digits, n);
    p += n;
  } else {
    *p++ = s.digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, s.digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = e < 0 ? '-' : '+';
    p = std::to_chars(p, out + kValueTextBuffer, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace core
