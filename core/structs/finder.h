#pragma once
// The finder record: sheet snapshots in position order (the searches that
// pick sheets among them are in core/search/finder_search.h). Nothing writes
// a finder or its sheets after construction.
#include <utility>
#include <vector>

#include "core/ref.h"
#include "core/structs/sheet.h"

namespace core {

class Finder final : public Record {
 public:
  explicit Finder(std::vector<SheetRef> of) : sheets(std::move(of)) {}
  const std::vector<SheetRef> sheets;
};

using FinderRef = Ref<Finder>;

// The cells destroying a finder would free, as for a book.
inline std::size_t cells_freed_with(const Finder& finder) noexcept { return cells_freed_with(finder.sheets); }

}  // namespace core
