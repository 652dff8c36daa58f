#pragma once
// A note attached to a cell position of a sheet. Shared between a sheet, its
// copies and every Comment handle; guarded by its own lock.
#include <cstdint>
#include <string>

#include "core/ref.h"

namespace core {

class Comment final : public Record {
 public:
  Comment(std::uint32_t row, std::uint16_t column, std::string author, std::string text)
      : row(row), column(column), author(std::move(author)), text(std::move(text)) {}
  const std::uint32_t row;
  const std::uint16_t column;
  std::string author;
  std::string text;
};

using CommentRef = Ref<Comment>;

}  // namespace core
