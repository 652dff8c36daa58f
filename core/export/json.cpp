#include "core/export/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/digits.h"
#include "core/parallel/parallel.h"
#include "core/rwlock.h"
#include "core/structs/value.h"

namespace core {

namespace {

// Cells measured or written as one task.
constexpr std::size_t kBlockCells = 8192;
// Below this many cells in the whole document, everything runs on the
// calling thread: waking the pool would cost more than it saves.
constexpr std::size_t kParallelCells = 4 * kBlockCells;
// How many cells ahead of the one being handled its record is prefetched.
constexpr std::size_t kPrefetchAhead = 32;

// ---- positions ------------------------------------------------------------
//
// Every piece of the document is produced by one template over a position P
// that the functions below take and return. A position is either a pointer
// to code units, where the piece is written:
//   char          UTF-8 (also the ASCII text of a document without wider
//                 characters),
//   std::uint8_t  Latin-1, std::uint16_t UCS-2, std::uint32_t UCS-4: one
//                 character per unit,
// or a Tally, which counts what would be written. Measuring and writing run
// the same code, so the measured length is the written one by construction.
// The write position is passed in and returned rather than kept in an
// object, so that the compiler keeps it in a register (a member would be
// reloaded after every byte store through char*).

// What a measured piece holds beyond its UTF-8 length; only texts with
// escapes or wider characters touch it.
struct TextStats {
  std::size_t trailing = 0;  // continuation bytes: characters = bytes - trailing
  unsigned top = 0;          // the largest lead byte, or one of its class (C2, C4, E0, F0)
  bool malformed = false;
};

// Two words, so that it travels in registers like a pointer does.
struct Tally {
  std::size_t bytes = 0;  // UTF-8 bytes
  TextStats* stats = nullptr;
};

// The measured size of a piece of the document.
struct Size {
  std::size_t bytes = 0;
  TextStats text;

  void add(const Size& o) noexcept {
    bytes += o.bytes;
    text.trailing += o.text.trailing;
    text.top = std::max(text.top, o.text.top);
    text.malformed = text.malformed || o.text.malformed;
  }
  std::size_t chars() const noexcept { return bytes - text.trailing; }
};

template <class P>
inline constexpr bool kIsTally = std::is_same_v<P, Tally>;

// A string literal as a template argument, so that its form in every code
// unit type is a constant.
template <std::size_t N>
struct Lit {
  char s[N];
  consteval Lit(const char (&t)[N]) {
    for (std::size_t i = 0; i < N; ++i) s[i] = t[i];
  }
  static constexpr std::size_t size() { return N - 1; }
};

template <class C, Lit L>
inline constexpr auto kUnits = [] {
  std::array<C, L.size()> a{};
  for (std::size_t i = 0; i < L.size(); ++i) a[i] = static_cast<C>(static_cast<unsigned char>(L.s[i]));
  return a;
}();

template <Lit L, class C>
inline C* put(C* p) noexcept {
  std::memcpy(p, kUnits<C, L>.data(), L.size() * sizeof(C));
  return p + L.size();
}
template <Lit L>
inline Tally put(Tally t) noexcept {
  t.bytes += L.size();
  return t;
}

// One ASCII character.
template <class C>
inline C* put_char(C* p, char c) noexcept {
  *p = static_cast<C>(c);
  return p + 1;
}
inline Tally put_char(Tally t, char) noexcept {
  ++t.bytes;
  return t;
}

// n ASCII characters.
template <class C>
inline C* put_ascii(C* p, const char* s, std::size_t n) noexcept {
  if constexpr (sizeof(C) == 1) {
    std::memcpy(p, s, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<C>(static_cast<unsigned char>(s[i]));
  }
  return p + n;
}
inline Tally put_ascii(Tally t, const char*, std::size_t n) noexcept {
  t.bytes += n;
  return t;
}

// The decimal digits of v. Columns, levels and the numbers of a report's
// cells are mostly below 100: those skip the digit count.
template <class C>
inline C* put_unsigned(C* p, std::uint64_t v) noexcept {
  if (v < 10) {
    *p = static_cast<C>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    p[0] = static_cast<C>(kDigitPairs[2 * v]);
    p[1] = static_cast<C>(kDigitPairs[2 * v + 1]);
    return p + 2;
  }
  if constexpr (std::is_same_v<C, char>) {
    return put_uint(p, v);
  } else {
    const int n = count_digits(v);
    C* q = p + n;
    while (v >= 100) {
      q -= 2;
      const char* d = kDigitPairs + 2 * (v % 100);
      q[0] = static_cast<C>(d[0]);
      q[1] = static_cast<C>(d[1]);
      v /= 100;
    }
    if (v >= 10) {
      q[-2] = static_cast<C>(kDigitPairs[2 * v]);
      q[-1] = static_cast<C>(kDigitPairs[2 * v + 1]);
    } else {
      q[-1] = static_cast<C>('0' + v);
    }
    return p + n;
  }
}
inline Tally put_unsigned(Tally t, std::uint64_t v) noexcept {
  t.bytes += v < 10 ? 1 : v < 100 ? 2 : static_cast<std::size_t>(count_digits(v));
  return t;
}

template <class P>
inline P put_int(P p, std::int32_t v) noexcept {
  if (v < 0) {
    p = put_char(p, '-');
    return put_unsigned(p, 0u - static_cast<std::uint32_t>(v));
  }
  return put_unsigned(p, static_cast<std::uint32_t>(v));
}

template <class P>
inline P put_bool(P p, bool v) noexcept {
  return v ? put<"true">(p) : put<"false">(p);
}

// Non-finite values have no JSON form: null.
template <class P>
inline P put_double(P p, double v) noexcept {
  if (!std::isfinite(v)) return put<"null">(p);
  char buf[kValueTextBuffer];
  return put_ascii(p, buf, json_number_text(v, buf));
}

template <class P>
inline P put_datetime(P p, const DateTime& dt) noexcept {
  char buf[kValueTextBuffer];
  p = put_char(p, '"');
  p = put_ascii(p, buf, datetime_text(dt, 'T', buf));
  return put_char(p, '"');
}

// ---- strings --------------------------------------------------------------

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// A byte that cannot be copied into a JSON string as it is.
inline bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// Per 8-byte word: a high bit set in the lowest byte that is below 0x20, a
// double quote or a backslash (higher flags can be false alarms left by the
// subtraction's borrow, but only above a true one, so the lowest flag and
// whether any is set are exact). Bytes from 0x80 up are never flagged.
static_assert(std::endian::native == std::endian::little, "the lowest flag is the first byte in memory");
inline std::uint64_t escape_mask(std::uint64_t w) noexcept {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_slash = (slash - kOnes) & ~slash;
  return (control | is_quote | is_slash) & kHigh;
}

inline std::uint64_t load8(const void* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

template <class C>
inline C* put_escape(C* p, unsigned char c) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = static_cast<C>('\\');
  switch (c) {
    case '"': *p++ = static_cast<C>('"'); break;
    case '\\': *p++ = static_cast<C>('\\'); break;
    case '\b': *p++ = static_cast<C>('b'); break;
    case '\t': *p++ = static_cast<C>('t'); break;
    case '\n': *p++ = static_cast<C>('n'); break;
    case '\f': *p++ = static_cast<C>('f'); break;
    case '\r': *p++ = static_cast<C>('r'); break;
    default:
      p = put<"u00">(p);
      *p++ = static_cast<C>(kHex[c >> 4]);
      *p++ = static_cast<C>(kHex[c & 0xF]);
      break;
  }
  return p;
}

// The bytes that put_escape writes for c beyond the one it replaces.
inline std::size_t escape_extra(unsigned char c) noexcept {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r': return 1;
    default: return 5;
  }
}

inline bool continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// The counts of a text with bytes to escape or wider characters: escapes,
// continuation bytes, the largest lead byte, and whether every sequence is
// well-formed (encoded surrogates are accepted). A malformed byte counts as
// one byte of its own, so the UTF-8 length stays exact.
[[gnu::noinline]] void tally_special(Tally& t, const unsigned char* s, std::size_t n) noexcept {
  TextStats& stats = *t.stats;
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = s[i];
    if (b < 0x80) {
      if (needs_escape(static_cast<unsigned char>(b))) t.bytes += escape_extra(static_cast<unsigned char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 2 <= n && continuation(s[i + 1])) len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 3 <= n && continuation(s[i + 1]) && continuation(s[i + 2]) && (b != 0xE0 || s[i + 1] >= 0xA0)) len = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 4 <= n && continuation(s[i + 1]) && continuation(s[i + 2]) && continuation(s[i + 3]) &&
          (b != 0xF0 || s[i + 1] >= 0x90) && (b != 0xF4 || s[i + 1] < 0x90))
        len = 4;
    }
    if (len == 0) {
      stats.malformed = true;
      ++i;
      continue;
    }
    stats.trailing += len - 1;
    stats.top = std::max(stats.top, b);
    i += len;
  }
}

// The number of bytes flagged in bit 7 (the baseline instruction set has no
// population count: the multiplication sums the bytes into the top one).
inline std::size_t count_flags(std::uint64_t flags) noexcept {
  return static_cast<std::size_t>(((flags >> 7) * kOnes) >> 56);
}

inline std::uint32_t load4(const unsigned char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The bytes s[i..n) (fewer than eight) as the low bytes of a word whose
// other bytes are zero, read without touching memory outside s[0..n).
inline std::uint64_t load_tail(const unsigned char* s, std::size_t n, std::size_t i) noexcept {
  const std::size_t r = n - i;
  if (n >= 8) return load8(s + n - 8) >> (8 * (8 - r));
  const unsigned char* t = s + i;
  if (r >= 4) return load4(t) | static_cast<std::uint64_t>(load4(t + r - 4)) << (8 * (r - 4));
  if (r == 0) return 0;
  return std::uint64_t{t[0]} | std::uint64_t{t[r / 2]} << (8 * (r / 2)) | std::uint64_t{t[r - 1]} << (8 * (r - 1));
}

// The character of the well-formed sequence at s[i] as one code unit; i
// moves past the sequence.
template <class C>
inline C* put_sequence(C* p, const unsigned char* s, std::size_t& i) noexcept {
  const unsigned char* u = s + i;
  const std::uint32_t b = u[0];
  std::uint32_t cp;
  if (b < 0xE0) {
    cp = (b & 0x1F) << 6 | (u[1] & 0x3Fu);
    i += 2;
  } else if (b < 0xF0) {
    cp = (b & 0x0F) << 12 | (u[1] & 0x3Fu) << 6 | (u[2] & 0x3Fu);
    i += 3;
  } else {
    cp = (b & 0x07) << 18 | (u[1] & 0x3Fu) << 12 | (u[2] & 0x3Fu) << 6 | (u[3] & 0x3Fu);
    i += 4;
  }
  *p = static_cast<C>(cp);
  return p + 1;
}

// The eight bytes of w (ASCII) as eight code units.
template <class C>
inline void put_word(C* p, std::uint64_t w) noexcept {
  if constexpr (sizeof(C) == 1) {
    std::memcpy(p, &w, 8);
  } else {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i units = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(w)), zero);
    if constexpr (sizeof(C) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), units);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(units, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi16(units, zero));
    }
#else
    C units[8];
    for (int k = 0; k < 8; ++k) units[k] = static_cast<C>((w >> (8 * k)) & 0xFF);
    std::memcpy(p, units, sizeof units);
#endif
  }
}

// The low k (< 8) bytes of w (ASCII) as k code units.
template <class C>
inline void put_bytes(C* p, std::uint64_t w, std::size_t k) noexcept {
  for (std::size_t j = 0; j < k; ++j) p[j] = static_cast<C>((w >> (8 * j)) & 0xFF);
}

// The characters of text[0..n) with escapes: UTF-8 copied byte for byte
// (C = char), or one code unit per character of well-formed UTF-8 whose
// characters fit in C. Eight bytes are looked at a time; a word without a
// byte to escape (or, for code units, a byte from 0x80 up) is stored whole.
//
// kRoom: at least seven more code units of the same part of the document
// follow the text (a cell's value, followed by its data type). Stores
// may then run past the text's end, since what follows overwrites them;
// without it every store is exact (a text can end where another thread's
// part of the document begins), except UTF-8 stores of eight bytes of a
// word with a byte to escape: the word's remaining bytes write at least one
// byte each and the escape two, so those stay within the text.
template <bool kRoom, class C>
inline C* put_text(C* p, const char* text, std::size_t n) noexcept {
  constexpr bool kUtf8 = std::is_same_v<C, char>;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t r = std::min<std::size_t>(n - i, 8);
    const std::uint64_t w = r == 8 ? load8(s + i) : load_tail(s, n, i);
    const std::uint64_t valid = r == 8 ? kHigh : kHigh >> (8 * (8 - r));
    std::uint64_t m = escape_mask(w) & valid;
    if constexpr (!kUtf8) m |= w & kHigh;
    if (m == 0) {
      if (kRoom || r == 8) put_word(p, w);
      else put_bytes(p, w, r);
      p += r;
      i += r;
      continue;
    }
    const std::size_t clean = static_cast<std::size_t>(std::countr_zero(m)) / 8;
    if (kRoom || (kUtf8 && r == 8)) put_word(p, w);
    else put_bytes(p, w, clean);
    p += clean;
    i += clean;
    const unsigned char c = s[i];
    if (kUtf8 || c < 0x80) {
      p = put_escape(p, c);
      ++i;
    } else {
      // A run of wider characters (a word of a script other than Latin)
      // is decoded in one go.
      do {
        p = put_sequence(p, s, i);
      } while (i < n && s[i] >= 0x80);
    }
  }
  return p;
}

template <bool kRoom = false, class C>
inline C* put_string(C* p, std::string_view s) noexcept {
  p = put_char(p, '"');
  p = put_text<kRoom>(p, s.data(), s.size());
  return put_char(p, '"');
}

// Measures a text eight bytes at a time. Texts of ASCII and two-byte
// sequences (Latin, Cyrillic, Greek, ... scripts) without escapes are
// counted and checked here: a continuation byte is one whose lead is the
// byte before it, a two-byte lead is C2-DF. Anything else (escapes, longer
// sequences, malformed text) is left to tally_special, which counts it
// byte by byte.
template <bool kRoom = false>
inline Tally put_string(Tally t, std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  t.bytes += n + 2;
  std::uint64_t special = 0;  // any flag: leave the text to tally_special
  std::uint64_t high = 0;     // any byte from 0x80 up
  std::uint64_t wide = 0;     // any lead of a character from U+0100 up
  std::uint64_t carry = 0;    // the last byte of the previous word is a lead
  std::size_t trailing = 0;
  auto word = [&](std::uint64_t w, std::uint64_t valid) {
    special |= escape_mask(w) & valid;
    const std::uint64_t h = w & kHigh;
    if (h == 0) {
      special |= carry;
      carry = 0;
      return;
    }
    high |= h;
    // Per byte, bit 7 of (w << k) is bit 7 - k of the byte itself.
    const std::uint64_t cont = h & ~(w << 1);
    const std::uint64_t lead = h & (w << 1);
    special |= lead & (w << 2);                                      // E0-FF: longer sequences
    special |= lead & ~((w << 3) | (w << 4) | (w << 5) | (w << 6));  // C0, C1: overlong
    special |= cont ^ ((lead << 8) | carry);                         // a byte out of its sequence
    carry = lead >> 56;
    wide |= lead & ((w << 3) | (w << 4) | (w << 5));  // C4-DF
    trailing += count_flags(cont);
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) word(load8(s + i), kHigh);
  if (i < n) word(load_tail(s, n, i), kHigh >> (8 * (8 - (n - i))));
  special |= carry;
  if (special) [[unlikely]] {
    tally_special(t, s, n);
  } else if (high) {
    t.stats->trailing += trailing;
    t.stats->top = std::max(t.stats->top, wide ? 0xC4u : 0xC2u);
  }
  return t;
}

// ---- document parts -------------------------------------------------------

// The opening of a cell object up to its column number. Cells come in row
// order, so the row's part is formatted once and reused for the whole row.
template <class P>
class CellOpening;

template <class C>
class CellOpening<C*> {
 public:
  C* open(C* p, std::uint32_t row) noexcept {
    if (!valid_ || row != row_) {
      C* q = put<"{\"row\":">(text_);
      q = put_unsigned(q, row);
      q = put<",\"column\":">(q);
      len_ = static_cast<std::size_t>(q - text_);
      row_ = row;
      valid_ = true;
    }
    // At most 27 units are meaningful; the rest is overwritten by the cell,
    // whose object is always longer than 32 units.
    std::memcpy(p, text_, sizeof text_);
    return p + len_;
  }

 private:
  C text_[32] = {};
  std::size_t len_ = 0;
  std::uint32_t row_ = 0;
  bool valid_ = false;
};

template <>
class CellOpening<Tally> {
 public:
  Tally open(Tally t, std::uint32_t row) noexcept {
    if (!valid_ || row != row_) {
      len_ = put<",\"column\":">(put_unsigned(put<"{\"row\":">(Tally{}), row)).bytes;
      row_ = row;
      valid_ = true;
    }
    t.bytes += len_;
    return t;
  }

 private:
  std::size_t len_ = 0;
  std::uint32_t row_ = 0;
  bool valid_ = false;
};

// One cell object; the caller holds the cell's read lock or keeps its writers out.
template <class P>
[[gnu::always_inline]] inline P put_cell(P p, const Cell& c, CellOpening<P>& opening) noexcept {
  p = opening.open(p, c.row());
  p = put_unsigned(p, c.column());
  p = put<",\"value\":">(p);
  switch (c.kind()) {
    case ValueKind::Empty: p = put<"null">(p); break;
    case ValueKind::Text: p = put_string<true>(p, c.text()); break;
    case ValueKind::Number: p = put_double(p, c.number()); break;
    case ValueKind::Integer: p = put_int(p, c.integer()); break;
    case ValueKind::Boolean: p = put_bool(p, c.boolean()); break;
    case ValueKind::DateTime: p = put_datetime(p, c.datetime()); break;
  }
  if (const std::string* f = c.formula()) {
    p = put<",\"formula\":">(p);
    p = put_string<true>(p, *f);
  }
  p = put<",\"data_type\":">(p);
  const std::string_view code = c.data_type();
  const unsigned char first = code.empty() ? 0 : static_cast<unsigned char>(code[0]);
  if (code.size() == 1 && first < 0x80 && !needs_escape(first)) [[likely]] {
    // The one-character codes this system writes: no check, no escape.
    p = put_char(p, '"');
    p = put_char(p, code[0]);
    p = put_char(p, '"');
  } else {
    p = put_string(p, code);
  }
  if (const std::string* st = c.style()) {
    p = put<",\"style_id\":">(p);
    p = put_string(p, *st);
  }
  if (const std::string* h = c.hidden_value()) {
    p = put<",\"hidden_value\":">(p);
    p = put_string(p, *h);
  }
  return put_char(p, '}');
}

// The cell objects of cells[0..n), each preceded by a comma unless it opens
// the sheet's array. With `lock`, measuring takes each cell's read lock and
// writing releases them once the block is written: a locked instruction
// waits for every earlier store to reach the cache, which the many stores of
// a written cell (to memory the system has just handed out) make slow, so
// the locks are released in a run of their own, with no stores pending.
template <class P>
P put_cells(P p, Cell* const* cells, std::size_t n, bool comma, bool lock) noexcept {
  CellOpening<P> opening;
  for (std::size_t i = 0; i < n; ++i) {
    // Cell records can lie anywhere in memory (freed records are reused), so
    // fetch well ahead: a miss takes longer than writing several cells. A
    // lock taken is written, so ask for the line in a writable state.
    if (i + kPrefetchAhead < n) __builtin_prefetch(cells[i + kPrefetchAhead], 1);
    const Cell& c = *cells[i];
    if constexpr (kIsTally<P>) {
      if (lock) c.lock().lock_shared();
    }
    if (i != 0 || comma) p = put_char(p, ',');
    p = put_cell(p, c, opening);
  }
  if constexpr (!kIsTally<P>) {
    if (lock)
      for (std::size_t i = 0; i < n; ++i) cells[i]->lock().unlock_shared();
  }
  return p;
}

template <class P>
P put_merge_cells(P p, const Sheet& sheet) noexcept {
  p = put_char(p, '[');
  bool first = true;
  for (const MergedRange& r : sheet.merge_cells) {
    if (!first) p = put_char(p, ',');
    first = false;
    p = put_char(p, '[');
    p = put_unsigned(p, r.start_row);
    p = put_char(p, ',');
    p = put_unsigned(p, r.end_row);
    p = put_char(p, ',');
    p = put_unsigned(p, r.start_col);
    p = put_char(p, ',');
    p = put_unsigned(p, r.end_col);
    p = put_char(p, ']');
  }
  return put_char(p, ']');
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
template <class P>
inline P put_dimension_tail(P p, bool hidden, bool collapsed, std::uint32_t level) noexcept {
  p = put<",\"hidden\":">(p);
  p = put_bool(p, hidden);
  p = put<",\"collapsed\":">(p);
  p = put_bool(p, collapsed);
  p = put<",\"level\":">(p);
  p = put_unsigned(p, level);
  return put_char(p, '}');
}

// The row or the column records of a sheet: the two differ only in their
// field names, their number and size members and the sheet's default size.
template <Lit Records, Lit NumberField, Lit SizeField, Lit DefaultField, auto Number, auto Size, class P, class Map>
P put_dimensions(P p, const Map& map, double default_size) {
  p = put_char(p, '{');
  if (!map.empty()) {
    p = put<Records>(p);
    bool first = true;
    for (const auto& [key, d] : sorted_entries(map)) {
      if (!first) p = put_char(p, ',');
      first = false;
      p = put_char(p, '"');
      p = put_unsigned(p, key);
      p = put<NumberField>(p);
      p = put_unsigned(p, (*d).*Number);
      p = put<SizeField>(p);
      p = put_double(p, (*d).*Size);
      p = put_dimension_tail(p, d->hidden, d->collapsed, d->level);
    }
    p = put<"},">(p);
  }
  p = put<DefaultField>(p);
  p = put_double(p, default_size);
  return put_char(p, '}');
}

template <class P>
P put_row_dimensions(P p, const Sheet& sheet) {
  return put_dimensions<"\"rows\":{", "\":{\"row_num\":", ",\"height\":", "\"default_height\":", &RowDimension::row_num,
                        &RowDimension::height>(p, sheet.row_dimensions, sheet.default_height);
}

template <class P>
P put_column_dimensions(P p, const Sheet& sheet) {
  return put_dimensions<"\"columns\":{", "\":{\"col_num\":", ",\"width\":", "\"default_width\":",
                        &ColumnDimension::col_num, &ColumnDimension::width>(p, sheet.column_dimensions,
                                                                            sheet.default_width);
}

// The comments array; the caller holds every comment's read lock.
template <class P>
P put_comments(P p, const Sheet& sheet) noexcept {
  p = put_char(p, '[');
  bool first = true;
  for (const CommentRef& cref : sheet.comments) {
    const Comment& c = *cref;
    if (!first) p = put_char(p, ',');
    first = false;
    p = put<"{\"row\":">(p);
    p = put_unsigned(p, c.row);
    p = put<",\"column\":">(p);
    p = put_unsigned(p, c.column);
    p = put<",\"author\":">(p);
    p = put_string<true>(p, c.author);
    p = put<",\"text\":">(p);
    p = put_string(p, c.text);
    p = put_char(p, '}');
  }
  return put_char(p, ']');
}

// A sheet object up to the opening of its cells array, preceded by a comma
// for a sheet after the first.
template <class P>
P put_sheet_head(P p, const Sheet& sheet, bool comma) noexcept {
  if (comma) p = put_char(p, ',');
  p = put<"{\"name\":">(p);
  p = put_string<true>(p, sheet.name);
  p = put<",\"sheet_state\":">(p);
  p = put_string<true>(p, sheet.sheet_state);
  p = put<",\"merge_cells\":">(p);
  p = put_merge_cells(p, sheet);
  return put<",\"cells\":[">(p);
}

// The rest of a sheet object from the end of its cells array.
template <class P>
P put_sheet_tail(P p, const Sheet& sheet) {
  p = put_char(p, ']');
  p = put<",\"row_dimensions\":">(p);
  p = put_row_dimensions(p, sheet);
  p = put<",\"column_dimensions\":">(p);
  p = put_column_dimensions(p, sheet);
  p = put<",\"comments\":">(p);
  p = put_comments(p, sheet);
  return put_char(p, '}');
}

// A piece of the document that is measured and written as one task.
struct Segment {
  enum class Kind : std::uint8_t { Open, Head, Cells, Tail, Close };
  explicit Segment(Kind k) noexcept : kind(k) {}
  Kind kind;
  bool comma = false;      // Head: a sheet after the first; Cells: a block after the first
  bool lock_cells = true;  // Cells: take the cells' read locks
  bool locked = false;     // Cells, Tail: the read locks of its cells or comments are held
  const Sheet* sheet = nullptr;
  Cell* const* cells = nullptr;
  std::size_t count = 0;
  Size size;
  std::size_t byte_offset = 0, char_offset = 0;
};

void lock_comments(const Sheet& sheet) noexcept {
  for (const CommentRef& c : sheet.comments) c->lock().lock_shared();
}
void unlock_comments(const Sheet& sheet) noexcept {
  for (const CommentRef& c : sheet.comments) c->lock().unlock_shared();
}

template <class P>
P put_segment(P p, Segment& s) {
  switch (s.kind) {
    case Segment::Kind::Open: return put<"{\"sheets\":[">(p);
    case Segment::Kind::Head: return put_sheet_head(p, *s.sheet, s.comma);
    case Segment::Kind::Cells: return put_cells(p, s.cells, s.count, s.comma, s.lock_cells);
    case Segment::Kind::Tail: return put_sheet_tail(p, *s.sheet);
    case Segment::Kind::Close: return put<"]}">(p);
  }
  return p;
}

}  // namespace

struct JsonDocument::State {
  std::vector<const RwLock*> held;  // the book's and sheets' read locks, in the order taken
  std::vector<std::shared_ptr<const SortedCells>> sorted;
  std::vector<Segment> segments;
  std::size_t cells = 0;
  Size total;
  bool written = false;
  bool lock_cells = true;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { release(); }

  // Takes the sheet's read lock (room in `held` is reserved by the caller)
  // and adds its segments.
  void add_sheet(const Sheet& sheet, bool comma) {
    sheet.lock().lock_shared();
    held.push_back(&sheet.lock());
    sorted.push_back(sheet.sorted());
    const SortedCells& order = *sorted.back();
    Segment head{Segment::Kind::Head};
    head.sheet = &sheet;
    head.comma = comma;
    segments.push_back(head);
    Cell* const* all = order.cells.data();
    const std::size_t n = order.cells.size();
    for (std::size_t b = 0; b < n; b += kBlockCells) {
      Segment s{Segment::Kind::Cells};
      s.lock_cells = lock_cells;
      s.cells = all + b;
      s.count = std::min(kBlockCells, n - b);
      s.comma = b != 0;
      segments.push_back(s);
    }
    Segment tail{Segment::Kind::Tail};
    tail.sheet = &sheet;
    segments.push_back(tail);
    cells += n;
  }

  template <class Task>
  void run(Task&& task) {
    if (cells < kParallelCells) {
      for (std::size_t i = 0; i < segments.size(); ++i) task(i);
    } else {
      for_each_index(segments.size(), task);
    }
  }

  void measure() {
    run([this](std::size_t i) {
      Segment& s = segments[i];
      if (s.kind == Segment::Kind::Tail) {
        lock_comments(*s.sheet);
        s.locked = true;
      }
      s.size.bytes = put_segment(Tally{0, &s.size.text}, s).bytes;
      if (s.kind == Segment::Kind::Cells) s.locked = s.lock_cells;
    });
    for (Segment& s : segments) {
      s.byte_offset = total.bytes;
      s.char_offset = total.chars();
      total.add(s.size);
    }
  }

  template <class C>
  void write(C* out, bool fresh_output) {
    if (written) throw std::logic_error("a JSON document is written once");
    written = true;
    if constexpr (!std::is_same_v<C, char>) {
      // Either would break the one-unit-per-character counts.
      if (total.text.malformed) throw std::logic_error("a JSON document with malformed text is written as UTF-8 only");
      if (max_char() > std::numeric_limits<C>::max())
        throw std::logic_error("a JSON document's characters do not fit its code units");
    }
    run([this, out, fresh_output](std::size_t i) {
      Segment& s = segments[i];
      const bool utf8 = std::is_same_v<C, char>;
      C* const begin = out + (utf8 ? s.byte_offset : s.char_offset);
      if (fresh_output) prefault_for_write(begin, (utf8 ? s.size.bytes : s.size.chars()) * sizeof(C));
      C* const end = put_segment(begin, s);
      // Cells were released as they were written.
      if (s.kind == Segment::Kind::Tail) unlock_comments(*s.sheet);
      s.locked = false;
      if (end - begin != static_cast<std::ptrdiff_t>(utf8 ? s.size.bytes : s.size.chars()))
        throw std::logic_error("a JSON document part was not written at its measured length");
    });
    release();
  }

  char32_t max_char() const noexcept {
    // Well-formed lead bytes C2-C3 start U+0080-U+00FF, C4-DF U+0100-U+07FF,
    // E0-EF U+0800-U+FFFF, F0-F4 U+10000 and above.
    if (total.text.top < 0x80) return 0x7F;
    if (total.text.top < 0xC4) return 0xFF;
    if (total.text.top < 0xF0) return 0xFFFF;
    return 0x10FFFF;
  }

  void release() noexcept {
    for (Segment& s : segments) {
      if (!s.locked) continue;
      if (s.kind == Segment::Kind::Cells) {
        for (std::size_t i = 0; i < s.count; ++i) s.cells[i]->lock().unlock_shared();
      } else {
        unlock_comments(*s.sheet);
      }
      s.locked = false;
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) const_cast<RwLock*>(*it)->unlock_shared();
    held.clear();
  }
};

JsonDocument::JsonDocument(const Book& book, CellLocks cell_locks) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.lock_cells = cell_locks == CellLocks::Take;
  s.held.reserve(1);
  book.lock().lock_shared();
  s.held.push_back(&book.lock());
  s.held.reserve(1 + book.sheets.size());
  s.segments.push_back(Segment{Segment::Kind::Open});
  bool comma = false;
  for (const SheetRef& sheet : book.sheets) {
    s.add_sheet(*sheet, comma);
    comma = true;
  }
  s.segments.push_back(Segment{Segment::Kind::Close});
  s.measure();
}

JsonDocument::JsonDocument(const Sheet& sheet) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.held.reserve(1);
  s.add_sheet(sheet, false);
  s.measure();
}

JsonDocument::~JsonDocument() = default;

std::size_t JsonDocument::utf8_size() const noexcept { return state_->total.bytes; }
std::size_t JsonDocument::length() const noexcept { return state_->total.chars(); }
bool JsonDocument::well_formed() const noexcept { return !state_->total.text.malformed; }

char32_t JsonDocument::max_char() const noexcept { return state_->max_char(); }

void JsonDocument::write_utf8(char* out, bool fresh_output) { state_->write(out, fresh_output); }
void JsonDocument::write_latin1(std::uint8_t* out, bool fresh_output) { state_->write(out, fresh_output); }
void JsonDocument::write_ucs2(std::uint16_t* out, bool fresh_output) { state_->write(out, fresh_output); }
void JsonDocument::write_ucs4(std::uint32_t* out, bool fresh_output) { state_->write(out, fresh_output); }

namespace {

void append(JsonDocument& doc, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + doc.utf8_size());
  try {
    doc.write_utf8(out.data() + start);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

}  // namespace

void write_book_json(const Book& book, std::string& out) {
  JsonDocument doc(book);
  append(doc, out);
}

void write_sheet_json(const Sheet& sheet, std::string& out) {
  JsonDocument doc(sheet);
  append(doc, out);
}

}  // namespace core
