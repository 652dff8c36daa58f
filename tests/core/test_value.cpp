/*
 * Checks how cell text becomes a typed value and how values are written back as text. Small
 * helpers wrap the buffer writers so that tables can compare whole strings, and the parsing test
 * sends its results through those same writers. Number output is checked twice: against tables of
 * chosen edge cases, and on random values against digits taken from std::to_chars. Date-times are
 * covered by separate tests for writing, strict parsing and validity.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "core/structs/value.h"

namespace {

using core::DateTime;
using core::Value;
using core::ValueKind;

// The writer fills buf and returns the length, which bounds the string, so no terminating zero is
// needed. The other two wrappers work the same way.
std::string number_form(double d) {
  char buf[core::kValueTextBuffer];
  return std::string(buf, core::number_text(d, buf));
}

std::string json_form(double d) {
  char buf[core::kValueTextBuffer];
  return std::string(buf, core::json_number_text(d, buf));
}

std::string datetime_form(const DateTime& dt, char sep = ' ') {
  char buf[core::kValueTextBuffer];
  return std::string(buf, core::datetime_text(dt, sep, buf));
}

// The text form of a value, assembled from the writers under test.
std::string text_form(const Value& v) {
  // Only the Integer case writes here; the other numeric and date cases go through wrappers with
  // buffers of their own.
  char buf[core::kValueTextBuffer];
  switch (v.kind) {
    case ValueKind::Empty: return "";
    case ValueKind::Text: return v.text;
    case ValueKind::Number: return number_form(v.number);
    case ValueKind::Integer: return std::string(buf, core::integer_text(v.integer, buf));
    case ValueKind::Boolean: return v.boolean ? "true" : "false";
    case ValueKind::DateTime: return datetime_form(v.datetime);
  }
  // Reached only for a kind that matches none of the enumerators above.
  return "?";
}

// Gives failure messages a readable name in place of an enumerator's number.
const char* kind_name(ValueKind k) {
  switch (k) {
    case ValueKind::Empty: return "Empty";
    case ValueKind::Text: return "Text";
    case ValueKind::Number: return "Number";
    case ValueKind::Integer: return "Integer";
    case ValueKind::Boolean: return "Boolean";
    case ValueKind::DateTime: return "DateTime";
  }
  return "?";
}

// Builds a DateTime without checking it, so that impossible dates such as 31 June can be made for
// the validity tests. The casts narrow to 8 bits: a part of 256 would silently become 0.
DateTime make_dt(std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, std::uint32_t ns = 0) {
  DateTime dt;
  dt.year = y;
  dt.month = static_cast<std::uint8_t>(mo);
  dt.day = static_cast<std::uint8_t>(d);
  dt.hour = static_cast<std::uint8_t>(h);
  dt.minute = static_cast<std::uint8_t>(mi);
  dt.second = static_cast<std::uint8_t>(s);
  dt.nanosecond = ns;
  return dt;
}

TEST(ValueFromText, KindAndTextForm) {
  struct Case {
    std::string_view in;
    ValueKind kind;
    std::string_view form;  // text form of the resulting value
  };
  // Each row fixes both the kind and the written form, since the form alone can hide a wrong kind:
  // "42" would read the same as Text. "-0" is an Integer and loses its sign, while "-0.0" is a
  // Number and keeps it. In the range rows the digits and exponent count together: "10000e305" is
  // 1e309, above the largest double of about 1.8e308, and "0.0001e-320" is 1e-324, less than half
  // the smallest one, so it becomes 0.
  const Case cases[] = {
      // Booleans: full upper-casing, no trimming.
      {"True", ValueKind::Boolean, "true"},
      {"TRUE", ValueKind::Boolean, "true"},
      {"true", ValueKind::Boolean, "true"},
      {"FALSE", ValueKind::Boolean, "false"},
      {"fAlSe", ValueKind::Boolean, "false"},
      {"fal\u017Fe", ValueKind::Boolean, "false"},
      {" true", ValueKind::Text, " true"},
      {"true ", ValueKind::Text, "true "},
      {"truth", ValueKind::Text, "truth"},
      // Empty.
      {"", ValueKind::Empty, ""},
      // Integers.
      {"42", ValueKind::Integer, "42"},
      {"+42", ValueKind::Integer, "42"},
      {"007", ValueKind::Integer, "7"},
      {"-0", ValueKind::Integer, "0"},
      {"-17", ValueKind::Integer, "-17"},
      {"2147483647", ValueKind::Integer, "2147483647"},
      {"-2147483648", ValueKind::Integer, "-2147483648"},
      {"0000000000000000000000042", ValueKind::Integer, "42"},
      // Integers out of range fall through to floats.
      {"2147483648", ValueKind::Number, "2147483648"},
      {"-2147483649", ValueKind::Number, "-2147483649"},
      {"99999999999999999999", ValueKind::Number, "100000000000000000000"},
      // Floats.
      {"1.5", ValueKind::Number, "1.5"},
      {"1e3", ValueKind::Number, "1000"},
      {"1E+2", ValueKind::Number, "100"},
      {"12.0", ValueKind::Number, "12"},
      {".5", ValueKind::Number, "0.5"},
      {"5.", ValueKind::Number, "5"},
      {"+.5e-1", ValueKind::Number, "0.05"},
      {"-2.50", ValueKind::Number, "-2.5"},
      {"NaN", ValueKind::Number, "NaN"},
      {"-nan", ValueKind::Number, "NaN"},
      {"-inf", ValueKind::Number, "-inf"},
      {"+INF", ValueKind::Number, "inf"},
      {"Infinity", ValueKind::Number, "inf"},
      {"-0.0", ValueKind::Number, "-0"},
      // Beyond the float range: infinities and zeros by magnitude, not by
      // the sign of the exponent alone.
      {"1e400", ValueKind::Number, "inf"},
      {"-1e400", ValueKind::Number, "-inf"},
      {"1e-400", ValueKind::Number, "0"},
      {"-1e-400", ValueKind::Number, "-0"},
      {"1e99999999999999999999999", ValueKind::Number, "inf"},
      {"0e99999999999999999999999", ValueKind::Number, "0"},
      {"10000e305", ValueKind::Number, "inf"},
      {"0.01e311", ValueKind::Number, "inf"},
      {"0.0001e-320", ValueKind::Number, "0"},
      {"100000e-330", ValueKind::Number, "0"},
      // Date-times.
      {"2024-01-31 10:00:00", ValueKind::DateTime, "2024-01-31 10:00:00"},
      {"2024-02-29 23:59:60", ValueKind::DateTime, "2024-02-29 23:59:60"},
      // Everything else is the text unchanged.
      {" 42", ValueKind::Text, " 42"},
      {"42 ", ValueKind::Text, "42 "},
      {"1,5", ValueKind::Text, "1,5"},
      {"abc", ValueKind::Text, "abc"},
      {"2024-01-31", ValueKind::Text, "2024-01-31"},
      {"0x10", ValueKind::Text, "0x10"},
      {".", ValueKind::Text, "."},
      {"1e", ValueKind::Text, "1e"},
      {"1e+", ValueKind::Text, "1e+"},
      {"e5", ValueKind::Text, "e5"},
      {"+", ValueKind::Text, "+"},
      {"-", ValueKind::Text, "-"},
      {"++1", ValueKind::Text, "++1"},
      {"1.2.3", ValueKind::Text, "1.2.3"},
      {"1_000", ValueKind::Text, "1_000"},
      {"infinit", ValueKind::Text, "infinit"},
      {"nan(1)", ValueKind::Text, "nan(1)"},
      {"-.e1", ValueKind::Text, "-.e1"},
      {"\u0661\u0662", ValueKind::Text, "\u0661\u0662"},
      {"2023-02-29 10:00:00", ValueKind::Text, "2023-02-29 10:00:00"},
      {"2024-01-31  10:00:00", ValueKind::Text, "2024-01-31  10:00:00"},
  };
  for (const auto& c : cases) {
    const Value v = core::value_from_text(c.in);
    // The std::string on one side makes this compare characters; two char pointers would be
    // compared by address.
    EXPECT_EQ(kind_name(v.kind), std::string(kind_name(c.kind))) << "input: \"" << c.in << '"';
    EXPECT_EQ(text_form(v), c.form) << "input: \"" << c.in << '"';
  }
}

TEST(ValueFromText, Payloads) {
  EXPECT_EQ(core::value_from_text("-0").integer, 0);
  EXPECT_EQ(core::value_from_text("-2147483648").integer, std::numeric_limits<std::int32_t>::min());
  EXPECT_TRUE(core::value_from_text("TRUE").boolean);
  EXPECT_FALSE(core::value_from_text("false").boolean);
  EXPECT_EQ(core::value_from_text("0.1").number, 0.1);
  // The smallest positive double is about 4.94e-324. This input lies just above half of it, so
  // correct rounding goes up to that value and not down to zero.
  EXPECT_EQ(core::value_from_text("2.4703282292062328e-324").number, 5e-324);
  // The sign bit is tested directly because -0.0 == 0.0 holds, so an equality check could not tell
  // them apart.
  EXPECT_TRUE(std::signbit(core::value_from_text("-1e-400").number));
  // NaN is unequal even to itself, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(core::value_from_text("nan").number));
  EXPECT_EQ(core::value_from_text("2024-01-31 10:00:00").datetime, make_dt(2024, 1, 31, 10, 0, 0));
  const Value text = core::value_from_text("abc");
  EXPECT_EQ(text.text, "abc");
  // A number does not keep its source text: the text member stays empty.
  EXPECT_TRUE(core::value_from_text("42").text.empty());
}

// Six kinds share four codes, so a code does not lead back to one kind: an empty value gives the
// same 's' as text, and Integer the same 'n' as Number.
TEST(ValueTypeCode, PerKind) {
  EXPECT_EQ(core::data_type_code(ValueKind::Empty), 's');
  EXPECT_EQ(core::data_type_code(ValueKind::Text), 's');
  EXPECT_EQ(core::data_type_code(ValueKind::Number), 'n');
  EXPECT_EQ(core::data_type_code(ValueKind::Integer), 'n');
  EXPECT_EQ(core::data_type_code(ValueKind::Boolean), 'b');
  EXPECT_EQ(core::data_type_code(ValueKind::DateTime), 'd');
}

TEST(ValueNumberText, PlainPositionalShortest) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    // This owns its characters because two rows build their form by concatenation; a string_view
    // would point into a temporary that is gone before the loop runs.
    std::string form;
  };
  // The form never has an exponent, so the extremes get long: 5e-324 needs 323 zeros between the
  // point and the 5, and the largest double is 17 digits followed by 292 zeros, 309 in all. A NaN
  // loses its sign, but zero and infinity keep theirs.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.34, "12.34"},
      {2147483648.0, "2147483648"},
      {1e15, "1000000000000000"},
      {1e16, "10000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits, not the exact binary value
      {123456789012345680000.0, "123456789012345680000"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {1e-7, "0.0000001"},
      {1.5e-7, "0.00000015"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-1.7976931348623157e308, "-17976931348623157" + std::string(292, '0')},
      {nan, "NaN"},
      {-nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(number_form(c.in), c.form) << c.form;
}

TEST(ValueNumberText, IntegerText) {
  char buf[core::kValueTextBuffer];
  EXPECT_EQ(std::string(buf, core::integer_text(0, buf)), "0");
  EXPECT_EQ(std::string(buf, core::integer_text(-5, buf)), "-5");
  // The most negative value has no positive counterpart in 64 bits, so simply negating it before
  // writing the digits would overflow.
  EXPECT_EQ(std::string(buf, core::integer_text(std::numeric_limits<std::int64_t>::min(), buf)),
            "-9223372036854775808");
}

TEST(ValueJsonNumber, Forms) {
  struct Case {
    double in;
    std::string_view form;
  };
  // Whole numbers keep a ".0" and the exponent form starts at 1e16 upwards and at 1e-6 downwards.
  // A positive exponent carries a plus sign. Some literals are not exact doubles: 9007199254740993
  // is 2^53 + 1 and is stored as ...992, and 1234567890123456.7 is stored as ...456.75, for which
  // ...456.8 is short enough to read back.
  const Case cases[] = {
      {20.0, "20.0"},
      {2.0, "2.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1.234e33, "1.234e+33"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12.34, "12.34"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {-1.5e-5, "-0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_form(c.in), c.form) << c.form;
}

// Values at the edges of the short-decimal shortcut (whole numbers below
// 2^53, up to six decimals below 1e15) and just past them, in both forms.
TEST(ValueNumberText, ShortDecimalEdges) {
  struct Case {
    double in;
    std::string_view plain;
    std::string_view json;
  };
  // Neighbours must not be merged: 1234.4999999999998 is a different double from 1234.5, so
  // rounding to a few decimals has to be checked before it is accepted. Above 2^53 doubles are 2
  // apart, hence the step from ...992 to ...994. The small values show the two forms parting: 5e-6
  // is "0.000005" in plain text but "5e-6" in JSON.
  const Case cases[] = {
      {9007199254740991.0, "9007199254740991", "9007199254740991.0"},
      {9007199254740990.0, "9007199254740990", "9007199254740990.0"},
      {9007199254740992.0, "9007199254740992", "9007199254740992.0"},
      {9007199254740994.0, "9007199254740994", "9007199254740994.0"},
      {4503599627370495.5, "4503599627370495.5", "4503599627370495.5"},
      {1e20, "100000000000000000000", "1e+20"},
      {999999999999999.0, "999999999999999", "999999999999999.0"},
      {1000000000000002.0, "1000000000000002", "1000000000000002.0"},
      {999999999999999.9, "999999999999999.9", "999999999999999.9"},
      {99999999999999.98, "99999999999999.98", "99999999999999.98"},
      {100000000000000.5, "100000000000000.5", "100000000000000.5"},
      {12345678901234.56, "12345678901234.56", "12345678901234.56"},
      {1234567.891234, "1234567.891234", "1234567.891234"},
      {123456.789012, "123456.789012", "123456.789012"},
      {-19.99, "-19.99", "-19.99"},
      {100.1, "100.1", "100.1"},
      {1.005, "1.005", "1.005"},
      {2.675, "2.675", "2.675"},
      {4.35, "4.35", "4.35"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {1234.4999999999998, "1234.4999999999998", "1234.4999999999998"},
      {0.7999999999999999, "0.7999999999999999", "0.7999999999999999"},
      {0.000999999, "0.000999999", "0.000999999"},
      {0.0001, "0.0001", "0.0001"},
      {0.00012345, "0.00012345", "0.00012345"},
      {0.00010000000000000002, "0.00010000000000000002", "0.00010000000000000002"},
      {5e-6, "0.000005", "5e-6"},
      {1e-6, "0.000001", "1e-6"},
      {1.5e-6, "0.0000015", "1.5e-6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_form(c.in), c.plain) << c.plain;
    EXPECT_EQ(json_form(c.in), c.json) << c.json;
  }
}

// Shortest round-trip digits (no trailing zeros) and the decimal exponent of
// the first one, as the standard library's scientific form gives them.
struct Digits {
  // A double needs at most 17 shortest digits. The unused tail must stay zero because the
  // comparison below covers the whole array and not just the first count characters.
  char digits[24] = {};
  int count = 0;
  // The power of ten of the first digit: 1234.5 has the digits 12345 and the exponent 3.
  int exponent = 0;
  bool negative = false;
  bool operator==(const Digits&) const = default;
  std::string text() const { return std::string(digits, count) + "e" + std::to_string(exponent); }
};

// Reads the exponent that follows the 'e' at index e. std::from_chars takes a minus sign but no
// plus, so a plus is stepped over: "1e+16" is read from the 1 and gives 16, "1e-6" from the minus
// and gives -6.
int exponent_after(std::string_view t, std::size_t e) {
  int exp = 0;
  std::from_chars(t.data() + e + (t[e + 1] == '+' ? 2 : 1), t.data() + t.size(), exp);
  return exp;
}

// Without a precision argument std::to_chars writes the fewest digits that read back as the same
// double. The argument must be finite, because the parsing below relies on an 'e' that the text of
// an infinity or NaN lacks.
Digits reference_digits(double d) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits r;
  std::size_t i = 0;
  if (t[i] == '-') {
    r.negative = true;
    ++i;
  }
  const std::size_t e = t.find('e');
  for (; i < e; ++i)
    if (t[i] != '.') r.digits[r.count++] = t[i];
  r.exponent = exponent_after(t, e);
  return r;
}

// The same read back from a writer's text, positional or with an exponent.
Digits written_digits(std::string_view t) {
  // Finds the exponent from where the point stands relative to the first non-zero digit. In
  // "0.00015" the point comes after 1 digit and the 1 is digit number 4 counting from 0, so the
  // exponent is 1 - 4 - 1 = -4, with the digits 15.
  Digits r;
  std::size_t i = 0;
  if (t[i] == '-') {
    r.negative = true;
    ++i;
  }
  // Without an 'e', find returns npos; the minimum turns that into the end of the text.
  const std::size_t e = std::min(t.find('e'), t.size());
  int point = -1, first = -1, position = 0;  // position counts digits seen
  for (; i < e; ++i) {
    if (t[i] == '.') {
      point = position;
      continue;
    }
    if (first < 0 && t[i] != '0') first = position;
    // Leading zeros are not stored, and storage stops at 23 so that the last element stays zero.
    // position goes on counting past that limit, so a number with hundreds of digits still gets
    // the right exponent.
    if (first >= 0 && r.count < 23) r.digits[r.count++] = t[i];
    ++position;
  }
  // A text without a point is a whole number, so the point belongs after its last digit: "1200"
  // gives 4 - 0 - 1 = 3.
  if (point < 0) point = position;
  while (r.count > 1 && r.digits[r.count - 1] == '0') r.digits[--r.count] = '\0';
  // No non-zero digit was seen, so the value is zero. It is stored as the single digit 0 with
  // exponent 0, which is what the reference gives for "0e+00"; the sign was recorded earlier and
  // still counts.
  if (first < 0) {
    r.digits[0] = '0';
    r.count = 1;
  } else {
    // A written exponent is added to the one found from the point: "1.5e-7" gives 1 - 0 - 1 = 0,
    // then -7.
    r.exponent = point - first - 1 + (e < t.size() ? exponent_after(t, e) : 0);
  }
  return r;
}

// Both writers against the reference on a million values shaped like real
// data (whole numbers, prices, short decimals of any scale) and like none
// (neighbours of short decimals, arbitrary bit patterns).
TEST(ValueNumberText, ShortestDigitsMatchReferenceOnRandomValues) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 rng(0x5eed1234);
  auto pick = [&](int shape) {
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    switch (shape) {
      case 0:  // whole numbers of any length up to 2^54
        // The first shift leaves 54 bits and the second drops 0 to 53 of them, so short and long
        // numbers both turn up often.
        return sign * static_cast<double>((rng() >> 10) >> (rng() % 54));
      case 1:  // prices with two decimals
        return sign * static_cast<double>(rng() % 1000000000) / 100.0;
      case 2: {  // up to 16 digits with 0..9 decimals
        // The modulo binds tighter than the shift: the value is first cut to below 10^16 and then
        // shortened by a random number of bits.
        const auto m = static_cast<double>(rng() % 10000000000000000ULL >> (rng() % 54));
        return sign * m / std::pow(10.0, static_cast<int>(rng() % 10));
      }
      case 3: {  // one unit in the last place away from a short decimal
        const double d = static_cast<double>(rng() % 100000000) / std::pow(10.0, static_cast<int>(rng() % 7));
        // The neighbour is taken below or above at random. Such a value usually needs many more
        // digits than d itself, which catches a writer that rounds to the short decimal too
        // readily.
        return sign * std::nextafter(d, (rng() & 1) ? 0.0 : 1e300);
      }
      default: {
        double bits;
        const std::uint64_t r = rng();
        std::memcpy(&bits, &r, sizeof bits);
        // Infinities and NaNs are replaced by 1.0 because reference_digits cannot read them.
        return std::isfinite(bits) ? bits : 1.0;
      }
    }
  };
  char buf[core::kValueTextBuffer];
  int failures = 0;
  // The five shapes take turns. Stopping once 10 failures are reached keeps a broken writer from
  // flooding the output.
  for (int i = 0; i < 1000000 && failures < 10; ++i) {
    const double d = pick(i % 5);
    const Digits want = reference_digits(d);
    // plain and json are views into the same buf, so everything about plain must be checked before
    // json_number_text overwrites it.
    const std::string_view plain(buf, core::number_text(d, buf));
    const bool plain_ok = written_digits(plain) == want && plain.find('e') == std::string_view::npos;
    EXPECT_TRUE(plain_ok) << plain << " for " << want.text();
    const std::string_view json(buf, core::json_number_text(d, buf));
    // The limits match the JSON table: 1e-5 and 1e15 are positional, 1e-6 and 1e16 are not.
    const bool positional = d == 0.0 || (want.exponent >= -5 && want.exponent <= 15);
    const bool json_ok = written_digits(json) == want && (json.find('e') == std::string_view::npos) == positional;
    EXPECT_TRUE(json_ok) << json << " for " << want.text();
    // Counts each wrong form separately, so one value can add 0, 1 or 2.
    failures += !plain_ok + !json_ok;
  }
}

TEST(ValueDateTimeText, Forms) {
  struct Case {
    DateTime dt;
    char sep;
    std::string_view form;
  };
  // The fraction has no digits, 3, 6 or 9, whichever is the shortest that loses nothing:
  // 250'000'000 ns gives .250, 100'000 ns gives .000100 and 1 ns gives .000000001. Years are
  // padded to four digits; those above 9999 get a plus sign and negative ones a minus, outside the
  // padding.
  const Case cases[] = {
      {make_dt(2024, 1, 31, 9, 5, 7), ' ', "2024-01-31 09:05:07"},
      {make_dt(2024, 1, 31, 9, 5, 7), 'T', "2024-01-31T09:05:07"},
      {make_dt(2024, 1, 31, 9, 5, 7, 250'000'000), ' ', "2024-01-31 09:05:07.250"},
      {make_dt(2024, 1, 31, 9, 5, 7, 123'456'000), ' ', "2024-01-31 09:05:07.123456"},
      {make_dt(2024, 1, 31, 9, 5, 7, 100'000), ' ', "2024-01-31 09:05:07.000100"},
      {make_dt(2024, 1, 31, 9, 5, 7, 123'456'789), 'T', "2024-01-31T09:05:07.123456789"},
      {make_dt(2024, 1, 31, 9, 5, 7, 1), ' ', "2024-01-31 09:05:07.000000001"},
      {make_dt(2016, 12, 31, 23, 59, 60), ' ', "2016-12-31 23:59:60"},
      {make_dt(0, 1, 1, 0, 0, 0), ' ', "0000-01-01 00:00:00"},
      {make_dt(33, 1, 1, 0, 0, 0), ' ', "0033-01-01 00:00:00"},
      {make_dt(9999, 12, 31, 23, 59, 59), ' ', "9999-12-31 23:59:59"},
      {make_dt(10000, 1, 1, 0, 0, 0), ' ', "+10000-01-01 00:00:00"},
      {make_dt(-1, 1, 1, 0, 0, 0), 'T', "-0001-01-01T00:00:00"},
      {make_dt(-12345, 1, 1, 0, 0, 0), ' ', "-12345-01-01 00:00:00"},
      {make_dt(std::numeric_limits<std::int32_t>::min(), 1, 1, 0, 0, 0), ' ', "-2147483648-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(datetime_form(c.dt, c.sep), c.form) << c.form;
}

TEST(ValueDateTimeParse, StrictForm) {
  struct Case {
    std::string_view in;
    bool ok;
  };
  const Case cases[] = {
      {"2024-01-31 10:00:00", true},
      {"2024-02-29 00:00:00", true},   // leap year
      {"2000-02-29 00:00:00", true},   // divisible by 400
      {"0000-02-29 00:00:00", true},   // year 0 of the proleptic calendar is a leap year
      {"1900-02-29 00:00:00", false},  // divisible by 100
      {"2023-02-29 00:00:00", false},
      {"2024-04-31 00:00:00", false},
      {"2024-13-01 00:00:00", false},
      {"2024-00-10 00:00:00", false},
      {"2024-01-00 00:00:00", false},
      {"2024-12-31 23:59:60", true},  // leap second
      {"2024-12-31 23:59:61", false},
      {"2024-12-31 24:00:00", false},
      {"2024-12-31 23:60:00", false},
      // Only the strict shape is read.
      {"2024-1-31 10:00:00", false},
      {"2024-01-31 1:00:00", false},
      {"2024-01-31T10:00:00", false},
      {"2024-01-31  10:00:00", false},
      {"2024-01-31\t10:00:00", false},
      {" 2024-01-31 10:00:00", false},
      {"2024-01-31 10:00:00 ", false},
      {"2024-01-31 10:00:00.5", false},
      {"+2024-01-31 10:00:00", false},
      {"12024-01-31 10:00:00", false},
      {"2024/01/31 10:00:00", false},
      {"2024-01-31 10:00", false},
      {"2024-01-31", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A new object for each row, so nothing carries over from the previous parse. Only the result
    // is judged here; the fields are checked after the loop.
    DateTime dt;
    EXPECT_EQ(core::parse_datetime(c.in, dt), c.ok) << c.in;
  }
  DateTime dt;
  // Second 60 is accepted in any minute, not only at 23:59. The ASSERT keeps the fields from being
  // compared after a failed parse.
  ASSERT_TRUE(core::parse_datetime("1999-07-04 08:09:60", dt));
  EXPECT_EQ(dt, make_dt(1999, 7, 4, 8, 9, 60));
}

// Validity is wider than what the parser reads: negative years and years of more than four digits
// are accepted here. The nanosecond must stay below one full second, so 999'999'999 is the last
// valid value.
TEST(ValueDateTimeParse, Validity) {
  EXPECT_TRUE(core::datetime_is_valid(make_dt(2024, 1, 31, 9, 5, 7, 999'999'999)));
  EXPECT_FALSE(core::datetime_is_valid(make_dt(2024, 1, 31, 9, 5, 7, 1'000'000'000)));
  EXPECT_TRUE(core::datetime_is_valid(make_dt(-4, 2, 29, 0, 0, 0)));  // leap year before year 0
  EXPECT_FALSE(core::datetime_is_valid(make_dt(-1, 2, 29, 0, 0, 0)));
  EXPECT_TRUE(core::datetime_is_valid(make_dt(100000, 12, 31, 0, 0, 0)));
  EXPECT_FALSE(core::datetime_is_valid(make_dt(2024, 6, 31, 0, 0, 0)));
}

}  // namespace
