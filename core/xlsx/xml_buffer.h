#pragma once
// An append-only byte buffer for generating XML parts, with the escapes the
// spreadsheet format uses for text.
//
// Text content is escaped twice over: the XML entities for "<", ">" and "&",
// and the format's own _xHHHH_ form for characters XML 1.0 cannot carry
// (control characters other than tab and line feed, U+FFFE, U+FFFF) and for
// the carriage return, which XML parsers would otherwise turn into a line
// feed. A text that itself holds _xHHHH_ has its underscore written as
// _x005F_, so every text reads back exactly as it was written.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace core::xlsx {

class XmlBuffer {
 public:
  // A write position with room for n bytes; pass the advanced position to
  // commit().
  char* need(std::size_t n) {
    if (data_.size() - used_ < n) grow(n);
    return data_.data() + used_;
  }
  void commit(char* p) noexcept { used_ = static_cast<std::size_t>(p - data_.data()); }

  XmlBuffer& raw(std::string_view s) {
    char* p = need(s.size());
    std::memcpy(p, s.data(), s.size());
    used_ += s.size();
    return *this;
  }
  XmlBuffer& uint(std::uint64_t v);
  XmlBuffer& number(double v);  // shortest text that reads back to v
  // Element content, escaped as described above.
  XmlBuffer& text(std::string_view s);
  // An attribute value between double quotes; the caller has made sure it
  // holds only characters XML can carry.
  XmlBuffer& attribute(std::string_view s);
  // A cell reference such as "B7".
  XmlBuffer& reference(std::uint32_t row, std::uint16_t column);

  std::string_view view() const noexcept { return {data_.data(), used_}; }
  std::size_t size() const noexcept { return used_; }
  void clear() noexcept { used_ = 0; }
  // Drops the memory when it has grown beyond `keep` bytes.
  void trim(std::size_t keep) {
    if (data_.size() > keep) {
      std::string().swap(data_);
      used_ = 0;
    }
  }

 private:
  void grow(std::size_t n);
  std::string data_;
  std::size_t used_ = 0;
};

// True when an element holding `s` needs xml:space="preserve" to keep its
// leading or trailing white space.
bool needs_space_preserve(std::string_view s) noexcept;

// True when every character of `s` can appear in an XML 1.0 attribute as
// it is or as an entity (no control characters, U+FFFE or U+FFFF).
bool xml_attribute_safe(std::string_view s) noexcept;

// The length of a UTF-8 text in UTF-16 code units, the unit the
// spreadsheet format's length limits count in.
std::size_t utf16_length(std::string_view s) noexcept;

}  // namespace core::xlsx
