/*
 * Checks the conversion between cell references such as $B$12 and row and column numbers, in both
 * directions. Two tables of texts run through one parameterised test body that calls
 * letter_to_coordinate, and an empty optional in a table means the text must be refused. Expected
 * columns come from a small base 26 calculation written here, so they do not depend on the
 * functions under test. Loops then walk the 16-bit column range to show that the written letters
 * and the reader agree, and the remaining tests pin the exact text that the formatting functions
 * return.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/structs/coordinate.h"

namespace {

using core::Coordinate;
using core::letter_to_coordinate;

// Independent bijective base 26 reading of capital letters (A = 1).
unsigned number_of(std::string_view letters) {
  // Empty input gives 0, the same number that stands for "no letters" in the column tests. For
  // "XFD": X is 24, then 24 * 26 + 6 = 630, then 630 * 26 + 4 = 16384.
  unsigned n = 0;
  for (char c : letters) n = n * 26 + static_cast<unsigned>(c - 'A' + 1);
  return n;
}

// Braces refuse an implicit narrowing, hence the explicit cast to 16 bits. The largest value the
// tables ask for is ZZZ: 26, then 26 * 26 + 26 = 702, then 702 * 26 + 26 = 18278, which fits.
Coordinate at(std::uint32_t row, std::string_view letters) {
  return Coordinate{row, static_cast<std::uint16_t>(number_of(letters))};
}

struct ReadCase {
  const char* text;
  std::optional<Coordinate> expected;
};

// GoogleTest finds this overload by argument lookup and uses it to show a failing parameter. The
// quotes make leading blanks visible, as in the case " A1".
void PrintTo(const ReadCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CoordinateReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CoordinateReading, MatchesTheCoordinateLanguage) {
  const ReadCase& c = GetParam();
  const std::optional<Coordinate> got = letter_to_coordinate(c.text);
  // Must stop the test on a mismatch: once it passes, c.expected holds a value whenever got does,
  // which the two dereferences below rely on.
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) {
    EXPECT_EQ(got->row, c.expected->row);
    EXPECT_EQ(got->column, c.expected->column);
  }
}

// Each part may carry one dollar sign, case does not matter, and row 0 is read like other rows.
// Leading zeros do not count towards overflow, so a long run of them before 4294967295, the
// largest 32-bit row, still reads. Literals such as "\xC3\x9F" "1" are split because a hex escape
// takes in all hex digits that follow, and the 1 would otherwise become part of it.
INSTANTIATE_TEST_SUITE_P(CoordinateAccepted, CoordinateReading,
                         ::testing::Values(ReadCase{"A1", at(1, "A")}, ReadCase{"$B$12", at(12, "B")},
                                           ReadCase{"b7", at(7, "B")}, ReadCase{"A$1", at(1, "A")},
                                           ReadCase{"$A1", at(1, "A")}, ReadCase{"$a$1", at(1, "A")},
                                           ReadCase{"A0", at(0, "A")}, ReadCase{"A007", at(7, "A")},
                                           ReadCase{"XFD1048576", at(1048576, "XFD")},
                                           ReadCase{"ZZZ4294967295", at(4294967295u, "ZZZ")},
                                           ReadCase{"A0000000000004294967295", at(4294967295u, "A")},
                                           // Whatever follows the match is ignored.
                                           ReadCase{"A1B2", at(1, "A")}, ReadCase{"AB12$", at(12, "AB")},
                                           ReadCase{"A1.5", at(1, "A")}, ReadCase{"C3 total", at(3, "C")},
                                           // Full Unicode upper-casing can turn one character into several letters.
                                           ReadCase{"\xC3\x9F"
                                                    "1",
                                                    at(1, "SS")},  // U+00DF sharp s
                                           ReadCase{"a\xC3\x9F"
                                                    "1",
                                                    at(1, "ASS")},
                                           ReadCase{"\xC3\x9F$1", at(1, "SS")},
                                           ReadCase{"\xEF\xAC\x83"
                                                    "1",
                                                    at(1, "FFI")},  // U+FB03 ligature ffi
                                           ReadCase{"\xEF\xAC\x86"
                                                    "9",
                                                    at(9, "ST")},  // U+FB06 ligature st
                                           ReadCase{"\xC4\xB1"
                                                    "1",
                                                    at(1, "I")},  // U+0131 dotless i
                                           ReadCase{"\xC5\xBF"
                                                    "2",
                                                    at(2, "S")}));  // U+017F long s

// A reference needs one to three letters followed directly by at least one digit, with no blank
// trimmed from the front. 4294967296 is one more than a 32-bit row can hold and is refused rather
// than wrapped to 0. The Kelvin sign and the capital sharp s are already upper case, so
// upper-casing leaves them outside A to Z.
INSTANTIATE_TEST_SUITE_P(CoordinateRefused, CoordinateReading,
                         ::testing::Values(ReadCase{"", std::nullopt}, ReadCase{"A", std::nullopt},
                                           ReadCase{"1", std::nullopt}, ReadCase{"$1", std::nullopt},
                                           ReadCase{"A$", std::nullopt}, ReadCase{"$", std::nullopt},
                                           ReadCase{"$$A1", std::nullopt}, ReadCase{"A$$1", std::nullopt},
                                           ReadCase{" A1", std::nullopt}, ReadCase{"\tA1", std::nullopt},
                                           ReadCase{"A 1", std::nullopt}, ReadCase{"A-1", std::nullopt},
                                           ReadCase{"ABCD1", std::nullopt}, ReadCase{"A4294967296", std::nullopt},
                                           ReadCase{"A99999999999999999999", std::nullopt},
                                           // Expansions count towards the three letters.
                                           ReadCase{"\xC3\x9F\xC3\x9F"
                                                    "1",
                                                    std::nullopt},  // SSSS1
                                           ReadCase{"A\xEF\xAC\x83"
                                                    "1",
                                                    std::nullopt},  // AFFI1
                                           // Upper-case forms that are not ASCII letters.
                                           ReadCase{"\xE1\xBA\x9E"
                                                    "1",
                                                    std::nullopt},  // U+1E9E capital sharp s
                                           ReadCase{"\xE2\x84\xAA"
                                                    "1",
                                                    std::nullopt},  // U+212A Kelvin sign
                                           ReadCase{"\xC4\xB0"
                                                    "1",
                                                    std::nullopt},  // U+0130 capital I with dot
                                           ReadCase{"\xEF\xBC\xA1"
                                                    "1",
                                                    std::nullopt},  // U+FF21 fullwidth A
                                           ReadCase{"\xC7\xB0"
                                                    "1",
                                                    std::nullopt},               // U+01F0 -> J + combining caron
                                           ReadCase{"A\xD9\xA1", std::nullopt},  // U+0661 Arabic-Indic digit one
                                           ReadCase{"\xC2\xA0"
                                                    "A1",
                                                    std::nullopt}));  // no-break space first

TEST(CoordinateReadingRoundTrip, EveryThreeLetterColumnReadsBack) {
  // The counter is wider than 16 bits on purpose: a std::uint16_t would wrap from 65535 to 0 and
  // the loop would not end. Column 0 is left out because it has no letters, and "42" alone is not
  // a reference.
  for (unsigned col = 1; col <= 65535; ++col) {
    const std::string text = core::column_to_letters(static_cast<std::uint16_t>(col)) + "42";
    const std::optional<Coordinate> got = letter_to_coordinate(text);
    // 18278 is the number of names with one to three letters: 26 + 676 + 17576. The next column,
    // 18279, is AAAA.
    if (col <= 18278) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(got->column, col) << text;
      EXPECT_EQ(got->row, 42u) << text;
    } else {
      // Four letters are written out but are not a letter coordinate.
      EXPECT_FALSE(got.has_value()) << text;
    }
  }
}

TEST(CoordinateReadingRoundTrip, LowerCaseReadsLikeUpperCase) {
  for (const char* text : {"a1", "xfd1048576", "zZz9", "Ab$3"}) {
    std::string upper(text);
    // ASCII capitals lie 32 below the small letters; digits and the dollar sign pass unchanged.
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    EXPECT_EQ(letter_to_coordinate(text), letter_to_coordinate(upper)) << text;
    // Needed besides the comparison above, because two refused readings would also compare equal.
    EXPECT_TRUE(letter_to_coordinate(text).has_value()) << text;
  }
}

// The columns sit on both sides of each change in letter count: 26 and 27, 702 and 703, 18278 and
// 18279, plus 0 and the 16-bit maximum.
TEST(CoordinateColumnLetters, Table) {
  const struct {
    std::uint16_t column;
    const char* letters;
  } cases[] = {
      {0, ""},     {1, "A"},     {26, "Z"},      {27, "AA"},     {52, "AZ"},      {53, "BA"},
      {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}, {18278, "ZZZ"}, {18279, "AAAA"}, {65535, "CRXO"},
  };
  for (const auto& c : cases) {
    char buf[8];
    // The filler is a character that cannot be a column letter, and the buffer is longer than the
    // four letters a column can need, so a write past the end of the letters shows up. That
    // includes a terminating zero: the function returns a length and must leave buf[n] alone.
    std::memset(buf, '#', sizeof buf);
    const std::size_t n = core::column_letters(c.column, buf);
    EXPECT_EQ(std::string(buf, n), c.letters) << c.column;
    // Nothing is written beyond the letters.
    for (std::size_t i = n; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << c.column;
    EXPECT_EQ(core::column_to_letters(c.column), c.letters);
  }
}

TEST(CoordinateColumnLetters, BijectiveOverTheWholeRange) {
  for (unsigned col = 0; col <= 65535; ++col) {
    const std::string letters = core::column_to_letters(static_cast<std::uint16_t>(col));
    ASSERT_LE(letters.size(), 4u);
    // Comes before number_of, whose arithmetic only means something for capital letters.
    for (char c : letters) ASSERT_TRUE(c >= 'A' && c <= 'Z') << col;
    // Reading the letters back to the same number for each column also proves that no two columns
    // share a name. For 65535, CRXO gives 3, 96, 2520 and then 2520 * 26 + 15 = 65535.
    ASSERT_EQ(number_of(letters), col) << letters;
  }
}

// The arguments are row first and column second, the reverse of the order in the text. Column 28
// is 1 * 26 + 2, so AB; column 0 adds no letters and leaves the bare row number.
TEST(CoordinateLetterCoordinate, RowFollowsLetters) {
  EXPECT_EQ(core::letter_coordinate(1, 1), "A1");
  EXPECT_EQ(core::letter_coordinate(10, 28), "AB10");
  EXPECT_EQ(core::letter_coordinate(7, 0), "7");
  EXPECT_EQ(core::letter_coordinate(0, 0), "0");
  EXPECT_EQ(core::letter_coordinate(4294967295u, 65535), "CRXO4294967295");
}

// The column appears as a number here, not as letters, and both fields are tried at the top of
// their ranges.
TEST(CoordinateDebugText, Format) {
  EXPECT_EQ(core::coordinate_debug_text(Coordinate{5, 3}), "Coordinate { row: 5, column: 3 }");
  EXPECT_EQ(core::coordinate_debug_text(Coordinate{4294967295u, 65535}),
            "Coordinate { row: 4294967295, column: 65535 }");
}

}  // namespace
