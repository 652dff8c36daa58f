#include "core/utils.h"

#include "core/utf8.h"

namespace core {

bool is_unicode_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Only these lead bytes can start a non-ASCII White_Space code point
// (U+0085, U+00A0; U+1680; U+2000..U+205F; U+3000), which lets the trim skip
// decoding for everything else.
inline bool may_start_wide_space(unsigned char b) noexcept { return b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3; }

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto b = static_cast<unsigned char>(text[begin]);
    if (b < 0x80) {
      if (!is_unicode_white_space(b)) break;
      ++begin;
      continue;
    }
    if (!may_start_wide_space(b)) break;
    std::size_t next = begin;
    if (!is_unicode_white_space(utf8::next(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!is_unicode_white_space(b)) break;
      --end;
      continue;
    }
    // Step back over continuation bytes to the lead byte of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!may_start_wide_space(static_cast<unsigned char>(text[start]))) break;
    std::size_t probe = start;
    if (!is_unicode_white_space(utf8::next(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

const char* ascii_upper_expansion(char32_t cp) noexcept {
  static constexpr const char* kLetters[26] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                               "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  if (cp >= 'a' && cp <= 'z') return kLetters[cp - 'a'];
  if (cp >= 'A' && cp <= 'Z') return kLetters[cp - 'A'];
  // The only other code points whose full upper-case mapping is made of ASCII
  // letters alone. Those mapping to an ASCII letter plus a combining mark
  // (U+0149, U+01F0, U+1E96..U+1E9A) are deliberately absent.
  switch (cp) {
    case 0x00DF: return "SS";  // sharp s
    case 0x0131: return "I";   // dotless i
    case 0x017F: return "S";   // long s
    case 0xFB00: return "FF";
    case 0xFB01: return "FI";
    case 0xFB02: return "FL";
    case 0xFB03: return "FFI";
    case 0xFB04: return "FFL";
    case 0xFB05: return "ST";
    case 0xFB06: return "ST";
    default: return nullptr;
  }
}

bool upper_equals_ascii_word(std::string_view text, std::string_view word) noexcept {
  // Every code point with an ASCII-letter upper-casing takes at least one and
  // at most two bytes per letter it produces, which rules out most texts by
  // their length alone.
  if (text.size() < word.size() || text.size() > 2 * word.size()) return false;
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const char up = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b);
      if (pos >= word.size() || word[pos] != up) return false;
      ++pos;
      ++i;
      continue;
    }
    const char* exp = ascii_upper_expansion(utf8::next(text, i));
    if (exp == nullptr) return false;
    for (; *exp; ++exp, ++pos) {
      if (pos >= word.size() || word[pos] != *exp) return false;
    }
  }
  return pos == word.size();
}

}  // namespace core
