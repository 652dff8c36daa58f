// Reading letter coordinates ("B7", "$b$7").
//
// The input text, when valid UTF-8, is read with letter_to_coordinate and
// compared with the coordinate pattern run by std::regex (ECMAScript:
// leftmost, greedy, the same semantics) over the text upper-cased here. The
// first six bytes are also taken as a (row, column) pair whose letter
// coordinate must read back as itself while the column has three letters
// at most.
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "core/structs/coordinate.h"
#include "fuzz/fuzz_common.h"

namespace {

// The full upper-casing as far as the coordinate language can tell: ASCII
// letters, and the few code points whose upper case is ASCII letters alone,
// become capitals; digits and '$' stay; every other code point becomes a
// character that no part of the pattern accepts.
std::string upper_for_coordinates(std::string_view t) {
  static const std::pair<std::string_view, std::string_view> kWide[] = {
      {"\xC3\x9F", "SS"},     {"\xC4\xB1", "I"},      {"\xC5\xBF", "S"},       {"\xEF\xAC\x80", "FF"},
      {"\xEF\xAC\x81", "FI"}, {"\xEF\xAC\x82", "FL"}, {"\xEF\xAC\x83", "FFI"}, {"\xEF\xAC\x84", "FFL"},
      {"\xEF\xAC\x85", "ST"}, {"\xEF\xAC\x86", "ST"},
  };
  std::string up;
  for (std::size_t i = 0; i < t.size();) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      up.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    std::string_view cp = t.substr(i, n);
    std::string_view mapped = "~";
    for (const auto& [from, to] : kWide)
      if (cp == from) mapped = to;
    up.append(mapped);
    i += n;
  }
  return up;
}

std::optional<core::Coordinate> by_pattern(std::string_view text) {
  static const std::regex pattern(R"(((\$)?([A-Z]{1,3}))?((\$)?([0-9]+))?)");
  const std::string up = upper_for_coordinates(text);
  std::smatch m;
  if (!std::regex_search(up, m, pattern, std::regex_constants::match_continuous)) return std::nullopt;
  if (!m[3].matched || !m[6].matched) return std::nullopt;
  std::string digits = m[6].str();
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  if (digits.size() > 10 || std::stoull(digits) > 0xFFFFFFFFull) return std::nullopt;
  unsigned column = 0;
  for (char c : m[3].str()) column = column * 26 + static_cast<unsigned>(c - 'A' + 1);
  return core::Coordinate{static_cast<std::uint32_t>(std::stoull(digits)), static_cast<std::uint16_t>(column)};
}

std::string show(const std::optional<core::Coordinate>& c, std::string_view text) {
  std::string s(text);
  s += " -> ";
  s += c ? core::coordinate_debug_text(*c) : "none";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= 6) {
    std::uint32_t row;
    std::uint16_t col;
    std::memcpy(&row, data, 4);
    std::memcpy(&col, data + 4, 2);
    const std::string letters = core::letter_coordinate(row, col);
    const auto back = core::letter_to_coordinate(letters);
    if (col >= 1 && col <= 18278) {
      FUZZ_CHECK(back && back->row == row && back->column == col, show(back, letters));
    } else {
      FUZZ_CHECK(!back, show(back, letters));  // no letters, or four
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!fuzz::valid_utf8(text)) return -1;  // texts reach the core as valid UTF-8 only
  const auto got = core::letter_to_coordinate(text);
  if (got) FUZZ_CHECK(got->column >= 1 && got->column <= 18278, show(got, text));
  // std::regex recurses per character; keep the reference to short texts.
  if (size <= 256) {
    const auto want = by_pattern(text);
    FUZZ_CHECK(got.has_value() == want.has_value() && (!got || *got == *want), show(got, text));
  }
  return 0;
}
