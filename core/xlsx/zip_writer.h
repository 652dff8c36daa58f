#pragma once
// The ZIP container of an .xlsx file, laid out in memory from parts that are
// already compressed: local headers, the parts' DEFLATE data, the central
// directory, and the ZIP64 records when a size, an offset or the number of
// parts outgrows the classic fields.
//
// A container library of our own, because the file is assembled from
// DEFLATE pieces compressed on several threads: the libraries at hand either
// compress themselves or need the whole compressed part in one buffer, which
// would copy every byte once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace core::xlsx {

struct ZipPart {
  std::string name;
  std::vector<std::string> pieces;  // the DEFLATE stream, in order
  std::uint32_t crc = 0;            // CRC-32 of the uncompressed bytes
  std::uint64_t size = 0;           // uncompressed size
  std::uint64_t compressed_size() const noexcept;
};

class ZipLayout {
 public:
  explicit ZipLayout(std::vector<ZipPart> parts);
  // Bytes of the whole file.
  std::size_t size() const noexcept { return total_; }
  // Writes the file into out[0, size()). Frees each piece once copied, so
  // the pieces and the file are not both held in full.
  void write(char* out);
  // Writes the file to `fd` from its current offset, freeing each piece
  // once written. Returns 0, or the errno of the write that failed (the
  // file then holds a part of the workbook).
  int write(int fd);

 private:
  // Hands the file's bytes to out(data, size) in order.
  template <class Out>
  void emit(Out&& out);

  std::vector<ZipPart> parts_;
  std::vector<std::uint64_t> offsets_;  // of each local header
  std::uint64_t directory_offset_ = 0, directory_size_ = 0;
  bool zip64_end_ = false;
  std::size_t total_ = 0;
};

}  // namespace core::xlsx
