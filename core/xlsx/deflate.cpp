#include "core/xlsx/deflate.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace core::xlsx {

namespace {

std::size_t level_buffer_size(int level) {
  switch (level) {
    case 0: return ISAL_DEF_LVL0_DEFAULT;
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    default: return ISAL_DEF_LVL3_DEFAULT;
  }
}

// The working memory of one compressing thread, kept for the thread's life:
// a few hundred KiB that would otherwise be allocated for every piece.
struct LevelBuffer {
  int level = -1;
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::uint8_t* get(int want) {
    if (want != level) {
      size = level_buffer_size(want);
      data.reset(size ? new std::uint8_t[size] : nullptr);
      level = want;
    }
    return data.get();
  }
};

// CRC-32 polynomial arithmetic in the reflected bit order the checksum uses:
// bit 31 holds the coefficient of x^0, bit 0 that of x^31.
constexpr std::uint32_t kPoly = 0xEDB88320u;

// a * b modulo the polynomial.
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (int i = 0; i < 32; ++i) {
    if (a & (0x80000000u >> i)) product ^= b;
    // b times x.
    b = (b & 1u) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial, by repeated squaring of x^8.
std::uint32_t x_power_of_bytes(std::uint64_t bytes) noexcept {
  std::uint32_t result = 0x80000000u;  // the polynomial 1
  std::uint32_t square = 0x00800000u;  // x^8
  while (bytes) {
    if (bytes & 1u) result = multiply(result, square);
    square = multiply(square, square);
    bytes >>= 1;
  }
  return result;
}

}  // namespace

void deflate_piece(std::string_view data, std::string& out, int level) {
  thread_local LevelBuffer level_buffer;
  // Compressed into a scratch buffer kept by the thread, then copied out,
  // so that `out` grows by what the data takes and not by the bound.
  thread_local std::string scratch;
  // ISA-L counts bytes in 32 bits: larger inputs go in slices, each its own
  // flushed run of blocks, which join like pieces do.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  do {
    const std::string_view slice = data.substr(0, kSlice);
    data.remove_prefix(slice.size());
    // Cleared first: the init call leaves some fields alone (hist_bits,
    // the look-back window, among them), and a stale value from the stack
    // shrinks the window and the compression with it.
    isal_zstream stream{};
    isal_deflate_stateless_init(&stream);
    stream.hist_bits = 0;  // the full 32 KiB window
    stream.level = static_cast<std::uint32_t>(level);
    stream.level_buf = level_buffer.get(level);
    stream.level_buf_size = static_cast<std::uint32_t>(level_buffer.size);
    stream.flush = FULL_FLUSH;
    stream.end_of_stream = 0;
    stream.gzip_flag = 0;
    // Stored blocks bound the output: 5 bytes of header per block of at most
    // 65,535 bytes, plus the flush marker.
    const std::size_t bound = slice.size() + 5 * (slice.size() / 65535 + 2) + 64;
    if (scratch.size() < bound) scratch.resize(bound);
    stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(slice.data()));
    stream.avail_in = static_cast<std::uint32_t>(slice.size());
    stream.next_out = reinterpret_cast<std::uint8_t*>(scratch.data());
    stream.avail_out = static_cast<std::uint32_t>(bound);
    const int rc = isal_deflate_stateless(&stream);
    if (rc != COMP_OK) throw std::runtime_error("deflate failed with code " + std::to_string(rc));
    out.append(scratch.data(), bound - stream.avail_out);
    // A scratch buffer grown by one huge part is not kept.
    if (scratch.size() > (std::size_t{8} << 20)) std::string().swap(scratch);
  } while (!data.empty());
}

std::uint32_t crc32(std::string_view data, std::uint32_t crc) noexcept {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept {
  // Appending length_b bytes multiplies A's register by x^(8 * length_b);
  // the initial and final inversions of the two checksums cancel out.
  return multiply(x_power_of_bytes(length_b), crc_a) ^ crc_b;
}

}  // namespace core::xlsx
