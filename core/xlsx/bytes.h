#pragma once
// A growable byte buffer whose growth leaves the new bytes unset, for the
// bytes a part inflates into: a std::string would write zeros over every
// byte first, which for a large worksheet is tens of megabytes written for
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace core::xlsx {

class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
  Bytes& operator=(Bytes&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  operator std::string_view() const noexcept { return {data_.get(), size_}; }

  // Room for n bytes in all (throws std::bad_alloc).
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  // n bytes; those past the old size are unset, for the caller to write.
  void grow_to(std::size_t n) {
    if (n > capacity_) reserve(std::max(n, 2 * capacity_));
    size_ = std::max(size_, n);
  }
  // The first n bytes stay (n at most size()).
  void truncate(std::size_t n) noexcept { size_ = std::min(size_, n); }
  void append(std::string_view s) {
    const std::size_t at = size_;
    grow_to(at + s.size());
    if (!s.empty()) std::memcpy(data_.get() + at, s.data(), s.size());
  }
  // Drops the first n bytes (at most size()).
  void erase_front(std::size_t n) noexcept {
    n = std::min(n, size_);
    if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  void clear() noexcept { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace core::xlsx
