#pragma once
// UTF-8 decoding of the texts records hold, and encoding of code points and
// of code-unit arrays, for the places that turn other text forms into the
// UTF-8 every record holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::utf8 {

// Decodes the code point of valid UTF-8 that starts at text[i] and moves i
// past it.
inline char32_t next(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  char32_t cp;
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
  } else if (b0 < 0xE0) {
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    i += 2;
  } else if (b0 < 0xF0) {
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
  } else {
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
  }
  return cp;
}

// Writes the UTF-8 form of code point `c` (at most U+10FFFF) at `p` and
// returns the end of what was written: at most four bytes.
inline char* put(char32_t c, char* p) noexcept {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | (c >> 6));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | (c >> 12));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | (c >> 18));
    *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

inline bool is_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

// The most bytes the UTF-8 form of `n` code units of `width` bytes each
// (1, 2 or 4) can take.
constexpr std::size_t max_size(std::size_t n, int width) noexcept { return n * (width == 1 ? 2 : width == 2 ? 3 : 4); }

// Writes the UTF-8 form of the code units s[0..n) at `out` (which has room
// for max_size bytes) and returns its end; null at a surrogate, which has no
// UTF-8 form. The loop is typed by the width of the units, so each unit
// costs one or two compares.
template <class Unit>
char* encode(const Unit* s, std::size_t n, char* out) noexcept {
  char* p = out;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = s[i];
    if (c < 0x800) {
      // One byte or two, written without a branch on which: in texts that
      // mix words of two-byte letters with spaces and digits, that branch
      // went wrong at every change. Each unit has room for two bytes.
      const bool two = c >= 0x80;
      p[0] = static_cast<char>(two ? 0xC0 | (c >> 6) : c);
      p[1] = static_cast<char>(0x80 | (c & 0x3F));
      p += 1 + two;
    } else {
      if constexpr (sizeof(Unit) > 1) {
        if (is_surrogate(c)) return nullptr;
      }
      p = put(c, p);
    }
  }
  return p;
}

}  // namespace core::utf8
