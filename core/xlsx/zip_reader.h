#pragma once
// Reading the ZIP container of an .xlsx file held in memory: the central
// directory (with the ZIP64 records), and each part inflated in chunks with
// its CRC-32 checked at the end.
//
// Decompression is bounded. A part may not claim more than kMaxPartSize
// bytes, nor more than kMaxRatio times its compressed size (plus a small
// allowance for tiny parts), and the parts together not more than
// kMaxTotalSize; the inflated stream is cut off at the size the directory
// claims. A ZIP bomb therefore stops with an error before it allocates.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/xlsx/bytes.h"

namespace core::xlsx {

inline constexpr std::uint64_t kMaxPartSize = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxTotalSize = std::uint64_t{16} << 30;
inline constexpr std::uint64_t kMaxRatio = 1000;
inline constexpr std::uint64_t kRatioAllowance = std::uint64_t{1} << 20;
// Inflated bytes handed to a sink at a time.
inline constexpr std::size_t kStreamChunk = std::size_t{256} << 10;

struct ZipEntry {
  std::string name;
  std::uint64_t local_offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
};

class ZipReader {
 public:
  // Reads the directory of `data`, which must outlive the reader.
  static Result<ZipReader> open(std::string_view data);

  const ZipEntry* find(std::string_view name) const noexcept;
  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }

  // Inflates the part in chunks, handing each to `sink`; stops early when
  // sink returns false (the result is then the empty optional). Thread-safe.
  std::optional<Error> stream(const ZipEntry& e, const std::function<bool(std::string_view)>& sink) const;
  // The same, with the part inflated straight onto the end of `out`, at most
  // kStreamChunk bytes at a time, and sink(out) called after each chunk. The
  // sink may take bytes off `out` (or move it away, leaving it empty), so
  // that a caller that cuts the part into pieces copies no byte of it.
  std::optional<Error> stream_onto(const ZipEntry& e, Bytes& out, const std::function<bool(Bytes&)>& sink) const;

 private:
  std::string_view data_;
  std::vector<ZipEntry> entries_;
};

}  // namespace core::xlsx
