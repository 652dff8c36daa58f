/*
 * Lays out a ZIP file whose parts arrive already deflated, then hands out its bytes front to back.
 * The constructor fixes the offsets and the total size from the parts alone; emit later builds
 * headers to those same sizes, and both write methods only supply the sink that takes the bytes.
 * Put checks no bounds, so the size formulas and the fields emit writes must change together.
 * Emitting frees the compressed pieces, which makes a layout good for one write.
 */
#include "core/xlsx/zip_writer.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "core/xlsx/format.h"

namespace core::xlsx {

namespace {

using namespace zip;
constexpr std::uint16_t kVersionClassic = 20;
constexpr std::uint16_t kVersionZip64 = 45;
// Every part carries the same fixed time stamp, 1980-01-01 00:00, the
// earliest the format can state, so that the same book gives the same bytes.
constexpr std::uint16_t kDosTime = 0;
constexpr std::uint16_t kDosDate = (1 << 5) | 1;

// The test is >= because the value kMax32 itself is the marker for "see the ZIP64 field" and
// cannot stand for a real size.
bool part_needs_zip64(const ZipPart& p) noexcept { return p.size >= kMax32 || p.compressed_size() >= kMax32; }

std::size_t local_extra(const ZipPart& p) noexcept { return part_needs_zip64(p) ? 4 + 16 : 0; }

// Counts only the fields that overflow, unlike the local header, which carries both sizes or
// neither. A small part at offset 5 GiB needs one field, so 4 + 8 * 1 = 12 bytes.
std::size_t central_extra(const ZipPart& p, std::uint64_t offset) noexcept {
  std::size_t fields = 0;
  if (p.size >= kMax32) ++fields;
  if (p.compressed_size() >= kMax32) ++fields;
  if (offset >= kMax32) ++fields;
  return fields ? 4 + 8 * fields : 0;
}

class Put {
 public:
  explicit Put(char* p) : p_(p) {}
  Put& u16(std::uint64_t v) {
    p_[0] = static_cast<char>(v & 0xFF);
    p_[1] = static_cast<char>((v >> 8) & 0xFF);
    p_ += 2;
    return *this;
  }
  Put& u32(std::uint64_t v) { return u16(v & 0xFFFF).u16((v >> 16) & 0xFFFF); }
  Put& u64(std::uint64_t v) { return u32(v & kMax32).u32(v >> 32); }
  Put& bytes(const void* d, std::size_t n) {
    if (n) std::memcpy(p_, d, n);
    p_ += n;
    return *this;
  }
  char* at() const { return p_; }

 private:
  char* p_;
};

}  // namespace

std::uint64_t ZipPart::compressed_size() const noexcept {
  std::uint64_t n = 0;
  for (const auto& piece : pieces) n += piece.size();
  return n;
}

ZipLayout::ZipLayout(std::vector<ZipPart> parts) : parts_(std::move(parts)) {
  std::uint64_t at = 0;
  offsets_.reserve(parts_.size());
  for (const auto& p : parts_) {
    offsets_.push_back(at);
    at += kLocalFixed + p.name.size() + local_extra(p) + p.compressed_size();
  }
  directory_offset_ = at;
  for (std::size_t i = 0; i < parts_.size(); ++i)
    at += kCentralFixed + parts_[i].name.size() + central_extra(parts_[i], offsets_[i]);
  directory_size_ = at - directory_offset_;
  zip64_end_ = parts_.size() >= 0xFFFF || directory_offset_ >= kMax32 || directory_size_ >= kMax32;
  if (zip64_end_) at += kZip64EndFixed + kZip64LocatorFixed;
  at += kEndFixed;
  total_ = static_cast<std::size_t>(at);
}

template <class Out>
void ZipLayout::emit(Out&& out) {
  // Headers are put together here and handed out with the pieces between
  // them; a part's name is at most a few dozen bytes.
  std::string head;
  // Kept from the first loop because the directory needs these sizes after the pieces have been
  // emptied, when compressed_size() would return 0.
  std::vector<std::uint64_t> compressed(parts_.size());
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    ZipPart& p = parts_[i];
    compressed[i] = p.compressed_size();
    const bool z64 = part_needs_zip64(p);
    head.resize(kLocalFixed + p.name.size() + local_extra(p));
    Put w(head.data());
    w.u32(kLocalSignature).u16(z64 ? kVersionZip64 : kVersionClassic).u16(0).u16(kDeflate);
    w.u16(kDosTime).u16(kDosDate).u32(p.crc);
    w.u32(z64 ? kMax32 : compressed[i]).u32(z64 ? kMax32 : p.size);
    w.u16(p.name.size()).u16(local_extra(p));
    w.bytes(p.name.data(), p.name.size());
    if (z64) w.u16(0x0001).u16(16).u64(p.size).u64(compressed[i]);
    out(head.data(), head.size());
    for (auto& piece : p.pieces) {
      out(piece.data(), piece.size());
      // Swapping with a temporary releases the buffer at once; clear() could keep its capacity.
      std::string().swap(piece);
    }
  }
  head.resize(total_ - directory_offset_);
  Put w(head.data());
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    const ZipPart& p = parts_[i];
    const std::uint64_t off = offsets_[i];
    const bool big_size = p.size >= kMax32, big_comp = compressed[i] >= kMax32, big_off = off >= kMax32;
    const std::size_t extra = central_extra(p, off);
    w.u32(kCentralSignature).u16(kVersionZip64).u16(extra ? kVersionZip64 : kVersionClassic).u16(0).u16(kDeflate);
    w.u16(kDosTime).u16(kDosDate).u32(p.crc);
    w.u32(big_comp ? kMax32 : compressed[i]).u32(big_size ? kMax32 : p.size);
    w.u16(p.name.size()).u16(extra).u16(0).u16(0).u16(0).u32(0).u32(big_off ? kMax32 : off);
    w.bytes(p.name.data(), p.name.size());
    if (extra) {
      w.u16(0x0001).u16(extra - 4);
      // Only overflowing values are present, and a reader tells them apart by which fixed fields
      // hold the marker, so this order is part of the format.
      if (big_size) w.u64(p.size);
      if (big_comp) w.u64(compressed[i]);
      if (big_off) w.u64(off);
    }
  }
  const std::uint64_t count = parts_.size();
  if (zip64_end_) {
    const std::uint64_t end64_offset = directory_offset_ + directory_size_;
    // The record's length leaves out its own signature and length field, 4 + 8 = 12 bytes.
    w.u32(kZip64EndSignature).u64(kZip64EndFixed - 12).u16(kVersionZip64).u16(kVersionZip64).u32(0).u32(0);
    w.u64(count).u64(count).u64(directory_size_).u64(directory_offset_);
    w.u32(kZip64LocatorSignature).u32(0).u64(end64_offset).u32(1);
  }
  w.u32(kEndSignature).u16(0).u16(0);
  w.u16(count >= 0xFFFF ? 0xFFFF : count).u16(count >= 0xFFFF ? 0xFFFF : count);
  w.u32(directory_size_ >= kMax32 ? kMax32 : directory_size_);
  w.u32(directory_offset_ >= kMax32 ? kMax32 : directory_offset_).u16(0);
  out(head.data(), head.size());
}

void ZipLayout::write(char* out) {
  emit([&](const char* p, std::size_t n) {
    if (n) std::memcpy(out, p, n);
    out += n;
  });
}

int ZipLayout::write(int fd) {
  int error = 0;
  emit([&](const char* p, std::size_t n) {
    // After a failure the remaining calls write nothing, yet emit still runs on and frees the
    // pieces.
    while (n && !error) {
      const ssize_t k = ::write(fd, p, n);
      if (k < 0) {
        // An interrupted write is retried with the same p and n; a short one moves both on and
        // loops for the rest.
        if (errno != EINTR) error = errno;
        continue;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  });
  return error;
}

}  // namespace core::xlsx
