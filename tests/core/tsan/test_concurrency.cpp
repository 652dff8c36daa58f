// Concurrency of the core under ThreadSanitizer: the parallel forms run from
// several caller threads at once, and shared records (cells, comments,
// sheets, books, finders) read and written from several native threads with
// the locking protocol the binding layer uses. Every test also checks its
// results, so a run without the sanitizer is a functional test too.
//
// `make test-tsan` runs this binary twice:
//   - VORKA_NUM_THREADS=1: every parallel form runs inline on its calling
//     thread, so all concurrency comes from the tests' own threads;
//   - VORKA_NUM_THREADS=3: the forms also run on the worker pool. The pool
//     (core/parallel/parallel.cpp) is built with the sanitizer like the rest
//     of the core, so every hand-over between callers and workers is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/export/json.h"
#include "core/large_alloc.h"
#include "core/parallel/parallel.h"
#include "core/rwlock.h"
#include "core/search/finder_search.h"
#include "core/search/operations.h"
#include "core/search/pattern.h"
#include "core/search/sheet_search.h"
#include "core/structs/cell.h"
#include "core/structs/comment.h"
#include "core/structs/coordinate.h"
#include "core/structs/sheet.h"
#include "core/structs/value.h"
#include "core/xlsx/reader.h"
#include "core/xlsx/writer.h"
#include "core/xlsx/zip_writer.h"

namespace {

using core::Cell;
using core::CellRef;
using core::SheetRef;
using core::Value;

// Runs body(thread_index) on n threads at once and joins them.
void run_threads(int n, const std::function<void(int)>& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      // Start together so that the work overlaps.
      ready.fetch_add(1);
      while (ready.load() < n) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

// The value of a result that must not be an error; an error fails the test
// (the exception ends it, wherever it happens).
template <class T>
T must(core::Result<T> r) {
  if (!r.ok()) throw std::runtime_error("unexpected error: " + r.error().message);
  return std::move(r).value();
}

std::string text_of(const Cell& c) {
  char buf[core::kValueTextBuffer];
  core::ReadGuard g(c.lock());
  return std::string(c.value_text(buf));
}

// The values writer threads put into cells. Each value and its data-type
// code are written together under the cell's write lock, so a reader must
// always see a pair that belongs together.
Value value_for(std::uint32_t k) {
  switch (k % 6) {
    case 0: return Value::of_text("short" + std::to_string(k % 7));
    case 1: return Value::of_text(std::string(40, 'L') + std::to_string(k));  // out of line
    case 2: return Value::of_number(k + 0.5);
    case 3: return Value::of_integer(static_cast<std::int32_t>(k));
    case 4: return Value::of_boolean(k % 2 == 0);
    default: return Value::of_datetime(core::DateTime{2024, 1, static_cast<std::uint8_t>(1 + k % 28), 10, 0, 0, 0});
  }
}

// Checks the invariant of value_for under the cell's read lock.
void expect_consistent(const Cell& c) {
  char buf[core::kValueTextBuffer];
  core::ReadGuard g(c.lock());
  const std::string_view code = c.data_type();
  const std::string_view text = c.value_text(buf);
  switch (c.kind()) {
    case core::ValueKind::Text:  // or the "v<row><col>" a sheet was filled with
      EXPECT_TRUE(text.starts_with("short") || text.starts_with("LLLL") || text.starts_with("v")) << text;
      EXPECT_TRUE(code == "s" || code == "f") << code;
      break;
    case core::ValueKind::Number: EXPECT_TRUE(text.ends_with(".5")) << text; [[fallthrough]];
    case core::ValueKind::Integer: EXPECT_TRUE(code == "n" || code == "f") << code; break;
    case core::ValueKind::Boolean: EXPECT_TRUE(code == "b" || code == "f") << code; break;
    case core::ValueKind::DateTime: EXPECT_TRUE(code == "d" || code == "f") << code; break;
    case core::ValueKind::Empty: EXPECT_TRUE(code == "s" || code == "f") << code; break;
  }
  if (code == "f") {
    EXPECT_NE(c.formula(), nullptr);
  }
}

// What Sheet.cell(row, col, text) does: the sheet's write lock, then the cell's.
void write_cell(core::Sheet& s, std::uint32_t row, std::uint16_t col, std::string_view text) {
  core::WriteGuard g(s.lock());
  s.cell(row, col, text);
}

// What Book.copy_sheet does: the book's write lock, then the source's read lock.
SheetRef copy_sheet(core::Book& book, const core::Sheet& source) {
  core::WriteGuard g(book.lock());
  SheetRef copy;
  {
    core::ReadGuard s(source.lock());
    copy = source.copy_as("Sheet " + std::to_string(book.sheets.size() + 1));
  }
  book.sheets.push_back(copy);
  return copy;
}

// The coordinates a record carries, as a map key, read under its lock.
core::CellKey key_of(const Cell& c) {
  core::ReadGuard g(c.lock());
  return core::make_key(c.row(), c.column());
}

// Occurrences of needle in text.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every opening bracket closed in order, strings terminated: enough to catch
// a document torn by a concurrent writer. Full parsing is the fuzz target's.
bool brackets_balance(std::string_view doc) {
  std::string stack;
  bool in_string = false;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const char ch = doc[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '{' || ch == '[') stack.push_back(ch);
    else if (ch == '}' || ch == ']') {
      if (stack.empty() || stack.back() != (ch == '}' ? '{' : '[')) return false;
      stack.pop_back();
    }
  }
  return stack.empty() && !in_string;
}

SheetRef sheet_with_cells(std::uint32_t rows, std::uint16_t cols, const char* name = "S") {
  auto s = SheetRef::make(name, "visible");
  core::WriteGuard g(s->lock());
  for (std::uint32_t r = 1; r <= rows; ++r)
    for (std::uint16_t c = 1; c <= cols; ++c) s->cell(r, c, "v" + std::to_string(r * 1000 + c));
  return s;
}

// ---- the parallel forms, several callers at once --------------------------

TEST(PoolForms, FindFirstIsLowestMatch) {
  run_threads(3, [](int) {
    constexpr std::size_t n = 60000;
    std::vector<std::uint32_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint32_t>(i % 977);
    std::mt19937 rng(5);
    for (int round = 0; round < 24; ++round) {
      const std::uint32_t want = rng() % 977;
      const std::size_t from = rng() % n;
      const std::size_t got = core::find_first(n, [&](std::size_t i) { return i >= from && data[i] == want; }, 0);
      std::size_t expected = core::kNotFound;
      for (std::size_t i = from; i < n; ++i)
        if (data[i] == want) {
          expected = i;
          break;
        }
      EXPECT_EQ(got, expected);
    }
    // Every position matches: the first one wins however the pieces finish.
    EXPECT_EQ(core::find_first(n, [](std::size_t) { return true; }, 0), 0u);
  });
}

TEST(PoolForms, FilterMapKeepsPositionOrder) {
  run_threads(3, [](int) {
    constexpr std::size_t n = 30000;
    for (std::size_t step = 1; step < 9; ++step) {
      auto got = core::filter_map<std::size_t>(
          n, [&](std::size_t i) { return i % step == 0; }, [](std::size_t i) { return i * 2; }, 0);
      ASSERT_EQ(got.size(), (n + step - 1) / step);
      for (std::size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], k * step * 2);
    }
  });
}

// Texts carved from one arena, their records released on three threads at
// once while the arena is still carving: the chunks' counts must agree on
// which release frees a chunk, and no text may be read after that.
TEST(TextArena, RecordsReleasedOnSeveralThreads) {
  constexpr std::size_t kCells = 30000;
  std::vector<core::CellRef> cells;
  cells.reserve(kCells);
  core::Cell::TextArena arena;
  for (std::size_t i = 0; i < kCells; ++i) {
    auto c = core::CellRef::make(static_cast<std::uint32_t>(i), 1);
    c->set_text("a label long enough for a block " + std::to_string(i), arena);
    cells.push_back(std::move(c));
  }
  run_threads(3, [&](int t) {
    for (std::size_t i = static_cast<std::size_t>(t); i < kCells; i += 3) {
      EXPECT_EQ(cells[i]->text(), "a label long enough for a block " + std::to_string(i));
      cells[i] = core::CellRef();
    }
  });
}

TEST(PoolForms, ParallelSort) {
  run_threads(3, [](int t) {
    std::mt19937_64 rng(100 + static_cast<unsigned>(t));
    for (std::size_t size : {20000u, 70001u}) {
      std::vector<std::uint64_t> keys(size);
      for (auto& k : keys) k = rng() % 50000;  // with repeated keys
      auto expected = keys;
      std::sort(expected.begin(), expected.end());
      core::parallel_sort(keys.begin(), keys.end(), std::less<>());
      EXPECT_EQ(keys, expected);
    }
  });
}

// A check that throws ends the form with its exception, on the pool and on
// the calling thread alone, and no thread tests a position after that.
struct Stop {};
TEST(PoolForms, ThrowingCheckEndsTheFormAndItsWorkers) {
  run_threads(2, [](int) {
    for (std::size_t cutoff : {std::size_t{0}, core::kNotFound}) {
      std::atomic<long> tested{0};
      int checks = 0;
      core::CheckScope scope(
          [](void* c) {
            ++*static_cast<int*>(c);
            throw Stop{};
          },
          &checks);
      // Each position spins for a while: the whole scan would take minutes.
      auto slow = [&](std::size_t) {
        tested.fetch_add(1, std::memory_order_relaxed);
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {}
        return false;
      };
      const auto started = std::chrono::steady_clock::now();
      EXPECT_THROW(core::filter_indices(1'000'000, slow, cutoff), Stop);
      EXPECT_THROW(core::find_first(1'000'000, slow, cutoff), Stop);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
      const long after = tested.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(tested.load(), after);  // nobody is still scanning
      EXPECT_EQ(checks, 2);             // the first check of each form threw
    }
  });
}

// An exception of a test on any thread reaches the caller; the form's other
// threads stop.
TEST(PoolForms, ExceptionOfATestReachesTheCaller) {
  run_threads(3, [](int t) {
    for (std::size_t at : {std::size_t{5}, std::size_t{40000}, std::size_t{99999}}) {
      auto test = [&](std::size_t i) -> bool {
        if (i == at) throw std::runtime_error("test " + std::to_string(t));
        return false;
      };
      EXPECT_THROW(core::filter_indices(100000, test, 0), std::runtime_error);
      EXPECT_THROW(core::find_first(100000, test, 0), std::runtime_error);
    }
  });
}

// A caller never runs another caller's work nor waits for it: a quick form
// ends while the workers and the caller of another form are stuck in its
// positions until released.
TEST(PoolForms, CallersDoNotWaitForEachOther) {
  std::atomic<bool> release{false};
  std::atomic<bool> quick_done{false};
  std::thread stuck([&] {
    auto held = [&](std::size_t) {
      while (!release.load()) std::this_thread::yield();
      return false;
    };
    EXPECT_EQ(core::filter_indices(200000, held, 0).size(), 0u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the workers join it
  std::thread quick([&] {
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(core::find_first(100000, [](std::size_t i) { return i == 77777; }, 0), 77777u);
      EXPECT_EQ(core::filter_indices(100000, [](std::size_t i) { return i % 1000 == 0; }, 0).size(), 100u);
      std::vector<std::uint64_t> keys(50000);
      for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = (i * 7919) % 50000;
      core::parallel_sort(keys.begin(), keys.end(), std::less<>());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
    quick_done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!quick_done.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(quick_done.load()) << "the quick forms waited for the stuck one";
  release = true;
  quick.join();
  stuck.join();
}

// Searches on the pool over cells that other threads rewrite at the same
// time (the Cell setters take only the cell's write lock).
TEST(PoolForms, SheetSearchesWhileCellsAreWritten) {
  SheetRef sheet = sheet_with_cells(2000, 10);  // 20,000 cells: above the sequential cutoff
  std::vector<CellRef> handles;
  {
    core::ReadGuard g(sheet->lock());
    for (Cell* c : sheet->sorted()->cells) handles.push_back(CellRef::share(c));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::uint32_t k = static_cast<std::uint32_t>(w);
      // Bounded, so that a slow pool under the sanitizer does not leave the
      // writers spinning for all of its time.
      for (int n = 0; n < 20000 && !stop.load(); ++n) {
        Cell& c = *handles[(k * 7919) % handles.size()];
        {
          core::WriteGuard g(c.lock());
          c.assign(value_for(k));
          if (k % 11 == 0) {
            c.set_formula("=A1");
            c.set_code_char('f');
          }
        }
        if (++k % 16 == 0) std::this_thread::yield();  // leave the readers some processor
      }
    });
  }
  // One reader (see the top of the file), two patterns.
  for (const char* pattern : {"^short", "^l+\\d"}) {
    auto found = must(core::find_cells_by_regex(*sheet, pattern));
    // Cells never move here, so the sorted sequence orders them strictly.
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_LT(key_of(*found[i - 1]), key_of(*found[i]));
    core::find_cell_by_str(*sheet, "true");
    auto values = core::find_values_by_col_rows(*sheet, 3, std::vector<std::uint32_t>{5, 500, 1500});
    EXPECT_EQ(values.size(), 3u);
    auto range = core::get_cells_by_range(*sheet, core::RangeBounds{10, 1000, 2, 4});
    EXPECT_EQ(range.size(), 991u * 3);
  }
  stop = true;
  for (auto& w : writers) w.join();
  for (const auto& c : handles) expect_consistent(*c);
}

// ---- records written and read from several threads ------------------------

// The keys of a sheet that fills its rectangle are written out when first
// asked for; threads asking at once must all get the whole sequence.
TEST(Records, KeysOfAFullRectangleAskedForOnManyThreads) {
  auto sheet = SheetRef::make("S", "visible");
  for (std::uint32_t r = 1; r <= 300; ++r)
    for (std::uint16_t c = 1; c <= 40; ++c) sheet->cell(r, c, std::nullopt);
  auto sorted = sheet->sorted();
  run_threads(4, [&](int) {
    const auto& keys = sorted->keys();
    ASSERT_EQ(keys.size(), sorted->cells.size());
    for (std::size_t i = 0; i < keys.size(); i += 97) {
      EXPECT_EQ(core::key_row(keys[i]), sorted->cells[i]->row());
      EXPECT_EQ(core::key_column(keys[i]), sorted->cells[i]->column());
    }
  });
}

TEST(Records, CellValueAndCodeChangeTogether) {
  std::vector<CellRef> cells;
  for (std::uint32_t i = 0; i < 16; ++i) cells.push_back(CellRef::make(i, 1, value_for(i)));
  for (auto& c : cells) c->set_code_char(core::data_type_code(c->kind()));
  run_threads(6, [&](int t) {
    for (std::uint32_t k = 0; k < 3000; ++k) {
      Cell& c = *cells[(k + static_cast<std::uint32_t>(t)) % cells.size()];
      if (t < 3) {
        core::WriteGuard g(c.lock());
        c.assign(value_for(k * 13 + static_cast<std::uint32_t>(t)));
        if (k % 5 == 0) c.set_style("style" + std::to_string(k));
        if (k % 7 == 0) c.set_hidden_value(std::string(k % 30, 'h'));
        if (k % 4 == 0) {
          c.set_formula("=SUM(A1:A" + std::to_string(k) + ")");
          c.set_code_char('f');
        }
      } else {
        expect_consistent(c);
      }
    }
  });
}

TEST(Records, SharedReferencesReleasedFromManyThreads) {
  // Every thread takes and drops references to the same records; the last
  // drop frees them while the others may still be reading theirs.
  for (int round = 0; round < 20; ++round) {
    auto cell = CellRef::make(1, 1, Value::of_text(std::string(64, 'x')));
    auto sheet = SheetRef::make("S", "visible");
    std::vector<CellRef> per_thread_cells(6, cell);
    std::vector<SheetRef> per_thread_sheets(6, sheet);
    cell.reset();
    sheet.reset();
    run_threads(6, [&](int t) {
      auto& mine = per_thread_cells[static_cast<std::size_t>(t)];
      for (int k = 0; k < 50; ++k) {
        CellRef extra = mine;
        EXPECT_EQ(text_of(*extra).size(), 64u);
      }
      mine.reset();
      per_thread_sheets[static_cast<std::size_t>(t)].reset();
    });
  }
}

TEST(Records, CellsCreatedAndFreedOnManyThreads) {
  // Cell records come from a shared block pool.
  run_threads(6, [&](int t) {
    std::vector<CellRef> mine;
    for (int k = 0; k < 4000; ++k) {
      mine.push_back(CellRef::make(static_cast<std::uint32_t>(k), static_cast<std::uint16_t>(t),
                                   value_for(static_cast<std::uint32_t>(k))));
      if (k % 3 == 0) mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(mine.size() / 2));
    }
    for (const auto& c : mine) EXPECT_EQ(c->column(), t);
  });
}

TEST(Records, LargeBlocksKeptAndTakenOnManyThreads) {
  // One store of kept blocks shared by threads that take and give back
  // blocks of the same few sizes: a block is never held by two threads at
  // once, and comes cleared.
  core::KeptBlocks kept;
  constexpr std::size_t kPage = 4096;
  run_threads(4, [&](int t) {
    for (int k = 0; k < 40; ++k) {
      const std::size_t n = (std::size_t{1} << 20) + kPage * static_cast<std::size_t>(k % 3);
      auto* p = static_cast<unsigned char*>(kept.allocate_zeroed(n));
      for (std::size_t i = 0; i < n; i += kPage) ASSERT_EQ(p[i], 0u);
      for (std::size_t i = 0; i < n; i += kPage) p[i] = static_cast<unsigned char>(t + 1);
      std::this_thread::yield();
      for (std::size_t i = 0; i < n; i += kPage) ASSERT_EQ(p[i], t + 1);
      kept.deallocate(p, n);
    }
  });
  EXPECT_GT(kept.stats().budget, 0u);  // blocks were kept and taken again
  EXPECT_LE(kept.stats().kept_blocks, core::KeptBlocks::kBlocksMost);
}

TEST(Records, SheetWritersDeletersAndReaders) {
  SheetRef sheet = sheet_with_cells(300, 6);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(1);
    while (!stop.load()) {
      const std::uint32_t row = 1 + rng() % 400;
      write_cell(*sheet, row, static_cast<std::uint16_t>(1 + rng() % 8), std::to_string(rng() % 100));
      if (rng() % 50 == 0) {
        core::WriteGuard g(sheet->lock());
        sheet->delete_rows(1 + rng() % 300, 1 + rng() % 3);
      }
      if (rng() % 70 == 0) {
        core::WriteGuard g(sheet->lock());
        sheet->delete_cols(static_cast<std::uint16_t>(1 + rng() % 6), 1);
        sheet->set_height_row(row, 12.5);
        sheet->merge_cells.push_back(core::MergedRange{row, row + 1, 1, 2});
      }
    }
  });
  run_threads(4, [&](int t) {
    for (int round = 0; round < 40; ++round) {
      switch ((round + t) % 5) {
        case 0: {
          // Checked under the sheet's lock: the writer may change them afterwards.
          core::ReadGuard g(sheet->lock());
          auto found = core::find_cells_by_str(*sheet, "7");
          for (const auto& c : found) EXPECT_EQ(text_of(*c), "7");
          break;
        }
        case 1: {
          // The exported cells are exactly the cells stored at that moment.
          core::ReadGuard g(sheet->lock());
          const std::size_t stored = sheet->cells.size();
          std::string doc;
          core::write_sheet_json(*sheet, doc);  // its own read lock nests in ours
          EXPECT_EQ(count(doc, "\"data_type\":"), stored);
          EXPECT_TRUE(brackets_balance(doc));
          break;
        }
        case 2: {
          core::ReadGuard g(sheet->lock());
          auto sorted = sheet->sorted();
          EXPECT_EQ(sorted->cells.size(), sheet->cells.size());
          EXPECT_TRUE(std::is_sorted(sorted->keys().begin(), sorted->keys().end()));
          EXPECT_LE(sheet->max_row(), 400u);
          break;
        }
        case 3: {
          auto found = must(core::find_cells_between_regex(*sheet, "^v1001$", "^v9\\d\\d\\d$"));
          auto first = core::find_cell_by_letter(*sheet, "B7");
          EXPECT_TRUE(first.ok());
          (void)found;
          break;
        }
        default: {
          core::ReadGuard g(sheet->lock());
          const auto range = core::get_cells_by_range(*sheet, core::RangeBounds{});
          for (std::size_t i = 1; i < range.size(); ++i) EXPECT_LT(key_of(*range[i - 1]), key_of(*range[i]));
          EXPECT_EQ(core::find_value_by_coords(*sheet, 2, 2).has_value(),
                    sheet->cells.find(core::make_key(2, 2)) != nullptr);
          break;
        }
      }
    }
  });
  stop = true;
  writer.join();
}

TEST(Records, BooksCopiedWrittenAndExported) {
  core::Book book;
  SheetRef first = sheet_with_cells(120, 4, "first");
  {
    core::WriteGuard g(book.lock());
    book.sheets.push_back(first);
  }
  auto comment = core::CommentRef::make(1, 1, "author", "text");
  {
    core::WriteGuard g(first->lock());
    first->comments.push_back(comment);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Copies share cell and comment records with their source.
  writers.emplace_back([&] {
    for (int k = 0; k < 12 && !stop.load(); ++k) {
      SheetRef copy = copy_sheet(book, *first);
      write_cell(*copy, 1, 1, "copy" + std::to_string(k));  // the shared record: seen by both
      write_cell(*copy, 500, 1, "own");                     // a new key: the copy's only
      core::WriteGuard g(copy->lock());
      copy->delete_rows(3, 2);  // rewrites coordinates of records the source still holds
    }
  });
  writers.emplace_back([&] {
    for (int k = 0; !stop.load(); ++k) {
      {
        core::WriteGuard g(comment->lock());
        comment->text = std::string(static_cast<std::size_t>(k % 50), '"');
        comment->author = "a" + std::to_string(k);
      }
      write_cell(*first, 2, 2, k % 2 ? "true" : "x\ny");
      core::WriteGuard g(book.lock());
      if (k % 40 == 0) book.sheets.push_back(SheetRef::make("added", "hidden"));
    }
  });
  run_threads(3, [&](int) {
    for (int round = 0; round < 25; ++round) {
      core::ReadGuard g(book.lock());
      std::string doc;
      core::write_book_json(book, doc);
      EXPECT_TRUE(brackets_balance(doc));
      EXPECT_EQ(count(doc, "\"sheet_state\":"), book.sheets.size());
      EXPECT_TRUE(doc.starts_with("{\"sheets\":[{\"name\":\"first\""));
    }
  });
  stop = true;
  for (auto& w : writers) w.join();
}

// Large sheets are read in pieces parsed on the pool's workers and stored
// in order; several readers at once share the workers.
TEST(Records, WorkbooksReadInPiecesOnManyThreads) {
  core::Book book;
  {
    SheetRef s = sheet_with_cells(1500, 4, "big");
    core::WriteGuard g(s->lock());
    for (std::uint32_t r = 1; r <= 1500; r += 7) s->cell(r, 5, std::to_string(r * 0.5));
    book.sheets.push_back(s);
    book.sheets.push_back(sheet_with_cells(300, 3, "small"));
  }
  auto layout = core::xlsx::write_book(book, {});
  ASSERT_TRUE(layout.ok());
  std::string file(layout->size(), '\0');
  layout->write(file.data());
  // What the sheets read as in one piece each (they are far below the size
  // that the default cuts).
  auto whole = core::xlsx::read_book(file);
  ASSERT_TRUE(whole.ok());
  std::string expected;
  core::write_book_json(**whole, expected);
  run_threads(3, [&](int t) {
    for (int round = 0; round < 4; ++round) {
      // Pieces of 64 bytes cut both sheets at nearly every row.
      auto got = core::xlsx::read_book(file, core::xlsx::SheetParser::Scanner, t == 0 ? 0 : 64);
      ASSERT_TRUE(got.ok()) << got.error().message;
      std::string doc;
      core::write_book_json(**got, doc);
      EXPECT_EQ(doc, expected);
    }
  });
}

TEST(Records, FinderSearchedFromManyThreads) {
  std::vector<SheetRef> sheets;
  for (int i = 0; i < 300; ++i) sheets.push_back(sheet_with_cells(2, 2, i % 3 ? "data" : "Data"));
  auto finder = core::FinderRef::make(std::move(sheets));
  run_threads(4, [&](int t) {
    for (int round = 0; round < 30; ++round) {
      EXPECT_EQ(core::find_sheet_by_name(*finder, "Data"), finder->sheets[0]);
      EXPECT_EQ(must(core::find_sheet_by_regex(*finder, "(?i)^DATA$")), finder->sheets[0]);
      EXPECT_EQ(must(core::find_sheet_by_regex(*finder, t % 2 ? "a$" : "^d")), finder->sheets[t % 2 ? 0 : 1]);
      EXPECT_EQ(core::sheets_by_names(*finder, {"Data"}, true).size(), 100u);
      EXPECT_EQ(core::sheets_by_names(*finder, {"Data"}, false).size(), 200u);
    }
  });
}

TEST(Records, PatternsCompiledAndMatchedOnManyThreads) {
  // Per-thread match scratch, including the interpreter retry after the JIT
  // stack runs out and the scratch freed when a thread ends.
  auto shared = must(core::compile_cell_pattern("(a|b)*c"));
  // Deep enough to exhaust the JIT stack (the interpreter then matches it).
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "ab";
  deep += 'c';
  for (int generation = 0; generation < 2; ++generation) {
    run_threads(4, [&](int t) {
      auto own = must(core::compile_cell_pattern("^(?:x|y)+" + std::to_string(t) + "$"));
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(shared.matches("ababc"));
        EXPECT_TRUE(own.matches("xyx" + std::to_string(t)));
        EXPECT_FALSE(own.matches("xyz"));
      }
      EXPECT_TRUE(shared.matches(deep));
    });
  }
}

TEST(Records, PureConversionsFromManyThreads) {
  run_threads(4, [&](int t) {
    for (int k = 0; k < 2000; ++k) {
      const auto coord = core::letter_to_coordinate("$b$" + std::to_string(k + t));
      ASSERT_TRUE(coord.has_value());
      EXPECT_EQ(coord->row, static_cast<std::uint32_t>(k + t));
      EXPECT_EQ(core::value_from_text(std::to_string(k) + ".25").kind, core::ValueKind::Number);
      EXPECT_EQ(core::column_to_letters(static_cast<std::uint16_t>(k)).size(), k == 0     ? 0u
                                                                               : k <= 26  ? 1u
                                                                               : k <= 702 ? 2u
                                                                                          : 3u);
    }
  });
}

}  // namespace
