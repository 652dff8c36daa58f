#pragma once
// A note attached to a cell position of a sheet. Shared between a sheet, its
// copies and every Comment handle; guarded by its own lock.
#include <cstdint>
#include <string>

#include "core/ref.h"

namespace core {

class Comment final : public Record {
 public:
  Comment(std::uint32_t at_row, std::uint16_t at_column, std::string by, std::string body)
      : row(at_row), column(at_column), author(std::move(by)), text(std::move(body)) {}
  const std::uint32_t row;
  const std::uint16_t column;
  std::string author;
  std::string text;
};

using CommentRef = Ref<Comment>;

}  // namespace core
