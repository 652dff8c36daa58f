#include "core/xlsx/xml_buffer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "core/digits.h"
#include "core/structs/coordinate.h"

namespace core::xlsx {

namespace {

// 1 for the bytes that text() cannot copy as they are: the markup
// characters, the underscore (which may start an _xHHHH_ look-alike),
// control characters other than tab and line feed, and 0xEF (which starts
// U+FFFE and U+FFFF).
constexpr std::array<std::uint8_t, 256> kTextSpecial = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['\t'] = t['\n'] = 0;
  t['<'] = t['>'] = t['&'] = t['_'] = 1;
  t[0xEF] = 1;
  return t;
}();

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when the character at s[i] is written as an _xHHHH_ escape.
bool written_as_code(std::string_view s, std::size_t i) noexcept {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20) return c != '\t' && c != '\n';
  return c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
         (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF);
}

// s[i] is '_': true when the output would read as an _xHHHH_ escape there,
// either because the text holds one or because the character after
// "_xHHHH" is itself written as an escape, whose leading underscore would
// close the look-alike.
bool escape_lookalike(std::string_view s, std::size_t i) noexcept {
  return i + 7 <= s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && is_hex(s[i + 2]) && is_hex(s[i + 3]) &&
         is_hex(s[i + 4]) && is_hex(s[i + 5]) && (s[i + 6] == '_' || written_as_code(s, i + 6));
}

char* put_code(char* p, unsigned v) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *p++ = '_';
  *p++ = 'x';
  for (int shift = 12; shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 0xF];
  *p++ = '_';
  return p;
}

}  // namespace

void XmlBuffer::grow(std::size_t n) {
  std::size_t want = std::max<std::size_t>(used_ + n, data_.size() * 2);
  want = std::max<std::size_t>(want, 4096);
  data_.resize(want);
}

XmlBuffer& XmlBuffer::uint(std::uint64_t v) {
  char* p = need(20);
  commit(put_uint(p, v));
  return *this;
}

XmlBuffer& XmlBuffer::number(double v) {
  char* p = need(32);
  // The shortest round-trip form, plain or with an exponent, whichever is
  // shorter: the same number a spreadsheet program reads back.
  auto r = std::to_chars(p, p + 32, v);
  commit(r.ptr);
  return *this;
}

XmlBuffer& XmlBuffer::reference(std::uint32_t row, std::uint16_t column) {
  char* p = need(16);
  p += column_letters(column, p);
  commit(put_uint(p, row));
  return *this;
}

XmlBuffer& XmlBuffer::text(std::string_view s) {
  // Worst case: every byte becomes a seven-byte _xHHHH_ escape.
  char* p = need(7 * s.size());
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && !kTextSpecial[u[j]]) ++j;
    std::memcpy(p, s.data() + i, j - i);
    p += j - i;
    if (j == n) break;
    const unsigned char c = u[j];
    i = j + 1;
    switch (c) {
      case '<':
        std::memcpy(p, "&lt;", 4);
        p += 4;
        break;
      case '>':
        std::memcpy(p, "&gt;", 4);
        p += 4;
        break;
      case '&':
        std::memcpy(p, "&amp;", 5);
        p += 5;
        break;
      case '_':
        if (escape_lookalike(s, j)) p = put_code(p, '_');
        else *p++ = '_';
        break;
      case 0xEF:
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (j + 2 < n && u[j + 1] == 0xBF && (u[j + 2] == 0xBE || u[j + 2] == 0xBF)) {
          p = put_code(p, u[j + 2] == 0xBE ? 0xFFFEu : 0xFFFFu);
          i = j + 3;
        } else {
          *p++ = static_cast<char>(c);
        }
        break;
      default:  // control characters, carriage return included
        p = put_code(p, c);
        break;
    }
  }
  commit(p);
  return *this;
}

XmlBuffer& XmlBuffer::attribute(std::string_view s) {
  char* p = need(6 * s.size() + 2);
  *p++ = '"';
  for (char c : s) {
    switch (c) {
      case '<':
        std::memcpy(p, "&lt;", 4);
        p += 4;
        break;
      case '>':
        std::memcpy(p, "&gt;", 4);
        p += 4;
        break;
      case '&':
        std::memcpy(p, "&amp;", 5);
        p += 5;
        break;
      case '"':
        std::memcpy(p, "&quot;", 6);
        p += 6;
        break;
      default: *p++ = c;
    }
  }
  *p++ = '"';
  commit(p);
  return *this;
}

bool needs_space_preserve(std::string_view s) noexcept {
  if (s.empty()) return false;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return ws(s.front()) || ws(s.back());
}

bool xml_attribute_safe(std::string_view s) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (u[i] < 0x20) return false;
    if (u[i] == 0xEF && i + 2 < s.size() && u[i + 1] == 0xBF && (u[i + 2] == 0xBE || u[i + 2] == 0xBF)) return false;
  }
  return true;
}

std::size_t utf16_length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts a code point
    if (c >= 0xF0) ++n;           // beyond the BMP: a surrogate pair
  }
  return n;
}

}  // namespace core::xlsx
