/*
 * Picks sheets under two nested locks: the finder's read lock is held for the whole scan, and
 * inside it each sheet's read lock only while its name is tested.
 */
#include "core/search/finder_search.h"

#include <string_view>

#include "absl/container/flat_hash_set.h"

#include "core/parallel/parallel.h"
#include "core/search/pattern.h"

namespace core {

namespace {

// Sheets are few; any pool round trip costs more than a linear scan of a few
// thousand names.
constexpr std::size_t kSheetCutoff = 2048;

template <class Test>
SheetRef first_sheet(const Finder& f, Test&& test) {
  // Taken once by the calling thread, this also covers the pool threads' reads of f.sheets, so
  // positions stay valid until the result is copied out.
  ReadGuard g(f.lock());
  const std::size_t i = find_first(
      f.sheets.size(),
      [&](std::size_t k) {
        const Sheet& s = *f.sheets[k];
        ReadGuard sg(s.lock());
        return test(s.name);
      },
      kSheetCutoff);
  return i == kNotFound ? SheetRef() : f.sheets[i];
}

}  // namespace

SheetRef find_sheet_by_name(const Finder& finder, std::string_view name) {
  return first_sheet(finder, [&](const std::string& n) { return n == name; });
}

// The pattern is compiled before any lock is taken, so a bad one is an error even for an empty
// finder; no match is a success holding an empty SheetRef.
Result<SheetRef> find_sheet_by_regex(const Finder& finder, std::string_view pattern) {
  auto compiled = compile_plain_pattern(pattern);
  if (!compiled.ok()) return compiled.error();
  const Pattern& p = compiled.value();
  return first_sheet(finder, [&](const std::string& n) { return p.matches(n); });
}

std::vector<SheetRef> sheets_by_names(const Finder& finder, const std::vector<std::string>& names, bool keep_named) {
  // One hash look-up per sheet, whatever the length of the list.
  const absl::flat_hash_set<std::string_view> wanted(names.begin(), names.end());
  ReadGuard g(finder.lock());
  auto idx = filter_indices(
      finder.sheets.size(),
      [&](std::size_t i) {
        const Sheet& s = *finder.sheets[i];
        ReadGuard sg(s.lock());
        // For sheets A, B, C and names {A, A, C}, true keeps positions 0 and 2, false keeps 1; an
        // empty list keeps none or all.
        return wanted.contains(s.name) == keep_named;
      },
      kSheetCutoff);
  std::vector<SheetRef> out;
  out.reserve(idx.size());
  for (std::size_t i : idx) out.push_back(finder.sheets[i]);
  return out;
}

}  // namespace core
