#pragma once
// DEFLATE pieces and CRC-32 for the .xlsx container, over ISA-L.
//
// A large part is compressed as independent pieces, each ending on a byte
// boundary with an empty stored block (a full flush) and without history
// from the piece before it, so that pieces can be compressed on different
// threads and joined in order into one DEFLATE stream. The stream is closed
// by kFinalBlock after the last piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::xlsx {

// The compression level used for every part: ISA-L's level 1 (its levels
// run from 0 to 3).
inline constexpr int kDeflateLevel = 1;

// An empty final block with fixed Huffman codes: BFINAL=1, BTYPE=01 and the
// end-of-block code, padded to two bytes. Appended after the last piece.
inline constexpr std::string_view kFinalBlock{"\x03\x00", 2};

// Appends the compressed form of `data` to `out` as one piece (not final).
// Thread-safe: each call has its own state.
void deflate_piece(std::string_view data, std::string& out, int level = kDeflateLevel);

// The CRC-32 of `data` (the checksum ZIP uses), continuing from `crc`.
std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0) noexcept;

// The CRC-32 of A followed by B, from crc(A), crc(B) and the length of B.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) noexcept;

}  // namespace core::xlsx
