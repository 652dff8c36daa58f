#include "core/structs/coordinate.h"

#include <algorithm>
#include <cstring>

#include "core/digits.h"
#include "core/utf8.h"
#include "core/utils.h"

namespace core {

std::size_t column_letters(std::uint16_t column, char* out) noexcept {
  char rev[4];
  std::size_t n = 0;
  unsigned v = column;
  while (v > 0) {
    unsigned before = v;
    v -= 1;
    rev[n++] = static_cast<char>('A' + v % 26);
    v /= 26;
    if (before <= 26) break;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

std::string column_to_letters(std::uint16_t column) {
  char buf[4];
  return std::string(buf, column_letters(column, buf));
}

std::string letter_coordinate(std::uint32_t row, std::uint16_t column) {
  char buf[16];
  std::size_t n = column_letters(column, buf);
  return std::string(buf, put_uint(buf + n, row));
}

std::string coordinate_debug_text(const Coordinate& c) {
  return "Coordinate { row: " + std::to_string(c.row) + ", column: " + std::to_string(c.column) + " }";
}

namespace {

// Streams the upper-cased text one ASCII character at a time. Code points
// whose upper-case form is not made of ASCII letters (and are not ASCII
// digits or '$') yield '\0', which no part of the coordinate language
// accepts, so the scan stops there exactly as a pattern match would.
class UpperStream {
 public:
  explicit UpperStream(std::string_view t) : text_(t) {}
  char peek() {
    fill();
    return pending_ ? *pending_ : '\0';
  }
  void advance() {
    fill();
    if (pending_ && *pending_) ++pending_;
    if (pending_ && !*pending_) pending_ = nullptr;
  }

 private:
  void fill() {
    if (pending_ || pos_ >= text_.size()) return;
    char32_t cp = utf8::next(text_, pos_);
    if (cp == '$' || (cp >= '0' && cp <= '9')) {
      one_[0] = static_cast<char>(cp);
      one_[1] = '\0';
      pending_ = one_;
    } else if (const char* up = ascii_upper_expansion(cp)) {
      pending_ = up;
    } else {
      one_[0] = '\0';
      pending_ = stop_;
    }
  }
  std::string_view text_;
  std::size_t pos_ = 0;
  const char* pending_ = nullptr;
  char one_[2] = {0, 0};
  static constexpr const char stop_[2] = {'\x01', '\0'};
};

}  // namespace

std::optional<Coordinate> letter_to_coordinate(std::string_view text) noexcept {
  UpperStream s(text);
  auto is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Optional '$', then one to three letters. A '$' not followed by a letter
  // belongs to the digit part instead, and then the letters are missing.
  if (s.peek() == '$') {
    s.advance();
    if (!is_letter(s.peek())) return std::nullopt;
  }
  unsigned column = 0;
  int letters = 0;
  while (letters < 3 && is_letter(s.peek())) {
    column = column * 26 + static_cast<unsigned>(s.peek() - 'A' + 1);
    ++letters;
    s.advance();
  }
  if (letters == 0) return std::nullopt;
  if (s.peek() == '$') s.advance();
  if (!is_digit(s.peek())) return std::nullopt;
  std::uint64_t row = 0;
  while (is_digit(s.peek())) {
    row = row * 10 + static_cast<unsigned>(s.peek() - '0');
    if (row > 0xFFFFFFFFull) return std::nullopt;
    s.advance();
  }
  return Coordinate{static_cast<std::uint32_t>(row), static_cast<std::uint16_t>(column)};
}

}  // namespace core
