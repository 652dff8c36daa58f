/*
 * Checks the Unicode helpers for white space, UTF-8 decoding and upper-casing to ASCII, mostly
 * through tables of input and expected result. Single code points are classified first, then
 * trimming applies the same white-space set to UTF-8 text. The upper-casing tests go the same way,
 * from the expansion of one code point to the comparison of a whole text with a word.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "core/utils.h"

namespace {

using core::ascii_upper_expansion;
using core::is_unicode_white_space;
using core::trim_white_space;
using core::upper_equals_ascii_word;

// Tests the set from both sides: members must be accepted, and code points just outside its ranges
// must be refused, so an off-by-one range end shows up.
TEST(UtilsWhiteSpace, ExactlyTheWhiteSpaceSet) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                                        0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast makes the failure message print the code point as a hexadecimal number.
  for (char32_t cp : spaces) EXPECT_TRUE(is_unicode_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Neighbours of the set, and the information separators that some
  // libraries count as space but White_Space does not.
  const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1C,   0x1D,   0x1E,   0x1F,   0x21,   0x84,
                                        0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x2027,
                                        0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t cp : others) EXPECT_FALSE(is_unicode_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(UtilsWhiteSpace, Trim) {
  struct Case {
    std::string_view in, out;
  };
  // Only the ends are trimmed, so the space inside "a b" stays. The look-alike rows matter because
  // the text is UTF-8: U+2014 is E2 80 94 and the space U+2028 is E2 80 A8, so a check of the lead
  // bytes alone would cut a real character.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"  a b  ", "a b"},
      {"\u00A0Total\u3000", "Total"},
      {"\u2028\u2029\u202F\u205F\u1680\u0085x\u2000\u200A", "x"},
      {"\u00A0\u3000", ""},
      // Not White_Space: stays.
      {"\x1Cx\x1F", "\x1Cx\x1F"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      // Non-space characters whose encodings share lead bytes with spaces.
      {"\u00A9x\u00A9", "\u00A9x\u00A9"},
      {"\u2014x\u2014", "\u2014x\u2014"},
      {"\u3001 \u3001", "\u3001 \u3001"},
      {" \u0416 ", "\u0416"},
      {"\U0001F600 ", "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << "input: " << c.in;
}

TEST(UtilsCodePoint, DecodesEveryLength) {
  const std::string_view text = "a\u00E9\u20AC\U0001F600";
  // next() moves i past the character it decodes. The lengths here are 1, 2, 3 and 4 bytes, so i
  // goes 1, 3, 6, 10.
  std::size_t i = 0;
  EXPECT_EQ(core::utf8::next(text, i), U'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(core::utf8::next(text, i), U'\u00E9');
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(core::utf8::next(text, i), U'\u20AC');
  EXPECT_EQ(i, 6u);
  EXPECT_EQ(core::utf8::next(text, i), U'\U0001F600');
  EXPECT_EQ(i, 10u);
}

TEST(UtilsUpper, AsciiExpansionTable) {
  struct Case {
    char32_t cp;
    const char* expected;  // nullptr: no ASCII-only upper-casing
  };
  const Case cases[] = {
      {U'a', "A"},
      {U'z', "Z"},
      {U'A', "A"},
      {U'Z', "Z"},
      {0x00DF, "SS"},
      {0x0131, "I"},
      {0x017F, "S"},
      {0xFB00, "FF"},
      {0xFB01, "FI"},
      {0xFB02, "FL"},
      {0xFB03, "FFI"},
      {0xFB04, "FFL"},
      {0xFB05, "ST"},
      {0xFB06, "ST"},
      // Upper-casing mixes an ASCII letter with a combining mark.
      {0x0149, nullptr},
      {0x01F0, nullptr},
      {0x1E96, nullptr},
      {0x1E9A, nullptr},
      // Non-letters, non-ASCII upper-casings, and look-alikes.
      {U'0', nullptr},
      {U'@', nullptr},
      {U'[', nullptr},
      {U'`', nullptr},
      {U'{', nullptr},
      {0x00E9, nullptr},
      {0x0130, nullptr},
      {0x212A, nullptr},
      {0x0442, nullptr},
      {0xFB07, nullptr},
      {0xFB13, nullptr},
      {0x1E9E, nullptr},
      {0xFF41, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = ascii_upper_expansion(c.cp);
    // A null expectation is handled apart because there is no string to compare. In the other
    // branch the ASSERT ends the test on a null result before the contents are compared.
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << std::hex << static_cast<unsigned>(c.cp);
    } else {
      ASSERT_NE(got, nullptr) << std::hex << static_cast<unsigned>(c.cp);
      EXPECT_STREQ(got, c.expected) << std::hex << static_cast<unsigned>(c.cp);
    }
  }
}

TEST(UtilsUpper, EqualsAsciiWord) {
  struct Case {
    std::string_view text, word;
    bool equal;
  };
  const Case cases[] = {
      {"true", "TRUE", true},       {"TrUe", "TRUE", true},
      {"TRUE", "TRUE", true},       {"fal\u017Fe", "FALSE", true},  // long s
      {"\u017F\u0131", "SI", true},                                 // long s, dotless i: two bytes per letter
      {"ma\u00DF", "MASS", true},                                   // sharp s expands to two letters
      {"\uFB03x", "FFIX", true},                                    // ligature expands to three letters
      {"\uFB05", "ST", true},       {"", "", true},
      {"tru", "TRUE", false},       {"truee", "TRUE", false},
      {" true", "TRUE", false},     {"true ", "TRUE", false},
      {"tr\u00FCe", "TRUE", false}, {"\uFB00", "F", false},         // expansion overruns the word
      {"\uFB03", "FF", false},      {"true\u0301", "TRUE", false},  // trailing combining mark
      {"\u01F0", "J", false},                                       // J plus combining caron
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upper_equals_ascii_word(c.text, c.word), c.equal) << c.text << " vs " << c.word;
  }
}

}  // namespace
