#include "core/export/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digits.h"
#include "core/rwlock.h"
#include "core/structs/value.h"

namespace core {

namespace {

// Bytes written between two capacity checks never exceed kSlack: every
// check asks for what the next piece needs plus kSlack, so the short key
// literals and brackets that follow a piece always fit.
constexpr std::size_t kSlack = 64;
// The buffer's size is raised in steps of this many bytes at most ahead of
// the write position. std::string can only grow its size by filling, so a
// bounded step keeps that fill cheap and in cache instead of filling a whole
// doubled buffer that the writer has not reached yet.
constexpr std::size_t kStep = 64 * 1024;
// Texts longer than this are escaped in pieces of this size, so that the
// worst-case six output bytes per input byte are reserved for one piece at a
// time rather than for the whole text.
constexpr std::size_t kPiece = 16 * 1024;
// Guesses at the size of one record in the document, used to reserve the
// buffer once per sheet. Reserved pages that are never written cost nothing.
constexpr std::size_t kCellGuess = 96;
constexpr std::size_t kRangeGuess = 48;
constexpr std::size_t kDimensionGuess = 96;
constexpr std::size_t kCommentGuess = 96;
// How many cells ahead of the one being written its record is prefetched.
constexpr std::size_t kPrefetchAhead = 32;

// The caller's buffer: a std::string or a JsonBuffer. Out reaches it only
// when writing starts, grows or finishes, so a virtual call costs nothing
// measurable there.
class Text {
 public:
  virtual char* data() noexcept = 0;
  virtual std::size_t size() const noexcept = 0;
  virtual std::size_t capacity() const noexcept = 0;
  virtual void reserve(std::size_t n) = 0;
  virtual void resize(std::size_t n) = 0;

 protected:
  ~Text() = default;
};

template <class S>
class TextOf final : public Text {
 public:
  explicit TextOf(S& s) noexcept : s_(s) {}
  char* data() noexcept override { return s_.data(); }
  std::size_t size() const noexcept override { return s_.size(); }
  std::size_t capacity() const noexcept override { return s_.capacity(); }
  void reserve(std::size_t n) override { s_.reserve(n); }
  void resize(std::size_t n) override { s_.resize(n); }

 private:
  S& s_;
};

// The output buffer: a string whose size runs ahead of the write
// position. The write position itself is a local char* of the writing
// functions, passed in and returned, so the compiler keeps it in a register
// (a member would be reloaded after every byte store through char*).
class Out {
 public:
  explicit Out(Text& s) : s_(s), start_(s.size()) { end_ = s_.data() + s_.size(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  // On an exception (out of memory) the caller's buffer is put back as it was.
  ~Out() {
    if (!done_) s_.resize(start_);
  }

  char* begin() noexcept { return s_.data() + start_; }

  // A write position with at least n writable bytes from it.
  char* ensure(char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) < n) [[unlikely]]
      return grow(p, n);
    return p;
  }

  // Makes room for about n more bytes without filling them.
  char* reserve(char* p, std::size_t n) {
    const std::size_t pos = static_cast<std::size_t>(p - s_.data());
    if (pos + n > s_.capacity()) {
      s_.reserve(std::max(pos + n, 2 * s_.capacity()));
      end_ = s_.data() + s_.size();
    }
    return s_.data() + pos;
  }

  void finish(char* p) {
    s_.resize(static_cast<std::size_t>(p - s_.data()));
    done_ = true;
  }

 private:
  [[gnu::noinline]] char* grow(char* p, std::size_t n) {
    const std::size_t pos = static_cast<std::size_t>(p - s_.data());
    // Here the size is below pos + n, so this never shrinks the buffer.
    const std::size_t want = pos + std::max(n, kStep);
    if (want > s_.capacity()) s_.reserve(std::max(want, 2 * s_.capacity()));
    s_.resize(want);
    end_ = s_.data() + want;
    return s_.data() + pos;
  }

  Text& s_;
  const std::size_t start_;
  char* end_;
  bool done_ = false;
};

template <std::size_t N>
inline char* put(char* p, const char (&lit)[N]) noexcept {
  std::memcpy(p, lit, N - 1);
  return p + (N - 1);
}

inline char* put_int(char* p, std::int32_t v) noexcept {
  if (v < 0) {
    *p++ = '-';
    return put_uint(p, 0u - static_cast<std::uint32_t>(v));
  }
  return put_uint(p, static_cast<std::uint32_t>(v));
}
inline char* put_bool(char* p, bool v) noexcept { return v ? put(p, "true") : put(p, "false"); }

// Needs kValueTextBuffer bytes. Non-finite values have no JSON form: null.
inline char* put_double(char* p, double v) noexcept {
  if (!std::isfinite(v)) return put(p, "null");
  return p + json_number_text(v, p);
}

// A byte that cannot be copied into a JSON string as it is.
inline bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Per 8-byte word: a high bit set in the lowest byte that is below 0x20, a
// double quote or a backslash (higher flags can be false alarms left by the
// subtraction's borrow, so only the lowest one is used). Bytes from 0x80 up
// are never flagged, so UTF-8 sequences are copied unchanged.
static_assert(std::endian::native == std::endian::little, "the lowest flag is the first byte in memory");
inline std::uint64_t escape_mask(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_slash = (slash - kOnes) & ~slash;
  return (control | is_quote | is_slash) & kHigh;
}

inline char* put_escape(char* p, unsigned char c) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\t': *p++ = 't'; break;
    case '\n': *p++ = 'n'; break;
    case '\f': *p++ = 'f'; break;
    case '\r': *p++ = 'r'; break;
    default:
      p = put(p, "u00");
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0xF];
      break;
  }
  return p;
}

// Writes s[0..n) with escapes; needs 6 * n writable bytes. Clean 8-byte
// words are stored whole; a word with a byte to escape is stored whole too
// and the write position then advances only past its clean bytes (the rest
// is overwritten next), so the common case is one load, a few ALU steps and
// one store per eight bytes.
inline char* put_escaped(char* p, const char* s, std::size_t n) noexcept {
  const char* const e = s + n;
  while (static_cast<std::size_t>(e - s) >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    std::memcpy(p, &w, 8);
    const std::uint64_t m = escape_mask(w);
    if (m == 0) {
      s += 8;
      p += 8;
      continue;
    }
    const std::size_t clean = static_cast<std::size_t>(std::countr_zero(m)) / 8;
    p += clean;
    s += clean;
    p = put_escape(p, static_cast<unsigned char>(*s++));
  }
  for (; s < e; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (needs_escape(c)) [[unlikely]]
      p = put_escape(p, c);
    else
      *p++ = static_cast<char>(c);
  }
  return p;
}

[[gnu::noinline]] char* put_long_string(Out& out, char* p, std::string_view s) {
  p = out.ensure(p, 1);
  *p++ = '"';
  for (std::size_t i = 0; i < s.size(); i += kPiece) {
    const std::size_t n = std::min(kPiece, s.size() - i);
    p = out.ensure(p, 6 * n + 1 + kSlack);
    p = put_escaped(p, s.data() + i, n);
  }
  *p++ = '"';
  return p;
}

// A JSON string; leaves at least kSlack writable bytes after it.
inline char* put_string(Out& out, char* p, std::string_view s) {
  if (s.size() > kPiece) [[unlikely]]
    return put_long_string(out, p, s);
  p = out.ensure(p, 6 * s.size() + 2 + kSlack);
  *p++ = '"';
  p = put_escaped(p, s.data(), s.size());
  *p++ = '"';
  return p;
}

// The opening of a cell object up to its column number. Cells come in row
// order, so the row's part is formatted once and reused for the whole row.
class CellOpening {
 public:
  // Needs 32 writable bytes.
  char* put_row(char* p, std::uint32_t row) noexcept {
    if (!valid_ || row != row_) {
      char* q = put(text_, "{\"row\":");
      q = put_uint(q, row);
      q = put(q, ",\"column\":");
      len_ = static_cast<std::size_t>(q - text_);
      row_ = row;
      valid_ = true;
    }
    std::memcpy(p, text_, sizeof text_);  // at most 27 bytes are meaningful
    return p + len_;
  }

 private:
  char text_[32] = {};
  std::size_t len_ = 0;
  std::uint32_t row_ = 0;
  bool valid_ = false;
};

// One cell object, under the cell's read lock.
inline char* put_cell(Out& out, char* p, const Cell& c, CellOpening& opening) {
  ReadGuard guard(c.lock());
  // Keys, the two coordinates and any value that is not a text.
  p = out.ensure(p, 64 + kValueTextBuffer + kSlack);
  p = opening.put_row(p, c.row());
  p = put_uint(p, c.column());
  p = put(p, ",\"value\":");
  switch (c.kind()) {
    case ValueKind::Empty: p = put(p, "null"); break;
    case ValueKind::Text: p = put_string(out, p, c.text()); break;
    case ValueKind::Number: p = put_double(p, c.number()); break;
    case ValueKind::Integer: p = put_int(p, c.integer()); break;
    case ValueKind::Boolean: p = put_bool(p, c.boolean()); break;
    case ValueKind::DateTime:
      *p++ = '"';
      p += datetime_text(c.datetime(), 'T', p);
      *p++ = '"';
      break;
  }
  if (const std::string* f = c.formula()) {
    p = put(p, ",\"formula\":");
    p = put_string(out, p, *f);
  }
  p = put(p, ",\"data_type\":");
  const std::string_view code = c.data_type();
  if (code.size() == 1 && !needs_escape(static_cast<unsigned char>(code[0]))) [[likely]] {
    // The one-character codes this system writes: no check, no escape.
    p[0] = '"';
    p[1] = code[0];
    p[2] = '"';
    p += 3;
  } else {
    p = put_string(out, p, code);
  }
  if (const std::string* st = c.style()) {
    p = put(p, ",\"style_id\":");
    p = put_string(out, p, *st);
  }
  if (const std::string* h = c.hidden_value()) {
    p = put(p, ",\"hidden_value\":");
    p = put_string(out, p, *h);
  }
  *p++ = '}';
  return p;
}

inline char* put_cells(Out& out, char* p, const Sheet& sheet) {
  const auto sorted = sheet.sorted();
  const std::vector<Cell*>& cells = sorted->cells;
  const std::size_t n = cells.size();
  CellOpening opening;
  *p++ = '[';
  for (std::size_t i = 0; i < n; ++i) {
    // Cell records can lie anywhere in memory (freed records are reused), so
    // fetch well ahead: a miss takes longer than writing several cells. The
    // lock is written when taken, so ask for the line in a writable state.
    if (i + kPrefetchAhead < n) __builtin_prefetch(cells[i + kPrefetchAhead], 1);
    if (i != 0) *p++ = ',';
    p = put_cell(out, p, *cells[i], opening);
  }
  *p++ = ']';
  return p;
}

inline char* put_merge_cells(Out& out, char* p, const Sheet& sheet) {
  *p++ = '[';
  bool first = true;
  for (const MergedRange& r : sheet.merge_cells) {
    p = out.ensure(p, 48 + kSlack);
    if (!first) *p++ = ',';
    first = false;
    *p++ = '[';
    p = put_uint(p, r.start_row);
    *p++ = ',';
    p = put_uint(p, r.end_row);
    *p++ = ',';
    p = put_uint(p, r.start_col);
    *p++ = ',';
    p = put_uint(p, r.end_col);
    *p++ = ']';
  }
  *p++ = ']';
  return p;
}

// The entries of a dimension map, by ascending number.
template <class Map>
auto sorted_entries(const Map& map) {
  std::vector<std::pair<typename Map::key_type, const typename Map::mapped_type*>> v;
  v.reserve(map.size());
  for (const auto& [k, d] : map) v.emplace_back(k, &d);
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

// The fields that row and column records share after their number and size.
inline char* put_dimension_tail(char* p, bool hidden, bool collapsed, std::uint32_t level) noexcept {
  p = put(p, ",\"hidden\":");
  p = put_bool(p, hidden);
  p = put(p, ",\"collapsed\":");
  p = put_bool(p, collapsed);
  p = put(p, ",\"level\":");
  p = put_uint(p, level);
  *p++ = '}';
  return p;
}

constexpr std::size_t kDimensionNeed = 128 + kValueTextBuffer + kSlack;

inline char* put_row_dimensions(Out& out, char* p, const Sheet& sheet) {
  p = out.ensure(p, kDimensionNeed);
  p = put(p, "{");
  if (!sheet.row_dimensions.empty()) {
    p = put(p, "\"rows\":{");
    bool first = true;
    for (const auto& [row, d] : sorted_entries(sheet.row_dimensions)) {
      p = out.ensure(p, kDimensionNeed);
      if (!first) *p++ = ',';
      first = false;
      *p++ = '"';
      p = put_uint(p, row);
      p = put(p, "\":{\"row_num\":");
      p = put_uint(p, d->row_num);
      p = put(p, ",\"height\":");
      p = put_double(p, d->height);
      p = put_dimension_tail(p, d->hidden, d->collapsed, d->level);
    }
    p = out.ensure(p, kDimensionNeed);
    p = put(p, "},");
  }
  p = put(p, "\"default_height\":");
  p = put_double(p, sheet.default_height);
  *p++ = '}';
  return p;
}

inline char* put_column_dimensions(Out& out, char* p, const Sheet& sheet) {
  p = out.ensure(p, kDimensionNeed);
  p = put(p, "{");
  if (!sheet.column_dimensions.empty()) {
    p = put(p, "\"columns\":{");
    bool first = true;
    for (const auto& [col, d] : sorted_entries(sheet.column_dimensions)) {
      p = out.ensure(p, kDimensionNeed);
      if (!first) *p++ = ',';
      first = false;
      *p++ = '"';
      p = put_uint(p, col);
      p = put(p, "\":{\"col_num\":");
      p = put_uint(p, d->col_num);
      p = put(p, ",\"width\":");
      p = put_double(p, d->width);
      p = put_dimension_tail(p, d->hidden, d->collapsed, d->level);
    }
    p = out.ensure(p, kDimensionNeed);
    p = put(p, "},");
  }
  p = put(p, "\"default_width\":");
  p = put_double(p, sheet.default_width);
  *p++ = '}';
  return p;
}

inline char* put_comments(Out& out, char* p, const Sheet& sheet) {
  *p++ = '[';
  bool first = true;
  for (const CommentRef& cref : sheet.comments) {
    const Comment& c = *cref;
    ReadGuard guard(c.lock());
    p = out.ensure(p, 64 + kSlack);
    if (!first) *p++ = ',';
    first = false;
    p = put(p, "{\"row\":");
    p = put_uint(p, c.row);
    p = put(p, ",\"column\":");
    p = put_uint(p, c.column);
    p = put(p, ",\"author\":");
    p = put_string(out, p, c.author);
    p = put(p, ",\"text\":");
    p = put_string(out, p, c.text);
    *p++ = '}';
  }
  *p++ = ']';
  return p;
}

// One sheet object, under the sheet's read lock. Every section starts with
// at least kSlack writable bytes and leaves at least kSlack behind it.
char* put_sheet(Out& out, char* p, const Sheet& sheet) {
  ReadGuard guard(sheet.lock());
  p = out.reserve(p, 256 + sheet.cells.size() * kCellGuess + sheet.merge_cells.size() * kRangeGuess +
                         (sheet.row_dimensions.size() + sheet.column_dimensions.size()) * kDimensionGuess +
                         sheet.comments.size() * kCommentGuess);
  p = out.ensure(p, 16 + kSlack);
  p = put(p, "{\"name\":");
  p = put_string(out, p, sheet.name);
  p = put(p, ",\"sheet_state\":");
  p = put_string(out, p, sheet.sheet_state);
  p = put(p, ",\"merge_cells\":");
  p = put_merge_cells(out, p, sheet);
  p = put(p, ",\"cells\":");
  p = put_cells(out, p, sheet);
  p = put(p, ",\"row_dimensions\":");
  p = put_row_dimensions(out, p, sheet);
  p = put(p, ",\"column_dimensions\":");
  p = put_column_dimensions(out, p, sheet);
  p = out.ensure(p, 16 + kSlack);
  p = put(p, ",\"comments\":");
  p = put_comments(out, p, sheet);
  *p++ = '}';
  return p;
}

void write_book(const Book& book, Text& out) {
  ReadGuard guard(book.lock());
  Out buf(out);
  char* p = buf.ensure(buf.begin(), 16 + kSlack);
  p = put(p, "{\"sheets\":[");
  bool first = true;
  for (const SheetRef& sheet : book.sheets) {
    if (!first) *p++ = ',';
    first = false;
    p = put_sheet(buf, p, *sheet);
    p = buf.ensure(p, kSlack);
  }
  p = put(p, "]}");
  buf.finish(p);
}

void write_sheet(const Sheet& sheet, Text& out) {
  Out buf(out);
  char* p = buf.ensure(buf.begin(), kSlack);
  p = put_sheet(buf, p, sheet);
  buf.finish(p);
}

}  // namespace

void write_book_json(const Book& book, std::string& out) {
  TextOf<std::string> text(out);
  write_book(book, text);
}

void write_book_json(const Book& book, JsonBuffer& out) {
  TextOf<JsonBuffer> text(out);
  write_book(book, text);
}

void write_sheet_json(const Sheet& sheet, std::string& out) {
  TextOf<std::string> text(out);
  write_sheet(sheet, text);
}

}  // namespace core
