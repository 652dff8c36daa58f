#include "bindings/py/long_text.h"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace py {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline bool ascii_word(const unsigned char* p, std::uint64_t& w) noexcept {
  std::memcpy(&w, p, 8);
  return (w & kHighBits) == 0;
}

inline bool continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Reads the sequence at p[i] (a byte of 0x80 or above) when it is
// well-formed, giving its code point and length. Encoded surrogates are
// accepted, as the "surrogatepass" handler accepts them.
inline bool read_sequence(const unsigned char* p, std::size_t n, std::size_t i, std::uint32_t& cp,
                          std::size_t& len) noexcept {
  const unsigned char b = p[i];
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    if (i + 2 > n || !continuation(p[i + 1])) return false;
    cp = (std::uint32_t{b} & 0x1F) << 6 | (p[i + 1] & 0x3F);
    return true;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (i + 3 > n || !continuation(p[i + 1]) || !continuation(p[i + 2])) return false;
    cp = (std::uint32_t{b} & 0x0F) << 12 | (std::uint32_t{p[i + 1]} & 0x3F) << 6 | (p[i + 2] & 0x3F);
    return cp >= 0x800;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (i + 4 > n || !continuation(p[i + 1]) || !continuation(p[i + 2]) || !continuation(p[i + 3])) return false;
    cp = (std::uint32_t{b} & 0x07) << 18 | (std::uint32_t{p[i + 1]} & 0x3F) << 12 |
         (std::uint32_t{p[i + 2]} & 0x3F) << 6 | (p[i + 3] & 0x3F);
    return cp >= 0x10000 && cp <= 0x10FFFF;
  }
  return false;
}

// Counts the characters and finds the widest; false for malformed text.
bool measure(const unsigned char* p, std::size_t n, std::size_t& chars, std::uint32_t& widest) noexcept {
  std::size_t i = 0, count = 0;
  std::uint32_t max = 0;
  std::uint64_t w;
  while (i < n) {
    if (i + 8 <= n) {
      if (ascii_word(p + i, w)) {
        i += 8;
        count += 8;
        continue;
      }
      // Skip the ASCII bytes before the first wider one in one step.
      const std::size_t k = static_cast<std::size_t>(std::countr_zero(w & kHighBits)) / 8;
      i += k;
      count += k;
    } else if (p[i] < 0x80) {
      ++i;
      ++count;
      continue;
    }
    std::uint32_t cp;
    std::size_t len;
    if (!read_sequence(p, n, i, cp, len)) return false;
    max = max < cp ? cp : max;
    i += len;
    ++count;
  }
  chars = count;
  // ASCII bytes never raise the widest above 0x7F, which a non-empty str
  // needs as its smallest bound anyway.
  widest = max < 0x7F && count ? 0x7F : max;
  return true;
}

// Writes the characters of well-formed text as code units of type C.
template <class C>
void transcode(const unsigned char* p, std::size_t n, C* out) noexcept {
  std::size_t i = 0;
  std::uint64_t w;
  while (i < n) {
    if (i + 8 <= n) {
      if (ascii_word(p + i, w)) {
        for (int k = 0; k < 8; ++k) out[k] = static_cast<C>(p[i + k]);
        out += 8;
        i += 8;
        continue;
      }
      const int k = std::countr_zero(w & kHighBits) / 8;
      for (int j = 0; j < k; ++j) out[j] = static_cast<C>(p[i + j]);
      out += k;
      i += k;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      *out++ = static_cast<C>(b);
      i += 1;
    } else if (b < 0xE0) {
      *out++ = static_cast<C>((b & 0x1F) << 6 | (p[i + 1] & 0x3F));
      i += 2;
    } else if (b < 0xF0) {
      *out++ = static_cast<C>((b & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
      i += 3;
    } else {
      *out++ = static_cast<C>((b & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F));
      i += 4;
    }
  }
}

// A str of many megabytes lives in memory the allocator has just mapped and
// nobody has touched; writing it costs a page fault every 4 KiB. Asking for
// huge pages there (a hint the system may ignore) cuts that to one fault per
// 2 MiB.
void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

PyObject* str_from_long_utf8(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t chars;
  std::uint32_t widest;
  if (!measure(p, size, chars, widest)) return PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogatepass");
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(chars), widest);
  if (!out) return nullptr;
  advise_huge_pages(PyUnicode_DATA(out), chars * PyUnicode_KIND(out));
  switch (PyUnicode_KIND(out)) {
    case PyUnicode_1BYTE_KIND:
      if (widest <= 0x7F)
        std::memcpy(PyUnicode_DATA(out), data, size);
      else
        transcode(p, size, PyUnicode_1BYTE_DATA(out));
      break;
    case PyUnicode_2BYTE_KIND:
      transcode(p, size, PyUnicode_2BYTE_DATA(out));
      break;
    default:
      transcode(p, size, PyUnicode_4BYTE_DATA(out));
      break;
  }
  return out;
}

}  // namespace py
