#include "core/structs/value.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/digits.h"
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

// Exact powers of ten 10^0 .. 10^kMaxDecimals as doubles.
constexpr int kMaxDecimals = 6;
constexpr double kDecimalScale[kMaxDecimals + 1] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
// Scaled values stay below this, so a candidate has at most 15 digits.
constexpr double kMaxScaled = 1e15;

// Nearest integer of 0 <= x < 2^52: adding and removing 2^52 drops the
// fraction with the current (to-nearest) rounding.
inline double nearest_integer(double x) noexcept { return (x + 0x1p52) - 0x1p52; }

// When a decimal m / 10^k reads as the double a, then a * 10^k (rounded) is
// within m * 2^-52 of the integer m: a is within half a unit in the last
// place of the decimal and the product adds another. So a gap between the
// product and its nearest integer wider than that (four times, for slack)
// rules the candidate out without the division that settles it.
inline bool near_integer(double scaled, double nearest) noexcept {
  return std::fabs(scaled - nearest) <= scaled * 0x1p-50;
}

// The shortest round-trip decimal of the values that documents hold most,
// without the general conversion: whole numbers below 2^53, and numbers with
// at most kMaxDecimals decimals and at most 15 digits. Sets a = m / 10^k
// (a >= 0; m does not end in 0 when k > 0); false for the rest.
//
// Decimals of at most 15 significant digits are more than four units in the
// last place apart, so no two of them read as the same double. Hence a
// candidate with at most 15 digits that reads back as a is the only one, and
// being no longer than the shortest, it is the shortest.
//
// Whole numbers read back as themselves. Below 1e15 that settles it; from
// 1e15 to 2^53 every decimal of 15 digits or fewer is a multiple of ten, at
// least 1 away from a whole number that is not one, while half a unit in the
// last place is at most 0.5, so the number's own 16 digits are the shortest.
//
// Otherwise k runs up from 1 and m is the integer nearest to a * 10^k, which
// finds any candidate with k decimals (the product is within 0.25 of it).
// m and 10^k are exact doubles, so m / 10^k is the correctly rounded value
// of the decimal "m with k decimals", which is what reading that text gives:
// the candidate reads back as a exactly when the division gives a. The first
// k that succeeds has no trailing zero, as one decimal less would have done.
inline bool short_decimal(double a, std::uint64_t& m, int& k) noexcept {
  if (!(a < 0x1p53)) return false;
  const auto whole = static_cast<std::int64_t>(a);
  if (static_cast<double>(whole) == a) {
    m = static_cast<std::uint64_t>(whole);
    k = 0;
    return true;
  }
  // A candidate with k decimals also has kMaxDecimals decimals (padded with
  // zeros), so a single look at that scale turns away most other values.
  const double scaled_max = a * kDecimalScale[kMaxDecimals];
  if (scaled_max < 0x1p52 && !near_integer(scaled_max, nearest_integer(scaled_max))) return false;
  for (int j = 1; j <= kMaxDecimals; ++j) {
    const double scaled = a * kDecimalScale[j];
    if (scaled >= kMaxScaled) return false;
    const double nearest = nearest_integer(scaled);
    if (!near_integer(scaled, nearest) || nearest / kDecimalScale[j] != a) continue;
    m = static_cast<std::uint64_t>(static_cast<std::int64_t>(nearest));
    k = j;
    return true;
  }
  return false;
}

// Writes m / 10^k (from short_decimal) positionally: "1200", "12.5",
// "0.0012". The digits go through a local buffer and are copied in fixed
// sizes, so up to 16 bytes from p are overwritten whatever the length.
inline char* put_short_decimal(char* p, std::uint64_t m, int k) noexcept {
  char buf[24] = {};
  const int n = static_cast<int>(put_uint(buf, m) - buf);  // at most 16, and 15 when k > 0
  if (k == 0) {
    std::memcpy(p, buf, 16);
    return p + n;
  }
  if (n > k) {
    std::memcpy(p, buf, 16);
    p += n - k;
    *p++ = '.';
    std::memcpy(p, buf + n - k, 8);  // k <= 6 digits
    return p + k;
  }
  std::memcpy(p, "0.000000", 8);
  p += 2 + (k - n);
  std::memcpy(p, buf, 8);  // n <= k <= 6 digits
  return p + n;
}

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

bool scalar_from_text(std::string_view text, Value& out) noexcept {
  if (upper_equals_ascii_word(text, "TRUE")) {
    out.kind = ValueKind::Boolean;
    out.boolean = true;
    return true;
  }
  if (upper_equals_ascii_word(text, "FALSE")) {
    out.kind = ValueKind::Boolean;
    out.boolean = false;
    return true;
  }
  if (text.empty()) {
    out.kind = ValueKind::Empty;
    return true;
  }
  if (parse_int32(text, out.integer)) {
    out.kind = ValueKind::Integer;
    return true;
  }
  if (parse_float(text, out.number)) {
    out.kind = ValueKind::Number;
    return true;
  }
  if (parse_datetime(text, out.datetime)) {
    out.kind = ValueKind::DateTime;
    return true;
  }
  return false;
}

Value value_from_text(std::string_view text) {
  Value v;
  if (scalar_from_text(text, v)) return v;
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
  std::uint64_t m;
  int k;
  if (short_decimal(std::fabs(value), m, k)) {
    char* p = out;
    if (std::signbit(value)) *p++ = '-';
    return static_cast<std::size_t>(put_short_decimal(p, m, k) - out);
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
  // The short forms are positional here too, except below 1e-5 (a single
  // digit in the sixth decimal place), which takes the exponent form below.
  std::uint64_t m;
  int k;
  if (short_decimal(std::fabs(value), m, k) && (k < kMaxDecimals || m >= 10)) {
    if (value < 0) *p++ = '-';
    p = put_short_decimal(p, m, k);
    if (k == 0) {
      *p++ = '.';
      *p++ = '0';
    }
    return static_cast<std::size_t>(p - out);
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
