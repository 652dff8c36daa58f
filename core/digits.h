#pragma once
// Decimal digits of unsigned integers, written two at a time from a table:
// shared by the number texts of values and the JSON writer.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline int count_digits(std::uint64_t v) noexcept {
  static constexpr auto kPow10 = [] {
    std::array<std::uint64_t, 20> t{};
    t[0] = 1;
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
  }();
  // 1233 / 4096 is just above log10(2): from the bit length a guess that is
  // at most one short.
  const int guess = static_cast<int>((std::bit_width(v | 1) * 1233) >> 12);
  return guess + ((v | 1) >= kPow10[guess]);
}

// Writes the count_digits(v) digits of v from p; returns the end.
inline char* put_uint(char* p, std::uint64_t v) noexcept {
  const int n = count_digits(v);
  char* q = p + n;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, kDigitPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return p + n;
}

}  // namespace core
