#include "core/xlsx/sheet_scanner.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/xlsx/format.h"

namespace core::xlsx {

namespace {

constexpr std::size_t kNeedMore = static_cast<std::size_t>(-1) - 1;
constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

bool name_end(char c) noexcept { return is_space(c) || c == '>' || c == '/' || c == '='; }

#if defined(__SSE2__)
// The bytes of x below 0x20 or at 0x80 and above: as signed bytes, the
// latter are negative.
inline __m128i outside_printable_ascii(__m128i x) noexcept { return _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)); }

inline unsigned mask_of(__m128i m) noexcept { return static_cast<unsigned>(_mm_movemask_epi8(m)); }
#endif

// The length of the UTF-8 sequence at s[i] (of an XML character), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0xC2) return 0;
  if (b < 0xE0) return cont(1) ? 2 : 0;
  if (b < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;  // surrogates
    // U+FFFE and U+FFFF are not XML characters.
    if (b == 0xEF && b1 == 0xBF && static_cast<unsigned char>(s[i + 2]) >= 0xBE) return 0;
    return 3;
  }
  if (b < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b == 0xF0 && b1 < 0x90) return 0;
    if (b == 0xF4 && b1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool xml_char(char32_t c) noexcept {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// A name of an element or an attribute: ASCII name characters or UTF-8
// beyond ASCII, not starting with a digit, '-' or '.', and a non-empty
// local part after any prefix.
bool valid_name(std::string_view n) noexcept {
  if (n.empty() || n.back() == ':') return false;
  const char first = n.front();
  if ((first >= '0' && first <= '9') || first == '-' || first == '.' || first == ':') return false;
  for (std::size_t i = 0; i < n.size();) {
    const auto b = static_cast<unsigned char>(n[i]);
    if (b >= 0x80) {
      const std::size_t len = utf8_length(n, i);
      if (!len) return false;
      i += len;
      continue;
    }
    if (!((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == ':' ||
          b == '-' || b == '.'))
      return false;
    ++i;
  }
  return true;
}

// True when a text needs no decoding: no references, no carriage returns,
// no control characters, and valid UTF-8. Sixteen bytes at a time, the
// usual texts (ASCII, and the two-byte sequences of Cyrillic, Greek and
// most Latin letters) are checked with a few vector compares; then runs of
// ASCII eight bytes at a time, two-byte sequences in line, and the rest
// through utf8_length.
bool plain_text(std::string_view raw) noexcept {
  const char* p = raw.data();
  const std::size_t n = raw.size();
  std::size_t i = 0;
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // As signed bytes: ASCII from the space on is above 0x1F; leads of
      // two-byte sequences (0xC2 to 0xDF) lie between -63 and -32;
      // continuation bytes (0x80 to 0xBF) below -64.
      const __m128i ascii =
          _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)));
      const __m128i lead = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(-63)), _mm_cmplt_epi8(x, _mm_set1_epi8(-32)));
      const __m128i cont = _mm_cmplt_epi8(x, _mm_set1_epi8(-64));
      const unsigned ok = mask_of(_mm_or_si128(ascii, _mm_or_si128(lead, cont)));
      const unsigned leads = mask_of(lead), conts = mask_of(cont);
      // Every byte of a known class, and a continuation byte exactly after
      // each lead (a lead in the last byte is left for the next round).
      const unsigned bad = (~ok | (conts ^ ((leads << 1) & 0xFFFF))) & 0xFFFF;
      if (!bad) {
        i += (leads & 0x8000) ? 15 : 16;
        continue;
      }
      // The bytes before the first bad one are whole characters, but for a
      // lead just before it: the character there is checked below.
      auto good = static_cast<std::size_t>(std::countr_zero(bad));
      if (good && ((leads >> (good - 1)) & 1)) --good;
      i += good;
    }
#endif
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      // No byte >= 0x80, none < 0x20, none equal to '&'.
      const std::uint64_t amp = w ^ (kOnes * '&');
      if (((w | (((w | kHigh) - kOnes * 0x20) ^ kHigh)) & kHigh) == 0 && ((amp - kOnes) & ~amp & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(p[i]);
    if (b >= 0x20 && b < 0x80 && b != '&') {
      ++i;
    } else if (b >= 0xC2 && b < 0xE0) {
      if (i + 1 == n || (static_cast<unsigned char>(p[i + 1]) & 0xC0) != 0x80) return false;
      i += 2;
    } else if (b >= 0x80) {
      const std::size_t len = utf8_length(raw, i);
      if (!len) return false;
      i += len;
    } else if (b == '\n' || b == '\t') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Skips the literal `lit` at p, or returns nullptr when the bytes there
// differ or end. The length is known where it is called: the literal is
// compared eight, four, two and one bytes at a time in place (memcmp of an
// odd length would be a library call, a byte loop a branch per byte).
template <std::size_t N>
[[gnu::always_inline]] inline const char* skip(const char* p, const char* end, const char (&lit)[N]) noexcept {
  constexpr std::size_t len = N - 1;
  if (static_cast<std::size_t>(end - p) < len) return nullptr;
  std::size_t k = 0;
  std::uint64_t diff = 0;
  for (; k + 8 <= len; k += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p + k, 8);
    std::memcpy(&b, lit + k, 8);
    diff |= a ^ b;
  }
  if constexpr (len % 8 >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p + k, 4);
    std::memcpy(&b, lit + k, 4);
    diff |= a ^ b;
    k += 4;
  }
  if constexpr (len % 4 >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, p + k, 2);
    std::memcpy(&b, lit + k, 2);
    diff |= static_cast<std::uint16_t>(a ^ b);
    k += 2;
  }
  if constexpr (len % 2) diff |= static_cast<unsigned char>(p[k] ^ lit[k]);
  return diff ? nullptr : p + len;
}

// Copies the n bytes at src (which lie before `end`) to dst (with `room`
// bytes): names and values of cell attributes, nearly always under sixteen
// bytes, which one sixteen-byte move copies where both sides have the room
// (the bytes past n are overwritten or unused), rather than a library call.
[[gnu::always_inline]] inline void copy_short(char* dst, std::size_t room, const char* src, std::size_t n,
                                              const char* end) noexcept {
  if (n <= 16 && room >= 16 && end - src >= 16) std::memcpy(dst, src, 16);
  else std::memcpy(dst, src, n);
}

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes that end a plain attribute value, for the one-load test of the
// whole-cell path: either quote, '&', '<', control characters and every
// byte of a multibyte character (those values go the ordinary way).
constexpr auto kValueStop = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\'' || b == '&' || b == '<';
  return t;
}();

// The first byte in [p, end) that ends a plain attribute value (see
// kValueStop), or end. Values are short: the bytes are tested sixteen at a
// time where the buffer has them.
inline const char* value_stop(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\'')));
    const __m128i markup = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    if (const unsigned m = mask_of(_mm_or_si128(outside_printable_ascii(x), _mm_or_si128(quotes, markup))))
      return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < end && !kValueStop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The first byte in [p, end) that is '<', or that a plain text cannot hold
// as it stands ('&', a control character, any byte of a multibyte
// character), or end. The usual cell value is a few ASCII digits followed
// by its end tag, found in one load.
inline const char* text_stop(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i markup = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
    if (const unsigned m = mask_of(_mm_or_si128(outside_printable_ascii(x), markup))) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80 || b == '&' || b == '<') break;
    ++p;
  }
  return p;
}

}  // namespace

bool SheetScanner::fail(std::string message) {
  if (error_.empty()) error_ = "malformed XML: " + std::move(message);
  return false;
}

// Decodes entities and character references, checks characters and UTF-8,
// and normalizes line ends (and, in attributes, white space) as XML does.
bool SheetScanner::decode(std::string_view raw, std::string& out, bool attribute) {
  for (std::size_t i = 0; i < raw.size();) {
    // Plain runs are copied at once.
    std::size_t j = i;
    while (j < raw.size()) {
      const auto b = static_cast<unsigned char>(raw[j]);
      if (b < 0x20 || b >= 0x80 || b == '&' || b == '<') break;
      ++j;
    }
    out.append(raw.data() + i, j - i);
    i = j;
    if (i == raw.size()) break;
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b == '<') return fail("'<' inside a text or an attribute value");
    if (b == '&') {
      const std::size_t semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos || semi - i > 12) return fail("an unterminated entity reference");
      const std::string_view ent = raw.substr(i + 1, semi - i - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() >= 2 && ent[0] == '#') {
        char32_t v = 0;
        const bool hex = ent[1] == 'x';
        const std::size_t from = hex ? 2 : 1;
        if (from >= ent.size()) return fail("an empty character reference");
        for (std::size_t k = from; k < ent.size(); ++k) {
          const char c = ent[k];
          int d;
          if (c >= '0' && c <= '9') d = c - '0';
          else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
          else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
          else return fail("a bad character reference");
          v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
          if (v > 0x10FFFF) return fail("a character reference beyond Unicode");
        }
        if (!xml_char(v)) return fail("a character reference to a character XML does not allow");
        append_utf8(out, v);
      } else {
        return fail("an undefined entity");
      }
      i = semi + 1;
    } else if (b < 0x20) {
      if (b == '\r') {
        out += attribute ? ' ' : '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else if (b == '\n' || b == '\t') {
        out += attribute ? ' ' : static_cast<char>(b);
      } else {
        return fail("a control character");
      }
      ++i;
    } else {
      const std::size_t len = utf8_length(raw, i);
      if (!len) return fail("bytes that are not UTF-8");
      out.append(raw.data() + i, len);
      i += len;
    }
  }
  return true;
}

// The shapes taken whole are what programs write for nearly every cell:
//   <c ATTRS/>   <c ATTRS></c>   <c ATTRS><v>TEXT</v></c>
//   <c ATTRS><is><t>TEXT</t></is></c>   (also <t xml:space="preserve">)
// with unprefixed attribute names of letters and values of printable ASCII
// without references, single spaces between attributes. Anything else,
// including white space between the tags, is left to the ordinary path,
// which then reports errors exactly as for any element.
std::size_t SheetScanner::whole_cell(const char* p, const char* end) {
  // The element and its children must fit under the depth limit, and lie
  // inside the root element.
  if (open_.empty() || open_.size() + 2 >= kMaxDepth) return 0;
  // The attributes as the sink takes them: NUL-terminated names and values
  // in `buf`, pointed at from `attrs`. A cell with more or longer ones than
  // these hold goes the ordinary way.
  constexpr std::size_t kAttrs = 8, kBytes = 192;
  char buf[kBytes];
  const char* attrs[2 * kAttrs + 1];
  std::size_t name_lens[kAttrs];
  std::uint64_t seen_letters = 0;
  std::size_t used = 0, count = 0;
  const char* q = p + 2;
  bool self_closing = false;
  for (;;) {
    if (q == end) return 0;
    if (*q == '>') {
      ++q;
      break;
    }
    if (*q == '/') {
      if (end - q < 2 || q[1] != '>') return 0;
      q += 2;
      self_closing = true;
      break;
    }
    if (*q != ' ' || count == 2 * kAttrs) return 0;
    const char* name = ++q;
    while (q < end && ascii_letter(*q)) ++q;
    if (q == name || end - q < 2 || q[0] != '=' || (q[1] != '"' && q[1] != '\'')) return 0;
    const char quote = q[1];
    const char* value = q + 2;
    const char* v = value_stop(value, end);
    if (v == end || *v != quote) return 0;
    const auto name_len = static_cast<std::size_t>(q - name), value_len = static_cast<std::size_t>(v - value);
    if (used + name_len + value_len + 2 > kBytes) return 0;
    // A repeated attribute is a fault the ordinary path reports.
    if (name_len == 1) {
      // Single letters, nearly every attribute of a cell: one bit each.
      const std::uint64_t bit = std::uint64_t{1} << (*name - 'A');
      if (seen_letters & bit) return 0;
      seen_letters |= bit;
    } else {
      for (std::size_t a = 0; a < count / 2; ++a)
        if (name_lens[a] == name_len && std::memcmp(attrs[2 * a], name, name_len) == 0) return 0;
    }
    name_lens[count / 2] = name_len;
    attrs[count++] = buf + used;
    copy_short(buf + used, kBytes - used, name, name_len, end);
    used += name_len;
    buf[used++] = '\0';
    attrs[count++] = buf + used;
    copy_short(buf + used, kBytes - used, value, value_len, end);
    used += value_len;
    buf[used++] = '\0';
    q = v + 1;
  }
  attrs[count] = nullptr;
  ScanSink::CellContent content = ScanSink::CellContent::None;
  std::string_view text;
  if (!self_closing) {
    const char* after;
    if ((after = skip(q, end, "</c>"))) {
      q = after;
    } else {
      const bool value = (after = skip(q, end, "<v>"));
      if (!value && !(after = skip(q, end, "<is><t>")) && !(after = skip(q, end, "<is><t xml:space=\"preserve\">")))
        return 0;
      // Plain ASCII up to the end tag, nearly every value, is known plain
      // from the search for the tag; anything else is searched and checked
      // in full.
      const char* text_end = text_stop(after, end);
      const bool ascii = text_end != end && *text_end == '<';
      if (!ascii) {
        const void* lt = std::memchr(text_end, '<', static_cast<std::size_t>(end - text_end));
        if (!lt) return 0;
        text_end = static_cast<const char*>(lt);
      }
      q = value ? skip(text_end, end, "</v></c>") : skip(text_end, end, "</t></is></c>");
      if (!q) return 0;
      content = value ? ScanSink::CellContent::Value : ScanSink::CellContent::InlineText;
      text = std::string_view(after, static_cast<std::size_t>(text_end - after));
      if (!ascii && !plain_text(text)) {
        text_.clear();
        if (!decode(text, text_, false)) {
          // The ordinary path meets the same fault, in its order.
          error_.clear();
          return 0;
        }
        text = text_;
      }
    }
  }
  sink_.cell(attrs, content, text);
  return static_cast<std::size_t>(q - p);
}

std::size_t SheetScanner::scan(const char* data, std::size_t n, bool final) {
  const std::string_view d(data, n);
  std::size_t i = 0;
  while (i < n) {
    if (sink_.stopped()) return kFailed;
    if (d[i] != '<') {
      const void* lt = std::memchr(data + i, '<', n - i);
      if (!lt && !final) return i;
      const std::size_t j = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : n;
      const std::string_view raw = d.substr(i, j - i);
      if (open_.empty()) {
        for (char c : raw)
          if (!is_space(c)) return fail("text outside the root element"), kFailed;
      } else {
        text_.clear();
        if (!decode(raw, text_, false)) return kFailed;
        sink_.text(text_);
      }
      i = j;
      continue;
    }
    if (n - i < 2) return final ? (fail("a tag cut off by the end of the document"), kFailed) : i;
    const char c = d[i + 1];
    if (c == '/') {
      const void* gt = std::memchr(data + i, '>', n - i);
      if (!gt) return final ? (fail("an end tag cut off by the end of the document"), kFailed) : i;
      const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(gt) - data);
      std::string_view name = d.substr(i + 2, k - i - 2);
      while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
      if (open_.empty() || open_.back() != name) return fail("a mismatched end tag"), kFailed;
      const std::size_t colon = name.rfind(':');
      sink_.end(colon == std::string_view::npos ? name : name.substr(colon + 1));
      open_.pop_back();
      if (open_.empty()) root_done_ = true;
      i = k + 1;
      continue;
    }
    if (c == '?') {
      const std::size_t k = d.find("?>", i + 2);
      if (k == std::string_view::npos) return final ? (fail("an unterminated processing instruction"), kFailed) : i;
      const std::string_view pi = d.substr(i + 2, k - i - 2);
      // Only UTF-8 documents come here: the reader hands others to expat.
      if (pi.substr(0, 3) == "xml" && root_seen_) return fail("an XML declaration inside the document"), kFailed;
      i = k + 2;
      continue;
    }
    if (c == '!') {
      if (n - i < 9 && !final) return i;
      if (d.substr(i, 4) == "<!--") {
        const std::size_t k = d.find("-->", i + 4);
        if (k == std::string_view::npos) return final ? (fail("an unterminated comment"), kFailed) : i;
        i = k + 3;
        continue;
      }
      if (d.substr(i, 9) == "<![CDATA[") {
        const std::size_t k = d.find("]]>", i + 9);
        if (k == std::string_view::npos) return final ? (fail("an unterminated CDATA section"), kFailed) : i;
        if (open_.empty()) return fail("a CDATA section outside the root element"), kFailed;
        text_.clear();
        // Inside CDATA every character stands for itself; '<' and '&' too.
        const std::string_view raw = d.substr(i + 9, k - i - 9);
        for (std::size_t a = 0; a < raw.size();) {
          const std::size_t b = raw.find_first_of("<&", a);
          const std::size_t stop = b == std::string_view::npos ? raw.size() : b;
          if (!decode(raw.substr(a, stop - a), text_, false)) return kFailed;
          if (stop < raw.size()) text_ += raw[stop];
          a = stop + 1;
        }
        sink_.text(text_);
        i = k + 3;
        continue;
      }
      if (d.substr(i, 9) == "<!DOCTYPE") {
        error_ = "DOCTYPE declarations are not allowed";
        return kFailed;
      }
      return fail("an unknown markup declaration"), kFailed;
    }
    if (whole_cells_ && c == 'c' && n - i > 2 && (d[i + 2] == ' ' || d[i + 2] == '>' || d[i + 2] == '/')) {
      if (const std::size_t used = whole_cell(data + i, data + n)) {
        i += used;
        continue;
      }
    }
    // A start tag: the name, then attributes up to '>' or "/>".
    std::size_t k = i + 1;
    while (k < n && !name_end(d[k])) ++k;
    if (k == n) return final ? (fail("a start tag cut off by the end of the document"), kFailed) : i;
    const std::string_view name = d.substr(i + 1, k - i - 1);
    if (!valid_name(name)) return fail("a tag without a valid name"), kFailed;
    scratch_.clear();
    offsets_.clear();
    bool self_closing = false, done = false;
    while (!done) {
      while (k < n && is_space(d[k])) ++k;
      if (k == n) return final ? (fail("a start tag cut off by the end of the document"), kFailed) : i;
      if (d[k] == '>') {
        ++k;
        done = true;
      } else if (d[k] == '/') {
        if (k + 1 == n) return final ? (fail("a start tag cut off by the end of the document"), kFailed) : i;
        if (d[k + 1] != '>') return fail("'/' inside a start tag"), kFailed;
        k += 2;
        self_closing = done = true;
      } else {
        const std::size_t a = k;
        while (k < n && !name_end(d[k])) ++k;
        const std::string_view attr_name = d.substr(a, k - a);
        while (k < n && is_space(d[k])) ++k;
        if (k == n) return final ? (fail("a start tag cut off by the end of the document"), kFailed) : i;
        if (!valid_name(attr_name)) return fail("an attribute without a valid name"), kFailed;
        if (d[k] != '=') return fail("an attribute without a value"), kFailed;
        for (std::size_t o = 0; o < offsets_.size(); o += 2)
          if (attr_name == std::string_view(scratch_.data() + offsets_[o]))
            return fail("an attribute given twice in one tag"), kFailed;
        ++k;
        while (k < n && is_space(d[k])) ++k;
        if (k == n) return final ? (fail("a start tag cut off by the end of the document"), kFailed) : i;
        const char q = d[k];
        if (q != '"' && q != '\'') return fail("an attribute value without quotes"), kFailed;
        const void* close = std::memchr(data + k + 1, q, n - k - 1);
        if (!close) return final ? (fail("a start tag cut off by the end of the document"), kFailed) : i;
        const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(close) - data);
        offsets_.push_back(scratch_.size());
        scratch_.append(attr_name);
        scratch_ += '\0';
        offsets_.push_back(scratch_.size());
        if (!decode(d.substr(k + 1, e - k - 1), scratch_, true)) return kFailed;
        scratch_ += '\0';
        k = e + 1;
        if (k < n && !is_space(d[k]) && d[k] != '>' && d[k] != '/') return fail("attributes run together"), kFailed;
      }
    }
    if (root_done_) return fail("a second root element"), kFailed;
    root_seen_ = true;
    attrs_.clear();
    for (std::size_t off : offsets_) attrs_.push_back(scratch_.data() + off);
    attrs_.push_back(nullptr);
    const std::size_t colon = name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (open_.size() >= kMaxDepth) return fail("elements nested too deeply"), kFailed;
    sink_.start(local, attrs_.data());
    if (self_closing) {
      if (!sink_.stopped()) sink_.end(local);
      if (open_.empty()) root_done_ = true;
    } else {
      open_.emplace_back(name);
    }
    i = k;
  }
  return i;
}

bool SheetScanner::feed(std::string_view chunk) {
  if (!error_.empty() || sink_.stopped()) return false;
  std::size_t used;
  if (pending_.empty()) {
    used = scan(chunk.data(), chunk.size(), false);
    if (used >= kNeedMore) return false;
    pending_.assign(chunk.substr(used));
  } else {
    pending_.append(chunk);
    used = scan(pending_.data(), pending_.size(), false);
    if (used >= kNeedMore) return false;
    pending_.erase(0, used);
  }
  return true;
}

bool SheetScanner::finish() {
  if (!error_.empty() || sink_.stopped()) return false;
  if (!pending_.empty() && scan(pending_.data(), pending_.size(), true) >= kNeedMore) return false;
  if (!root_seen_) return fail("no element found");
  if (!open_.empty()) return fail("the document ends inside element <" + open_.back() + ">");
  return true;
}

}  // namespace core::xlsx
