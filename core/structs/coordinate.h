#pragma once
// Cell coordinates: column letters, letter coordinates ("B7") and reading a
// letter coordinate back into numbers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct Coordinate {
  std::uint32_t row = 0;
  std::uint16_t column = 0;
  bool operator==(const Coordinate&) const = default;
};

// Bijective base 26 with A = 1; 0 gives the empty text, 65535 gives "CRXO".
// Writes at most 4 letters into out and returns the count.
std::size_t column_letters(std::uint16_t column, char* out) noexcept;
std::string column_to_letters(std::uint16_t column);

// Column letters immediately followed by the row in decimal: (7, 2) -> "B7".
std::string letter_coordinate(std::uint32_t row, std::uint16_t column);

// "Coordinate { row: 5, column: 3 }"
std::string coordinate_debug_text(const Coordinate& c);

// Reads "B7", "$B$7", "b7" (after full Unicode upper-casing) into numbers.
// Accepts what the pattern ((\$)?([A-Z]{1,3}))?((\$)?([0-9]+))? matches at the
// start of the upper-cased text, leftmost-first and greedy, with both the
// letters and the digits present and the row within 32 bits; anything after
// the match is ignored. Returns nullopt when the text is not a coordinate.
std::optional<Coordinate> letter_to_coordinate(std::string_view text) noexcept;

}  // namespace core
