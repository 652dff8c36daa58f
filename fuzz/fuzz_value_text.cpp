// The text-to-value conversion and the text forms of values.
//
// The input, when it is valid UTF-8, is converted with value_from_text and
// the kind and payload are checked against grammars written out here and
// against the C library's strtod for numbers. Every value is then written in
// its text form and read back: a number's plain text must be the shortest
// round-trip digits, never in exponent form, and read back as the same
// number; the JSON number form must be valid JSON with the same digits. The
// first eight bytes are also taken as the bits of a double, so that every
// double (NaN payloads, subnormals, the extremes) reaches the writers.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/structs/value.h"
#include "fuzz/fuzz_common.h"

namespace {

using core::Value;
using core::ValueKind;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string show(std::string_view t) { return std::string(t); }

// Full upper-casing of t equals word (ASCII capitals), by the letters whose
// full upper-case mapping is made of ASCII letters only.
bool upper_is(std::string_view t, std::string_view word) {
  std::string up;
  for (std::size_t i = 0; i < t.size();) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      up.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    static const std::pair<std::string_view, std::string_view> kWide[] = {
        {"\xC3\x9F", "SS"},     {"\xC4\xB1", "I"},      {"\xC5\xBF", "S"},       {"\xEF\xAC\x80", "FF"},
        {"\xEF\xAC\x81", "FI"}, {"\xEF\xAC\x82", "FL"}, {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"},
        {"\xEF\xAC\x85", "ST"}, {"\xEF\xAC\x86", "ST"},
    };
    bool found = false;
    for (const auto& [from, to] : kWide) {
      if (t.substr(i, from.size()) == from) {
        up.append(to);
        i += from.size();
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return up == word;
}

// [+-]?[0-9]+ in the signed 32-bit range.
bool int32_syntax(std::string_view t, std::int64_t& out) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return false;
  for (std::size_t k = i; k < t.size(); ++k)
    if (!is_digit(t[k])) return false;
  std::string_view digits = t.substr(i);
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  if (digits.size() > 10) return false;
  std::int64_t v = std::stoll(std::string(digits));
  if (t[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = v;
  return true;
}

bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// [+-]? then digits with an optional point (digits on one side at least) and
// an optional exponent, or inf / infinity / nan in any case.
bool float_syntax(std::string_view t) {
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  const std::string_view body = t.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) return true;
  std::size_t j = 0, int_digits = 0, frac_digits = 0;
  while (j < body.size() && is_digit(body[j])) ++j, ++int_digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) ++j, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return j == body.size();
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYY-MM-DD HH:MM:SS" forming a real date and time (second 60 allowed).
bool datetime_syntax(std::string_view t, core::DateTime& out) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (kShape[i] == 'd' ? !is_digit(t[i]) : t[i] != kShape[i]) return false;
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(t.substr(at, n))); };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12) return false;
  const int days = mo == 2 && leap(y) ? 29 : kDays[mo - 1];
  if (d < 1 || d > days || h > 23 || mi > 59 || s > 60) return false;
  out = core::DateTime{y,
                       static_cast<std::uint8_t>(mo),
                       static_cast<std::uint8_t>(d),
                       static_cast<std::uint8_t>(h),
                       static_cast<std::uint8_t>(mi),
                       static_cast<std::uint8_t>(s),
                       0};
  return true;
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_kind(std::string_view t, const Value& v) {
  std::int64_t i64;
  core::DateTime dt;
  if (upper_is(t, "TRUE") || upper_is(t, "FALSE")) {
    FUZZ_CHECK(v.kind == ValueKind::Boolean && v.boolean == upper_is(t, "TRUE"), show(t));
  } else if (t.empty()) {
    FUZZ_CHECK(v.kind == ValueKind::Empty, show(t));
  } else if (int32_syntax(t, i64)) {
    FUZZ_CHECK(v.kind == ValueKind::Integer && v.integer == i64, show(t));
  } else if (float_syntax(t)) {
    FUZZ_CHECK(v.kind == ValueKind::Number, show(t));
    const double want = std::strtod(std::string(t).c_str(), nullptr);  // correctly rounded, saturating
    FUZZ_CHECK(same_double(v.number, want) || (std::isnan(want) && std::isnan(v.number)), show(t));
  } else if (datetime_syntax(t, dt)) {
    FUZZ_CHECK(v.kind == ValueKind::DateTime && v.datetime == dt, show(t));
  } else {
    FUZZ_CHECK(v.kind == ValueKind::Text && v.text == t, show(t));
  }
}

// The plain text form of a double: shortest digits, positional, read back
// as the same number (or as the Integer it equals).
void check_number_text(double d) {
  char buf[core::kValueTextBuffer];
  const std::string_view t(buf, core::number_text(d, buf));
  if (std::isnan(d)) {
    FUZZ_CHECK(t == "NaN", show(t));
    return;
  }
  if (std::isinf(d)) {
    FUZZ_CHECK(t == (d < 0 ? "-inf" : "inf"), show(t));
    return;
  }
  FUZZ_CHECK(t.find_first_not_of("-.0123456789") == std::string_view::npos, show(t));
  FUZZ_CHECK((t[0] == '-') == std::signbit(d), show(t));
  FUZZ_CHECK(t.find('.') == std::string_view::npos || t.back() != '0', show(t));  // no trailing zeros after a point
  if (d != 0) FUZZ_CHECK(fuzz::significant(t) == fuzz::shortest(d).digits, show(t));
  const Value back = core::value_from_text(t);
  if (back.kind == ValueKind::Integer) {
    FUZZ_CHECK(static_cast<double>(back.integer) == d, show(t));
  } else {
    FUZZ_CHECK(back.kind == ValueKind::Number && same_double(back.number, d), show(t));
  }
}

// The JSON number form of a finite double.
void check_json_number(double d) {
  if (!std::isfinite(d)) return;
  char buf[core::kValueTextBuffer];
  const std::string t(buf, core::json_number_text(d, buf));
  fuzz::JsonReader reader(t);
  auto parsed = reader.read();
  FUZZ_CHECK(parsed && parsed->kind == fuzz::Json::Kind::Number, t);
  FUZZ_CHECK(same_double(std::strtod(t.c_str(), nullptr), d), t);
  if (d == 0) {
    FUZZ_CHECK(t == (std::signbit(d) ? "-0.0" : "0.0"), t);
    return;
  }
  const fuzz::Digits s = fuzz::shortest(d);
  const bool exponent_form = s.exponent < -5 || s.exponent > 15;
  FUZZ_CHECK((t.find('e') != std::string::npos) == exponent_form, t);
  if (exponent_form) {
    FUZZ_CHECK(t.find("e+") != std::string::npos || t.find("e-") != std::string::npos, t);
    FUZZ_CHECK(fuzz::significant(t.substr(0, t.find('e'))) == s.digits, t);
  } else {
    FUZZ_CHECK(t.find('.') != std::string::npos, t);  // 20.0, not 20
    FUZZ_CHECK(fuzz::significant(t) == s.digits, t);
  }
}

void check_datetime_text(const core::DateTime& dt) {
  if (!core::datetime_is_valid(dt)) return;
  char buf[core::kValueTextBuffer];
  const std::string t(buf, core::datetime_text(dt, ' ', buf));
  const std::string iso(buf, core::datetime_text(dt, 'T', buf));
  FUZZ_CHECK(iso.size() == t.size() && iso.find('T') != std::string::npos, iso);
  const std::size_t point = t.find('.');
  if (dt.nanosecond == 0) {
    FUZZ_CHECK(point == std::string::npos, t);
  } else {
    const std::size_t fraction = t.size() - point - 1;
    FUZZ_CHECK(fraction == (dt.nanosecond % 1000000 == 0 ? 3u : dt.nanosecond % 1000 == 0 ? 6u : 9u), t);
    FUZZ_CHECK(std::stoul(t.substr(point + 1)) * (fraction == 3   ? 1000000ul
                                                  : fraction == 6 ? 1000ul
                                                                  : 1ul) ==
                   dt.nanosecond,
               t);
  }
  const Value back = core::value_from_text(t);
  if (dt.year >= 0 && dt.year <= 9999 && dt.nanosecond == 0) {
    FUZZ_CHECK(back.kind == ValueKind::DateTime && back.datetime == dt, t);
  } else {
    FUZZ_CHECK(back.kind == ValueKind::Text, t);
  }
}

void check_text_form(const Value& v) {
  char buf[core::kValueTextBuffer];
  switch (v.kind) {
    case ValueKind::Number:
      check_number_text(v.number);
      check_json_number(v.number);
      break;
    case ValueKind::Integer: {
      const std::string t(buf, core::integer_text(v.integer, buf));
      const Value back = core::value_from_text(t);
      FUZZ_CHECK(back.kind == ValueKind::Integer && back.integer == v.integer, t);
      break;
    }
    case ValueKind::DateTime: check_datetime_text(v.datetime); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, sizeof d);
    check_number_text(d);
    check_json_number(d);
  }
  if (size >= 12) {
    core::DateTime dt;
    std::memcpy(&dt.year, data, 4);
    dt.month = static_cast<std::uint8_t>(1 + data[4] % 12);
    dt.day = static_cast<std::uint8_t>(1 + data[5] % 31);
    dt.hour = static_cast<std::uint8_t>(data[6] % 24);
    dt.minute = static_cast<std::uint8_t>(data[7] % 60);
    dt.second = static_cast<std::uint8_t>(data[8] % 61);
    std::uint32_t ns;
    std::memcpy(&ns, data + 8, 4);
    dt.nanosecond = data[9] % 4 == 0 ? 0 : ns % 1000000000u;
    check_datetime_text(dt);
  }
  if (!fuzz::valid_utf8(text)) return -1;  // texts reach the core as valid UTF-8 only
  const Value v = core::value_from_text(text);
  check_kind(text, v);
  check_text_form(v);
  return 0;
}
