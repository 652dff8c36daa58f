#pragma once
// Facts of the file format that the .xlsx writer and reader share: the ZIP
// container's record signatures and sizes, calendar days for date serials,
// and UTF-8 encoding of decoded character references.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/utf8.h"

namespace core::xlsx {

namespace zip {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEndSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflate = 8;
// Sizes, offsets and counts at or above this are stored in ZIP64 records.
inline constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Sizes of the fixed parts of the records.
inline constexpr std::size_t kLocalFixed = 30;
inline constexpr std::size_t kCentralFixed = 46;
inline constexpr std::size_t kEndFixed = 22;
inline constexpr std::size_t kZip64EndFixed = 56;
inline constexpr std::size_t kZip64LocatorFixed = 20;

}  // namespace zip

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar, and
// back.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(y - era * 400);
  const unsigned day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr void civil_from_days(std::int64_t z, std::int32_t& y, std::uint8_t& m, std::uint8_t& d) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(z - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  d = static_cast<std::uint8_t>(day_of_year - (153 * mp + 2) / 5 + 1);
  m = static_cast<std::uint8_t>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<std::int32_t>(static_cast<std::int64_t>(year_of_era) + era * 400 + (m <= 2));
}

// Appends the UTF-8 form of a code point.
inline void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, static_cast<std::size_t>(utf8::put(c, buf) - buf));
}

}  // namespace core::xlsx
