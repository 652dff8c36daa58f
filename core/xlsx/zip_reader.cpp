/*
 * Reads a ZIP container held in memory: finds the directory at its end, lists the parts, and
 * unpacks one part at a time. ZipReader::open has to succeed first, because it records the bytes
 * and fills entries_, whose offsets and declared sizes the streaming methods work from. A caller
 * looks a part up with find and passes the entry to stream or stream_onto; stream is a wrapper
 * that empties the buffer after each piece. Size limits are applied to the declared sizes in open,
 * and unpacking then holds each part to its declared size and CRC.
 */
#include "core/xlsx/zip_reader.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/xlsx/deflate.h"
#include "core/xlsx/format.h"

namespace core::xlsx {

namespace {

using namespace zip;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
// The end record may be followed by a comment of up to 65535 bytes.
constexpr std::size_t kMaxComment = 0xFFFF;

Error fail(std::string message) { return Error{Error::Kind::Xlsx, std::move(message)}; }

// Reads a little-endian integer by starting at its last byte, so the bytes 34 12 give 0x1234.
// There is no bounds check here: the caller must have made sure that at + bytes lies within d.
std::uint64_t get(std::string_view d, std::size_t at, int bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

Error truncated() { return fail("not a valid .xlsx file: the ZIP container is truncated or damaged"); }

}  // namespace

Result<ZipReader> ZipReader::open(std::string_view d) {
  if (d.size() >= 8 && std::memcmp(d.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0)
    return fail("encrypted or legacy .xls workbook: not supported");
  if (d.size() < kEndFixed || d.substr(0, 2) != "PK") return fail("not an .xlsx file: not a ZIP container");
  // The end record: its signature, searched backwards over the comment.
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = d.size() > kEndFixed + kMaxComment ? d.size() - kEndFixed - kMaxComment : 0;
  // The test sees the value before the decrement and the body the value after it, so the body runs
  // from d.size() - kEndFixed down to lowest inclusive, even when lowest is 0 and the index is
  // unsigned.
  for (std::size_t at = d.size() - kEndFixed + 1; at-- > lowest;) {
    // The comment length must fit in the remaining bytes, which rules out many chance signatures
    // inside a comment. Bytes left over after the comment are accepted.
    if (get(d, at, 4) == kEndSignature && at + kEndFixed + get(d, at + 20, 2) <= d.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return truncated();
  std::uint64_t count = get(d, end + 10, 2);
  std::uint64_t dir_size = get(d, end + 12, 4);
  std::uint64_t dir_offset = get(d, end + 16, 4);
  // One saturated field is enough to switch to the ZIP64 record, and all three values are then
  // taken from there. Its locator must end exactly where the classic end record begins.
  if (count == 0xFFFF || dir_size == kMax32 || dir_offset == kMax32) {
    if (end < kZip64LocatorFixed || get(d, end - kZip64LocatorFixed, 4) != kZip64LocatorSignature) return truncated();
    const std::uint64_t at = get(d, end - kZip64LocatorFixed + 8, 8);
    if (at > d.size() || d.size() - at < kZip64EndFixed || get(d, at, 4) != kZip64EndSignature) return truncated();
    count = get(d, at + 32, 8);
    dir_size = get(d, at + 40, 8);
    dir_offset = get(d, at + 48, 8);
  }
  // The offset is compared first so that the subtraction cannot wrap; adding offset and size
  // instead could overflow with 64-bit values.
  if (dir_offset > d.size() || dir_size > d.size() - dir_offset) return truncated();
  // Each entry needs at least its fixed header: a count the directory
  // cannot hold is refused before anything is reserved.
  if (count > dir_size / kCentralFixed) return truncated();
  ZipReader r;
  r.data_ = d;
  r.entries_.reserve(count);
  std::size_t at = dir_offset;
  const std::size_t dir_end = dir_offset + dir_size;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (dir_end - at < kCentralFixed || get(d, at, 4) != kCentralSignature) return truncated();
    ZipEntry e;
    e.flags = static_cast<std::uint16_t>(get(d, at + 8, 2));
    e.method = static_cast<std::uint16_t>(get(d, at + 10, 2));
    e.crc = static_cast<std::uint32_t>(get(d, at + 16, 4));
    e.compressed = get(d, at + 20, 4);
    e.size = get(d, at + 24, 4);
    const std::size_t name_len = get(d, at + 28, 2), extra_len = get(d, at + 30, 2), comment_len = get(d, at + 32, 2);
    e.local_offset = get(d, at + 42, 4);
    // Together with the check above, this keeps at no greater than dir_end after the entry is
    // skipped, which the unsigned subtractions of the next round rely on.
    if (dir_end - at - kCentralFixed < name_len + extra_len + comment_len) return truncated();
    e.name.assign(d.substr(at + kCentralFixed, name_len));
    // The ZIP64 extra field holds, in order, the fields whose classic
    // value is saturated.
    std::size_t x = at + kCentralFixed + name_len;
    const std::size_t x_end = x + extra_len;
    while (x_end - x >= 4) {
      const std::uint64_t id = get(d, x, 2), len = get(d, x + 2, 2);
      if (x_end - x - 4 < len) return truncated();
      if (id == 0x0001) {
        std::size_t f = x + 4;
        const std::size_t f_end = f + len;
        // Only saturated fields take up space in the extra field. If just the compressed size is
        // saturated, the first eight bytes are that size, not the uncompressed one.
        for (std::uint64_t* field : {&e.size, &e.compressed, &e.local_offset}) {
          if (*field != kMax32) continue;
          if (f_end - f < 8) return truncated();
          *field = get(d, f, 8);
          f += 8;
        }
      }
      x += 4 + len;
    }
    at = x_end + comment_len;
    if (e.flags & kFlagEncrypted) return fail("encrypted or legacy .xls workbook: not supported");
    if (e.size > kMaxPartSize || e.size > e.compressed * kMaxRatio + kRatioAllowance)
      return fail("part " + e.name + ": declared size " + std::to_string(e.size) +
                  " bytes exceeds the decompression limits (a ZIP bomb?)");
    total += e.size;
    if (total > kMaxTotalSize) return fail("the parts exceed the decompression limit of 16 GiB in total");
    r.entries_.push_back(std::move(e));
  }
  return r;
}

// An exact match anywhere in the directory wins over an earlier one that differs in case; among
// equals the first entry is returned. The pointer refers into entries_, so it must not outlive
// them.
const ZipEntry* ZipReader::find(std::string_view name) const noexcept {
  for (const auto& e : entries_)
    if (e.name == name) return &e;
  // Part names compare case-insensitively in the package format.
  for (const auto& e : entries_)
    if (e.name.size() == name.size() && std::equal(e.name.begin(), e.name.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == (b >= 'A' && b <= 'Z' ? b + 32 : b);
        }))
      return &e;
  return nullptr;
}

std::optional<Error> ZipReader::stream(const ZipEntry& e, const std::function<bool(std::string_view)>& sink) const {
  Bytes buf;
  return stream_onto(e, buf, [&](Bytes& b) {
    const bool more = sink(b);
    b.clear();
    return more;
  });
}

// Appends to out, keeping what it already holds, and calls sink after each non-empty piece. A sink
// that returns false ends the call without an error and without the final size and CRC checks.
// Pieces are delivered before those checks, so a caller must be ready to discard them when an
// error follows.
std::optional<Error> ZipReader::stream_onto(const ZipEntry& e, Bytes& out,
                                            const std::function<bool(Bytes&)>& sink) const {
  const std::string_view d = data_;
  const std::string where = "part " + e.name + ": ";
  if (e.local_offset > d.size() || d.size() - e.local_offset < kLocalFixed ||
      get(d, e.local_offset, 4) != kLocalSignature)
    return fail(where + "truncated or damaged ZIP entry");
  // The name and extra lengths come from the local header, since they may differ from those in the
  // directory; the part's sizes still come from the directory.
  const std::size_t start =
      e.local_offset + kLocalFixed + get(d, e.local_offset + 26, 2) + get(d, e.local_offset + 28, 2);
  if (start > d.size() || d.size() - start < e.compressed) return fail(where + "truncated ZIP entry");
  const std::string_view in = d.substr(start, e.compressed);
  std::uint32_t crc = 0;
  if (e.method == kStored) {
    if (e.compressed != e.size) return fail(where + "stored size disagrees with the directory");
    for (std::size_t at = 0; at < in.size(); at += kStreamChunk) {
      const std::string_view piece = in.substr(at, kStreamChunk);
      crc = crc32(piece, crc);
      out.append(piece);
      if (!sink(out)) return std::nullopt;
    }
  } else if (e.method == kDeflate) {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    state->avail_in = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.size(), kMax32));
    std::size_t fed = state->avail_in;
    std::uint64_t produced = 0;
    for (;;) {
      // Room for the rest of the part and one byte more, which shows a
      // stream that runs past its declared size.
      const std::size_t at = out.size();
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamChunk, e.size - produced + 1));
      // The position and the output pointer are worked out anew in each round, because growing may
      // move the buffer and the sink may have emptied it.
      out.grow_to(at + room);
      state->next_out = reinterpret_cast<std::uint8_t*>(out.data() + at);
      state->avail_out = static_cast<std::uint32_t>(room);
      const int rc = isal_inflate(state.get());
      const std::size_t n = room - state->avail_out;
      out.truncate(at + n);
      if (rc < 0) return fail(where + "damaged compressed data");
      produced += n;
      if (produced > e.size) return fail(where + "inflates beyond its declared size");
      if (n) {
        // The CRC is taken before the sink runs, as the sink may clear or change the bytes.
        crc = crc32(std::string_view(out.data() + at, n), crc);
        if (!sink(out)) return std::nullopt;
      }
      if (state->block_state == ISAL_BLOCK_FINISH) break;
      if (state->avail_in == 0 && fed < in.size()) {
        const std::size_t more = static_cast<std::size_t>(std::min<std::uint64_t>(in.size() - fed, kMax32));
        state->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data() + fed));
        state->avail_in = static_cast<std::uint32_t>(more);
        fed += more;
      } else if (state->avail_in == 0 && n == 0) {
        return fail(where + "truncated compressed data");
      }
    }
    if (produced != e.size) return fail(where + "inflated size disagrees with the directory");
  } else {
    return fail(where + "unsupported compression method " + std::to_string(e.method));
  }
  if (crc != e.crc) return fail(where + "CRC mismatch (the file is damaged)");
  return std::nullopt;
}

}  // namespace core::xlsx
