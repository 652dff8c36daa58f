#pragma once
// Small text helpers shared by the value model, the coordinates and the
// searches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;

// The text without leading and trailing Unicode White_Space. Input is valid UTF-8.
std::string_view trim_white_space(std::string_view text) noexcept;

// The full Unicode upper-case mapping of cp when that mapping consists of
// ASCII letters only ("a" -> "A", U+00DF -> "SS", U+017F -> "S", U+FB03 ->
// "FFI"); nullptr for every other code point. An ASCII upper-case letter maps
// to itself.
const char* ascii_upper_expansion(char32_t cp) noexcept;

// True when the full Unicode upper-casing of text equals word, where word is
// made of ASCII capital letters ("TRUE", "FALSE").
bool upper_equals_ascii_word(std::string_view text, std::string_view word) noexcept;

}  // namespace core
