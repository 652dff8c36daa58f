#include "core/xlsx/reader.h"

#include <expat.h>
#include <pthread.h>

#include <charconv>
#include <deque>
#include <mutex>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/structs/coordinate.h"
#include "core/xlsx/format.h"
#include "core/xlsx/pool.h"
#include "core/xlsx/sheet_scanner.h"
#include "core/xlsx/writer.h"
#include "core/xlsx/zip_reader.h"

namespace core::xlsx {

namespace {

Error fail(std::string message) { return Error{Error::Kind::Xlsx, std::move(message)}; }

std::string quoted(std::string_view s) {
  std::string q = "'";
  q.append(s);
  q += '\'';
  return q;
}

std::string_view local_name(const char* name) noexcept {
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// True when the (NUL-terminated) name `n` has the local name `local`,
// without measuring `n` first: most names have no prefix and differ early.
bool local_is(const char* n, std::string_view local) noexcept {
  std::size_t i = 0;
  while (i < local.size() && n[i] == local[i]) ++i;
  if (i == local.size() && n[i] == '\0') return true;
  const char* colon = std::strrchr(n, ':');
  return colon && std::string_view(colon + 1) == local;
}

// The value of the attribute with this local name (any prefix), or nullptr.
const char* attr(const char** a, std::string_view local) noexcept {
  for (; *a; a += 2)
    if (local_is(a[0], local)) return a[1];
  return nullptr;
}

// The value of a prefixed attribute with this local name (r:id), or nullptr.
const char* prefixed_attr(const char** a, std::string_view local) noexcept {
  for (; *a; a += 2)
    if (std::strchr(a[0], ':') && local_name(a[0]) == local) return a[1];
  return nullptr;
}

bool truthy(const char* v) noexcept { return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0); }

// The value of `s` when it is one to nine ASCII digits, as most indexes and
// integers in a sheet are; false for anything else.
bool short_digits(std::string_view s, std::uint32_t& out) noexcept {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

template <class T>
bool parse_uint(std::string_view s, T& out) noexcept {
  std::uint32_t v;
  if (short_digits(s, v) && v <= std::numeric_limits<T>::max()) {
    out = static_cast<T>(v);
    return true;
  }
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A decimal of at most 15 digits, with a point or without, as -?D+ or
// -?D+.D+: the digits as an integer below 2^53 and a power of ten up to
// 10^22 are both exact doubles, so one division rounds the value correctly,
// exactly as the general conversion would. False for any other form.
bool short_decimal_value(std::string_view s, double& out) noexcept {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return false;
  std::uint64_t m = 0;
  std::size_t digits = 0, point = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
    } else if (c == '.' && point == std::string_view::npos && i > 0 && i + 1 < s.size()) {
      point = i;
    } else {
      return false;
    }
  }
  if (digits > 15) return false;
  const std::size_t fraction = point == std::string_view::npos ? 0 : s.size() - point - 1;
  const double v = static_cast<double>(m) / kPowers[fraction];
  out = negative ? -v : v;
  return true;
}

bool parse_double(std::string_view s, double& out) noexcept {
  if (short_decimal_value(s, out)) return true;
  while (!s.empty() && (s.front() == ' ' || s.front() == '+')) s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 code unit of an _xHHHH_ escape at s[i], or -1.
long escape_at(std::string_view s, std::size_t i) noexcept {
  if (i + 7 > s.size() || s[i] != '_' || (s[i + 1] != 'x' && s[i + 1] != 'X') || s[i + 6] != '_') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text of an element of the format: its _xHHHH_ escapes decoded.
std::string unescaped(std::string_view s) {
  if (s.find('_') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const long v = s[i] == '_' ? escape_at(s, i) : -1;
    if (v < 0) {
      out += s[i++];
      continue;
    }
    if (v >= 0xD800 && v < 0xDC00) {
      const long lo = escape_at(s, i + 7);
      if (lo >= 0xDC00 && lo < 0xE000) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
        i += 14;
        continue;
      }
    }
    if (v >= 0xD800 && v < 0xE000) {  // a lone surrogate has no UTF-8 form: kept as written
      out.append(s.substr(i, 7));
    } else {
      append_utf8(out, static_cast<char32_t>(v));
    }
    i += 7;
  }
  return out;
}

// Sets a cell's text from element content, decoding the format's escapes
// only where the text has an underscore.
void set_content_text(Cell& c, std::string_view raw, Cell::TextArena& arena) {
  if (raw.find('_') == std::string_view::npos) c.set_text(raw, arena);
  else c.set_text(unescaped(raw), arena);
}

// ---------------------------------------------------------------- XML parts

// A handler of one part's elements. A handler stops the parse with stop().
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  // Character data goes to the string capture points at, if any.
  std::string* capture = nullptr;

  // A cell element the scanner took whole (see ScanSink::cell). By default
  // it is replayed as the tags and text it stands for.
  using CellContent = ScanSink::CellContent;
  virtual bool takes_cells() const { return false; }
  virtual void cell(const char** attrs, CellContent content, std::string_view text) {
    static const char* const no_attrs[] = {nullptr};
    const auto none = const_cast<const char**>(no_attrs);
    start("c", attrs);
    auto child = [&](std::string_view name) {
      start(name, none);
      if (capture) capture->append(text);
      end(name);
    };
    if (content == CellContent::Value) {
      child("v");
    } else if (content == CellContent::InlineText) {
      start("is", none);
      child("t");
      end("is");
    }
    end("c");
  }

  void stop(std::string message) {
    if (error.empty()) error = std::move(message);
    if (parser) XML_StopParser(parser, XML_FALSE);
  }
  std::string error;
  XML_Parser parser = nullptr;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* h = static_cast<Handler*>(user);
  h->start(local_name(name), attrs);
}
void XMLCALL on_end(void* user, const XML_Char* name) {
  auto* h = static_cast<Handler*>(user);
  h->end(local_name(name));
}
void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto* h = static_cast<Handler*>(user);
  if (h->capture) h->capture->append(s, static_cast<std::size_t>(len));
}
// Document type declarations and entity declarations are refused outright:
// nothing is ever expanded, so no entity-expansion attack gets through.
void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Handler*>(user)->stop("DOCTYPE declarations are not allowed");
}
void XMLCALL on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
  static_cast<Handler*>(user)->stop("entity declarations are not allowed");
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
};

// The handler behind the scanner of worksheet parts.
class ScanAdapter final : public ScanSink {
 public:
  explicit ScanAdapter(Handler& h) : h_(h) {}
  void start(std::string_view name, const char** attrs) override { h_.start(name, attrs); }
  void end(std::string_view name) override { h_.end(name); }
  void text(std::string_view s) override {
    if (h_.capture) h_.capture->append(s);
  }
  bool stopped() const override { return !h_.error.empty(); }
  bool takes_cells() const override { return h_.takes_cells(); }
  void cell(const char** attrs, CellContent content, std::string_view text) override { h_.cell(attrs, content, text); }

 private:
  Handler& h_;
};

// True when a document starting with `head` is UTF-8 (no declaration, or
// one that names UTF-8), the only encoding the scanner reads.
bool utf8_document(std::string_view head) {
  if (head.substr(0, 5) != "<?xml") return !head.empty() && head.front() == '<';
  const std::size_t end = head.find("?>");
  const std::string_view decl = head.substr(0, end);
  const std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return true;
  const std::size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos || q + 6 > decl.size()) return false;
  std::string name(decl.substr(q + 1, 5));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return name == "utf-8" && q + 6 < decl.size() && (decl[q + 6] == '"' || decl[q + 6] == '\'');
}

// A worksheet part through the scanner, unless it is in another encoding.
std::optional<Error> scan_part(const ZipReader& zip, const ZipEntry& e, Handler& h, bool& not_utf8) {
  ScanAdapter sink(h);
  SheetScanner scanner(sink);
  bool first = true, ok = true;
  not_utf8 = false;
  if (auto err = zip.stream(e, [&](std::string_view chunk) {
        if (first) {
          first = false;
          if (chunk.substr(0, 3) == "\xEF\xBB\xBF") chunk.remove_prefix(3);
          if (!utf8_document(chunk.substr(0, 200))) {
            not_utf8 = true;
            return false;
          }
        }
        ok = scanner.feed(chunk);
        return ok;
      }))
    return err;
  if (not_utf8) return std::nullopt;
  if (ok) ok = scanner.finish();
  if (!ok) return fail("part " + e.name + ": " + (h.error.empty() ? scanner.error() : h.error));
  return std::nullopt;
}

std::optional<Error> parse_part(const ZipReader& zip, const ZipEntry& e, Handler& h) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> p(XML_ParserCreate(nullptr));
  if (!p) throw std::bad_alloc();
  h.parser = p.get();
  XML_SetUserData(p.get(), &h);
  XML_SetElementHandler(p.get(), on_start, on_end);
  XML_SetCharacterDataHandler(p.get(), on_text);
  XML_SetStartDoctypeDeclHandler(p.get(), on_doctype);
  XML_SetEntityDeclHandler(p.get(), on_entity);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const std::string where = "part " + e.name + ": ";
  std::string xml_error;
  auto failed = [&]() {
    if (!h.error.empty()) return true;
    xml_error = "malformed XML at line " + std::to_string(XML_GetCurrentLineNumber(p.get())) + ": " +
                XML_ErrorString(XML_GetErrorCode(p.get()));
    return true;
  };
  bool bad = false;
  if (auto err = zip.stream(e, [&](std::string_view chunk) {
        if (XML_Parse(p.get(), chunk.data(), static_cast<int>(chunk.size()), XML_FALSE) != XML_STATUS_OK) {
          bad = failed();
          return false;
        }
        return true;
      }))
    return err;
  if (!bad && XML_Parse(p.get(), nullptr, 0, XML_TRUE) != XML_STATUS_OK) bad = failed();
  h.parser = nullptr;  // freed with `p`
  if (bad) return fail(where + (h.error.empty() ? xml_error : h.error));
  return std::nullopt;
}

// ------------------------------------------------------------ relationships

struct Relationship {
  std::string id, type, target;
};

class RelsHandler final : public Handler {
 public:
  std::vector<Relationship> rels;
  void start(std::string_view name, const char** a) override {
    if (name != "Relationship") return;
    const char* id = attr(a, "Id");
    const char* type = attr(a, "Type");
    const char* target = attr(a, "Target");
    const char* mode = attr(a, "TargetMode");
    if (mode && std::strcmp(mode, "External") == 0) return;
    if (id && type && target) rels.push_back({id, type, target});
  }
  void end(std::string_view) override {}
};

bool type_is(std::string_view type, std::string_view last) {
  return type.size() > last.size() && type.substr(type.size() - last.size()) == last &&
         type[type.size() - last.size() - 1] == '/';
}

// The part a relationship of `source` points at.
std::string resolve(std::string_view source, std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::vector<std::string> parts;
  const std::size_t slash = source.rfind('/');
  std::string path =
      slash == std::string_view::npos ? std::string(target) : std::string(source.substr(0, slash + 1)).append(target);
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string seg = path.substr(at, next - at);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    at = next + 1;
  }
  std::string out;
  for (const auto& s : parts) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

std::string rels_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// The relationships of `part`; none when it has no relationship part.
Result<std::vector<Relationship>> relationships(const ZipReader& zip, std::string_view part) {
  const ZipEntry* e = zip.find(rels_name(part));
  if (!e) return std::vector<Relationship>{};
  RelsHandler h;
  if (auto err = parse_part(zip, *e, h)) return *err;
  return std::move(h.rels);
}

// ------------------------------------------------------------------ workbook

struct SheetEntry {
  std::string name, state, rel_id;
};

class WorkbookHandler final : public Handler {
 public:
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
  void start(std::string_view name, const char** a) override {
    if (name == "sheet") {
      const char* n = attr(a, "name");
      const char* state = attr(a, "state");
      const char* id = prefixed_attr(a, "id");
      if (!n || !id) return stop("a sheet without a name or a relationship id");
      sheets.push_back({n, state ? state : "visible", id});
    } else if (name == "workbookPr") {
      date1904 = truthy(attr(a, "date1904"));
    }
  }
  void end(std::string_view) override {}
};

// -------------------------------------------------------------------- styles

// The built-in number formats that show dates or times: 14 to 22 and 45 to 47
// in every language, and 27 to 36 and 50 to 58, the dates and times of the
// Chinese, Japanese and Korean built-in formats, which files saved in those
// languages use without stating the format code.
bool builtin_date_format(unsigned id) noexcept {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

struct XfStyle {
  bool date = false;
  std::optional<std::string> name;  // the named cell style, unless the default
};

class StylesHandler final : public Handler {
 public:
  absl::flat_hash_map<unsigned, std::string> num_formats;
  struct Xf {
    unsigned num_fmt = 0, xf_id = 0;
  };
  std::vector<Xf> cell_xfs;
  struct NamedStyle {
    std::string name;
    unsigned xf_id = 0;
    bool builtin_default = false;
  };
  std::vector<NamedStyle> named;
  int in_cell_xfs = 0;

  void start(std::string_view name, const char** a) override {
    if (name == "numFmt") {
      const char* id = attr(a, "numFmtId");
      const char* code = attr(a, "formatCode");
      unsigned v;
      if (id && code && parse_uint(id, v)) num_formats[v] = code;
    } else if (name == "cellXfs") {
      ++in_cell_xfs;
    } else if (name == "xf" && in_cell_xfs) {
      Xf x;
      if (const char* v = attr(a, "numFmtId")) parse_uint(v, x.num_fmt);
      if (const char* v = attr(a, "xfId")) parse_uint(v, x.xf_id);
      cell_xfs.push_back(x);
    } else if (name == "cellStyle") {
      NamedStyle s;
      const char* n = attr(a, "name");
      if (!n) return;
      s.name = n;
      if (const char* v = attr(a, "xfId")) parse_uint(v, s.xf_id);
      const char* b = attr(a, "builtinId");
      s.builtin_default = b ? std::strcmp(b, "0") == 0 : s.xf_id == 0;
      named.push_back(std::move(s));
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") --in_cell_xfs;
  }
};

// --------------------------------------------------------------- shared strings

struct SharedString {
  std::string text;                 // short texts: stored in each cell
  Cell::HeapText* block = nullptr;  // longer ones: held by every cell
};

// Owns the counted blocks of the shared strings.
struct SharedStrings {
  std::vector<SharedString> items;
  SharedStrings() = default;
  SharedStrings(const SharedStrings&) = delete;
  SharedStrings& operator=(const SharedStrings&) = delete;
  ~SharedStrings() {
    for (auto& s : items) Cell::HeapText::release(s.block);
  }
};

// Gathers the text of <t> elements below an item (an <si>, an <is>, a
// comment's <text>), leaving out phonetic runs (<rPh>).
class RichText {
 public:
  std::string raw;
  void start(std::string_view name, Handler& h) {
    if (name == "rPh") ++phonetic_;
    else if (name == "t" && !phonetic_) h.capture = &raw;
  }
  void end(std::string_view name, Handler& h) {
    if (name == "rPh") --phonetic_;
    else if (name == "t") h.capture = nullptr;
  }
  void reset() {
    raw.clear();
    phonetic_ = 0;
  }

 private:
  int phonetic_ = 0;
};

constexpr std::size_t kInlineText = 15;

class SharedStringsHandler final : public Handler {
 public:
  explicit SharedStringsHandler(SharedStrings& out) : out_(out) {}
  void start(std::string_view name, const char** a) override {
    if (name == "si") {
      in_item_ = true;
      rich_.reset();
    } else if (in_item_) {
      rich_.start(name, *this);
    } else if (name == "sst") {
      // The declared count only sizes the table up to what the part can hold.
      std::size_t n = 0;
      if (const char* v = attr(a, "uniqueCount"); v && parse_uint(v, n))
        out_.items.reserve(std::min<std::size_t>(n, 1 << 20));
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      in_item_ = false;
      SharedString s;
      s.text = unescaped(rich_.raw);
      if (s.text.size() > kInlineText) {
        s.block = Cell::HeapText::make(s.text);
        std::string().swap(s.text);
      }
      out_.items.push_back(std::move(s));
    } else if (in_item_) {
      rich_.end(name, *this);
    }
  }

 private:
  SharedStrings& out_;
  RichText rich_;
  bool in_item_ = false;
};

// ------------------------------------------------------------------ comments

class CommentsHandler final : public Handler {
 public:
  std::vector<std::string> authors;
  struct Entry {
    std::uint32_t row;
    std::uint16_t column;
    std::size_t author;
    std::string text;
  };
  std::vector<Entry> entries;

  void start(std::string_view name, const char** a) override {
    if (name == "author") {
      author_.clear();
      capture = &author_;
    } else if (name == "comment") {
      const char* ref = attr(a, "ref");
      auto c = ref ? letter_to_coordinate(ref) : std::nullopt;
      if (!c || c->row < 1 || c->row > kMaxRow || c->column < 1 || c->column > kMaxColumn)
        return stop(std::string("comment at a cell reference outside the grid: ") + (ref ? ref : "(none)"));
      std::size_t author = std::numeric_limits<std::size_t>::max();
      if (const char* v = attr(a, "authorId")) parse_uint(v, author);
      entries.push_back({c->row, static_cast<std::uint16_t>(c->column), author, {}});
      in_comment_ = true;
      rich_.reset();
    } else if (in_comment_) {
      rich_.start(name, *this);
    }
  }
  void end(std::string_view name) override {
    if (name == "author") {
      capture = nullptr;
      authors.push_back(unescaped(author_));
    } else if (name == "comment") {
      in_comment_ = false;
      entries.back().text = unescaped(rich_.raw);
    } else if (in_comment_) {
      rich_.end(name, *this);
    }
  }

 private:
  std::string author_;
  RichText rich_;
  bool in_comment_ = false;
};

// --------------------------------------------------------------------- dates

// The date-time of a date serial, to the millisecond; false when the serial
// is outside years up to 9999.
bool serial_datetime(double v, bool date1904, DateTime& out) noexcept {
  if (!(v >= 0.0 && v < 2958466.0)) return false;
  const auto ms = static_cast<std::int64_t>(std::llround(v * 86400000.0));
  std::int64_t day = ms / 86400000;
  std::int64_t in_day = ms % 86400000;
  static const std::int64_t k1899_12_30 = days_from_civil(1899, 12, 30);
  static const std::int64_t k1904_01_01 = days_from_civil(1904, 1, 1);
  std::int64_t civil;
  if (date1904) civil = k1904_01_01 + day;
  // The 1900 system counts a 29 February 1900 that never was (serial 60):
  // serials 1 to 59 are one day later than a count from 1899-12-30.
  else civil = k1899_12_30 + day + (day >= 1 && day < 60 ? 1 : 0);
  civil_from_days(civil, out.year, out.month, out.day);
  if (out.year > 9999) return false;
  out.hour = static_cast<std::uint8_t>(in_day / 3600000);
  in_day %= 3600000;
  out.minute = static_cast<std::uint8_t>(in_day / 60000);
  in_day %= 60000;
  out.second = static_cast<std::uint8_t>(in_day / 1000);
  out.nanosecond = static_cast<std::uint32_t>(in_day % 1000) * 1000000u;
  return true;
}

// "2024-01-31T09:05:07.250" (the t="d" cells): a date, a date with a time,
// or a time alone, which falls on 1899-12-30 as a time of day given as a
// date serial does.
bool iso_datetime(std::string_view s, DateTime& out) {
  std::string t(s);
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  if (!t.empty() && t.front() == 'T') t.erase(0, 1);
  for (char& c : t)
    if (c == 'T') c = ' ';
  if (t.size() == 10) t += " 00:00:00";
  else if (t.size() >= 8 && t[2] == ':' && t[5] == ':') t.insert(0, "1899-12-30 ");
  std::string frac;
  if (const std::size_t dot = t.find('.'); dot != std::string::npos) {
    frac = t.substr(dot + 1);
    t.resize(dot);
  }
  if (!parse_datetime(t, out)) return false;
  if (frac.size() > 9 || frac.find_first_not_of("0123456789") != std::string::npos) return false;
  frac.resize(9, '0');
  out.nanosecond = static_cast<std::uint32_t>(std::stoul(frac));
  return true;
}

// ------------------------------------------------------------------- sheets

struct Styles {
  std::vector<XfStyle> xfs;
  bool date1904 = false;
};

struct SharedFormula {
  std::uint32_t row;
  std::uint16_t column;
  std::string text;
};

bool parse_reference(std::string_view ref, std::uint32_t& row, std::uint16_t& column) {
  auto c = letter_to_coordinate(ref);
  if (!c || c->row < 1 || c->row > kMaxRow || c->column < 1 || c->column > kMaxColumn) return false;
  row = c->row;
  column = static_cast<std::uint16_t>(c->column);
  return true;
}

// A batch of parsed cells on their way to a sheet's map, in document order.
using CellBatch = std::vector<std::pair<CellKey, Cell*>>;

void release_batch(CellBatch& batch) noexcept {
  for (auto& [k, c] : batch)
    if (c->release()) delete c;
  batch.clear();
}

// Stores the cells of `batch` into `map` in order (a later cell at a
// position replaces an earlier one), each slot asked for sixteen cells
// ahead so that the misses overlap, and empties the batch. When the map
// cannot grow, the cells not stored are released and std::bad_alloc
// propagates: the batch never holds a cell the map holds too.
void store_batch(CellMap& map, CellBatch& batch) {
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < std::min(kAhead, batch.size()); ++k) map.prefetch(batch[k].first);
  std::size_t i = 0;
  try {
    for (; i < batch.size(); ++i) {
      if (i + kAhead < batch.size()) map.prefetch(batch[i + kAhead].first);
      Cell* old = map.put(batch[i].first, batch[i].second);
      if (old && old->release()) delete old;
    }
  } catch (const std::bad_alloc&) {
    for (; i < batch.size(); ++i)
      if (batch[i].second->release()) delete batch[i].second;
    batch.clear();
    throw;
  }
  batch.clear();
}

// Cells per batch handed from the parse to the map.
constexpr std::size_t kInsertBatch = 4096;

// Worksheet parts of at least twice this many bytes are parsed in pieces of
// about this size on the worker pool (PieceReader). A piece waiting for a
// worker holds its XML, so the size bounds the memory the pieces take.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Puts a sheet's cells into its map. Inserting a million cells into a hash
// map one by one as they are parsed costs about as much as parsing them (a
// cache miss per cell), so the cells go in batches, stored by finish() once
// the sheet is parsed, each slot prefetched ahead of its cell.
// A condition variable over the C library's threads: the wait of
// std::condition_variable is a symbol of a newer C++ runtime than anything
// else the module needs, and would raise the wheel's platform tag.
class CondVar {
 public:
  CondVar() { pthread_cond_init(&cond_, nullptr); }
  ~CondVar() { pthread_cond_destroy(&cond_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) pthread_cond_wait(&cond_, lock.mutex()->native_handle());
  }
  void notify_one() noexcept { pthread_cond_signal(&cond_); }
  void notify_all() noexcept { pthread_cond_broadcast(&cond_); }

 private:
  pthread_cond_t cond_;
};

class Inserter {
 public:
  explicit Inserter(CellMap& map) : map_(map) {}
  ~Inserter() {
    finish();
    for (auto& batch : queue_) release_batch(batch);
  }
  Inserter(const Inserter&) = delete;
  Inserter& operator=(const Inserter&) = delete;

  // Sizes the map, unless a batch has gone to it already.
  void reserve(std::size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    if (!pushed_) map_.reserve(n);
  }

  void push(CellBatch batch) {
    {
      std::lock_guard<std::mutex> g(mu_);
      pushed_ = true;
      queue_.push_back(std::move(batch));
    }
    cv_.notify_all();
  }

  // No more batches: a thread serving the queue stores what is left and
  // returns. Does not wait.
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Stores batches as they come until the queue is closed and empty, unless
  // another thread does that already. Run beside the parse, on another
  // thread: storing costs a cache miss per cell, which the parse then does
  // not wait for.
  void serve() {
    std::unique_lock<std::mutex> g(mu_);
    if (draining_) return;
    draining_ = true;
    drain(g);
  }

  // Every batch stored (or the error that stopped it): closes the queue,
  // then waits for the thread serving it, or stores what is left itself.
  std::optional<std::string> finish() {
    std::unique_lock<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
    if (draining_) {
      cv_.wait(g, [&] { return !draining_; });
    } else {
      draining_ = true;
      drain(g);
    }
    return error_;
  }

 private:
  // Inserts batches until the queue is closed and empty; the caller holds
  // the lock and has claimed the queue (draining_). The cells are stored in
  // order, so a later cell at the same position replaces an earlier one.
  void drain(std::unique_lock<std::mutex>& g) {
    for (;;) {
      cv_.wait(g, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      CellBatch batch = std::move(queue_.front());
      queue_.pop_front();
      g.unlock();
      try {
        store_batch(map_, batch);
        g.lock();
      } catch (const std::bad_alloc&) {
        g.lock();
        if (!error_) error_ = "out of memory";
      }
    }
    draining_ = false;
    cv_.notify_all();
  }

  CellMap& map_;
  std::mutex mu_;
  CondVar cv_;
  std::deque<CellBatch> queue_;
  bool closed_ = false, pushed_ = false, draining_ = false;
  std::optional<std::string> error_;
};

// The cell types of the t attribute.
enum class Type : std::uint8_t { Number, Shared, Inline, FormulaText, Error, Boolean, Date, Other };

// True when the NUL-terminated t is the literal: compared in place, byte by
// byte up to the first difference (t's own NUL differs from any letter), with
// no call and no measuring first.
template <std::size_t N>
bool is_text(const char* t, const char (&lit)[N]) noexcept {
  for (std::size_t k = 0; k < N; ++k)
    if (t[k] != lit[k]) return false;
  return true;
}

Type type_of(const char* t) noexcept {
  if (!t) return Type::Number;
  if (t[0] && !t[1]) {  // one letter, the usual case: no need to measure
    switch (t[0]) {
      case 's': return Type::Shared;
      case 'n': return Type::Number;
      case 'b': return Type::Boolean;
      case 'e': return Type::Error;
      case 'd': return Type::Date;
      default: return Type::Other;
    }
  }
  if (is_text(t, "inlineStr")) return Type::Inline;
  if (is_text(t, "str")) return Type::FormulaText;
  return Type::Other;
}

// A cell reference such as "AB12" read from a NUL-terminated attribute
// value without measuring it first; false when it is not one or lies
// outside the grid.
bool parse_cell_ref(const char* p, std::uint32_t& row, std::uint16_t& column) noexcept {
  std::uint32_t c = 0, r = 0;
  int letters = 0, digits = 0;
  for (; (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'); ++p) {
    if (++letters > 3) return false;
    c = c * 26 + static_cast<std::uint32_t>((*p | 0x20) - 'a' + 1);
  }
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 7) return false;
    r = r * 10 + static_cast<std::uint32_t>(*p - '0');
  }
  if (*p || !letters || !digits || c > kMaxColumn || r < 1 || r > kMaxRow) return false;
  row = r;
  column = static_cast<std::uint16_t>(c);
  return true;
}

// A cell that refers to a shared formula whose defining cell was not in its
// piece of the part (see PieceReader): its formula is filled in once the
// pieces before it are known.
struct SharedReference {
  Cell* cell;
  std::uint32_t si;
  std::uint32_t row;
  std::uint16_t column;
};

class SheetHandler final : public Handler {
 public:
  // Puts the cells into sheet's map through an inserter.
  SheetHandler(Sheet& sheet, const SharedStrings& sst, const Styles& styles)
      : inserter_(std::make_unique<Inserter>(sheet.cells)), sheet_(sheet), sst_(sst), styles_(styles) {}
  // For a piece of a part: keeps the cells (kept()) rather than storing
  // them, and keeps dimensions and merged ranges in `sheet`, a scratch
  // sheet. A piece after the first leaves references to shared formulas
  // defined before it for later (references()).
  struct Piece {
    bool first;
  };
  SheetHandler(Sheet& scratch, const SharedStrings& sst, const Styles& styles, Piece piece)
      : resolve_later_(!piece.first), sheet_(scratch), sst_(sst), styles_(styles) {}
  Inserter& inserter() { return *inserter_; }

  ~SheetHandler() override {
    Cell::return_blocks(blocks_ + used_blocks_, taken_blocks_ - used_blocks_);
    release_batch(batch_);
    for (auto& b : kept_) release_batch(b);
    // A worker may be waiting for batches: it is told there are no more.
    if (inserter_) inserter_->finish();
  }

  // Of a piece's handler: its cells, the references left for later, the
  // shared formulas it defines (the last definition of each), and the map
  // size the part's dimension claims.
  std::vector<CellBatch>& kept() {
    if (!batch_.empty()) kept_.push_back(std::move(batch_));
    batch_ = {};
    return kept_;
  }
  std::vector<SharedReference>& references() { return references_; }
  const absl::flat_hash_map<std::uint32_t, SharedFormula>& shared_formulas() const { return shared_; }
  std::size_t claimed_cells = 0;

  void start(std::string_view name, const char** a) override {
    if (in_cell_) return cell_child_start(name, a);
    if (name == "c") return cell_start(a);
    if (name == "row") return row_start(a);
    if (name == "col") return col(a);
    if (name == "mergeCell") return merge(a);
    if (name == "dimension") return dimension(a);
  }

  bool takes_cells() const override { return true; }
  void cell(const char** a, CellContent content, std::string_view text) override {
    // Inside another cell, the tags it stands for.
    if (in_cell_) return Handler::cell(a, content, text);
    cell_start(a);
    if (!error.empty()) return;
    has_v_ = content == CellContent::Value;
    has_is_ = content == CellContent::InlineText;
    value_ = has_v_ ? text : std::string_view();
    inline_ = has_is_ ? text : std::string_view();
    cell_end();
  }

  // The bytes of the part, which bound how many cells it can hold.
  std::uint64_t part_size = 0;
  void end(std::string_view name) override {
    if (!in_cell_) return;
    if (name == "c") {
      value_ = v_;
      inline_ = rich_.raw;
      return cell_end();
    }
    if (in_is_) {
      if (name == "is") in_is_ = false;
      else rich_.end(name, *this);
    } else if (name == "v" || name == "f") {
      capture = nullptr;
    }
  }

 private:
  std::string here() const {
    char buf[16];
    std::string s = "cell ";
    if (column_ >= 1 && column_ <= kMaxColumn) {
      s.append(buf, column_letters(column_, buf));
      s += std::to_string(row_);
    } else {
      s += "(row " + std::to_string(row_) + ", column " + std::to_string(column_) + ")";
    }
    return s;
  }

  void row_start(const char** a) {
    std::uint32_t r = row_ + 1;
    if (const char* v = attr(a, "r")) {
      if (!parse_uint(v, r) || r < 1 || r > kMaxRow)
        return stop(std::string("row number ") + v + " is outside the grid");
    } else if (r > kMaxRow) {
      return stop("rows run past the end of the grid");
    }
    row_ = r;
    column_ = 0;
    const bool custom = truthy(attr(a, "customHeight"));
    const bool hidden = truthy(attr(a, "hidden"));
    const bool collapsed = truthy(attr(a, "collapsed"));
    std::uint32_t level = 0;
    if (const char* v = attr(a, "outlineLevel")) parse_uint(v, level);
    if (custom || hidden || collapsed || level) {
      RowDimension d;
      d.row_num = r;
      double h;
      if (const char* v = attr(a, "ht"); v && parse_double(v, h) && std::isfinite(h)) d.height = h;
      d.hidden = hidden;
      d.collapsed = collapsed;
      d.level = level;
      sheet_.row_dimensions[r] = d;
    }
  }

  void col(const char** a) {
    std::uint32_t lo = 0, hi = 0;
    const char* min = attr(a, "min");
    const char* max = attr(a, "max");
    if (!min || !max || !parse_uint(min, lo) || !parse_uint(max, hi) || lo < 1 || lo > hi || hi > kMaxColumn)
      return stop(std::string("column range ") + (min ? min : "?") + ":" + (max ? max : "?") + " is outside the grid");
    const bool custom = truthy(attr(a, "customWidth"));
    const bool hidden = truthy(attr(a, "hidden"));
    const bool collapsed = truthy(attr(a, "collapsed"));
    std::uint32_t level = 0;
    if (const char* v = attr(a, "outlineLevel")) parse_uint(v, level);
    if (!(custom || hidden || collapsed || level)) return;
    double w = kDefaultColumnWidth;
    if (const char* v = attr(a, "width"); v && parse_double(v, w) && !std::isfinite(w)) w = kDefaultColumnWidth;
    for (std::uint32_t c = lo; c <= hi; ++c) {
      ColumnDimension d;
      d.col_num = static_cast<std::uint16_t>(c);
      d.width = w;
      d.hidden = hidden;
      d.collapsed = collapsed;
      d.level = level;
      sheet_.column_dimensions[d.col_num] = d;
    }
  }

  // The used range the part states sizes the cell map up front. The claim
  // is only a hint: it is capped by the cells the part's size can hold (a
  // cell element takes at least 10 bytes), so a huge claim allocates
  // nothing the cells themselves would not.
  void dimension(const char** a) {
    const char* ref = attr(a, "ref");
    if (!ref) return;
    const std::string_view r(ref);
    const std::size_t colon = r.find(':');
    if (colon == std::string_view::npos) return;
    std::uint32_t r1, r2;
    std::uint16_t c1, c2;
    if (!parse_reference(r.substr(0, colon), r1, c1) || !parse_reference(r.substr(colon + 1), r2, c2)) return;
    if (r2 < r1 || c2 < c1) return;
    const std::uint64_t claimed = std::uint64_t{r2 - r1 + 1} * (c2 - c1 + 1u);
    claimed_cells = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, part_size / 10));
    if (inserter_) inserter_->reserve(claimed_cells);
  }

  void merge(const char** a) {
    const char* ref = attr(a, "ref");
    std::string_view r = ref ? ref : "";
    const std::size_t colon = r.find(':');
    MergedRange m;
    const bool ok = colon == std::string_view::npos
                        ? parse_reference(r, m.start_row, m.start_col) && parse_reference(r, m.end_row, m.end_col)
                        : parse_reference(r.substr(0, colon), m.start_row, m.start_col) &&
                              parse_reference(r.substr(colon + 1), m.end_row, m.end_col);
    if (!ok) return stop("merged range " + quoted(r) + " is outside the grid");
    sheet_.merge_cells.push_back(m);
  }

  void cell_start(const char** a) {
    if (row_ == 0) row_ = 1;  // a cell outside any row element
    const char* ref = nullptr;
    const char* s = nullptr;
    const char* t = nullptr;
    for (const char** p = a; *p; p += 2) {
      const char* n = p[0];
      if (n[0] && n[1] == '\0') {  // the usual unprefixed names
        if (n[0] == 'r') ref = p[1];
        else if (n[0] == 's') s = p[1];
        else if (n[0] == 't') t = p[1];
      } else if (local_is(n, "r")) {
        ref = p[1];
      } else if (local_is(n, "s")) {
        s = p[1];
      } else if (local_is(n, "t")) {
        t = p[1];
      }
    }
    if (ref) {
      std::uint32_t r;
      std::uint16_t c;
      if (!parse_cell_ref(ref, r, c) && !parse_reference(ref, r, c))
        return stop(std::string("cell reference ") + quoted(ref) + " is outside the grid");
      row_ = r;
      column_ = c;
    } else {
      if (column_ >= kMaxColumn) return stop("cells run past the last column of row " + std::to_string(row_));
      ++column_;
    }
    xf_ = 0;
    if (s) parse_uint(s, xf_);
    type_ = type_of(t);
    in_cell_ = true;
    // A cell starts outside any inline string, whatever an earlier cell
    // left open (a <c> inside an <is> ends the cell around it).
    in_is_ = false;
    has_v_ = has_f_ = has_is_ = false;
    v_.clear();
    f_.clear();
    f_type_.clear();
    f_si_ = -1;
  }

  void cell_child_start(std::string_view name, const char** a) {
    if (in_is_) return rich_.start(name, *this);
    if (name == "v") {
      has_v_ = true;
      capture = &v_;
    } else if (name == "f") {
      has_f_ = true;
      capture = &f_;
      if (const char* t = attr(a, "t")) f_type_ = t;
      if (const char* si = attr(a, "si")) {
        std::uint32_t v;
        if (parse_uint(si, v)) f_si_ = v;
      }
    } else if (name == "is") {
      has_is_ = in_is_ = true;
      rich_.reset();
    }
  }

  // A number cell's value: a date-time under a date format, an integer when
  // integral and within 32 bits, else a number.
  void set_number(Cell& c, const XfStyle* st) {
    double d;
    if (!parse_double(value_, d)) {
      ok_ = false;
      return stop(here() + ": " + quoted(value_) + " is not a number");
    }
    DateTime dt;
    if (st && st->date && serial_datetime(d, styles_.date1904, dt)) {
      c.set_datetime(dt);
    } else if (d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0 && !(d == 0.0 && std::signbit(d))) {
      c.set_integer(static_cast<std::int32_t>(d));
    } else {
      c.set_number(d);
    }
  }

  void cell_end() {
    in_cell_ = false;
    capture = nullptr;
    CellRef cell = CellRef::adopt(new (next_block()) Cell(row_, column_));
    Cell& c = *cell;
    std::optional<std::string> formula;
    bool later = false;
    if (has_f_) {
      if (f_type_ == std::string_view("shared") && f_si_ >= 0) {
        if (!f_.empty()) {
          std::string text = unescaped(f_);
          shared_[static_cast<std::uint32_t>(f_si_)] = {row_, column_, text};
          formula = std::move(text);
        } else if (auto it = shared_.find(static_cast<std::uint32_t>(f_si_)); it != shared_.end()) {
          formula = shift_formula(it->second.text, std::int64_t{row_} - it->second.row,
                                  std::int64_t{column_} - it->second.column);
        } else {
          later = resolve_later_;
        }
      } else if (f_type_ != std::string_view("dataTable") && !f_.empty()) {
        formula = unescaped(f_);
      }
    }
    const XfStyle* st = xf_ < styles_.xfs.size() ? &styles_.xfs[xf_] : nullptr;
    if (type_ == Type::Number) {
      if (has_v_ && value_.find_first_not_of(' ') != std::string_view::npos) {  // an empty <v/> is no value
        set_number(c, st);
        if (!ok_) return;
      }
    } else if (type_ == Type::Shared) {
      if (has_v_) {
        std::size_t i;
        if (!parse_uint(value_, i) || i >= sst_.items.size())
          return stop(here() + ": shared string index " + std::string(value_) + " is out of range (the workbook has " +
                      std::to_string(sst_.items.size()) + ")");
        const SharedString& s = sst_.items[i];
        if (s.block) c.set_shared_text(s.block);
        else c.set_text(s.text);
      }
    } else if (type_ == Type::Inline) {
      if (has_is_) set_content_text(c, inline_, arena_);
      else if (has_v_) set_content_text(c, value_, arena_);
    } else if (type_ == Type::FormulaText) {
      if (has_v_) set_content_text(c, value_, arena_);
    } else if (type_ == Type::Error) {
      if (has_v_) c.set_text(value_);
    } else if (type_ == Type::Boolean) {
      if (has_v_) c.set_boolean(value_ == "1" || value_ == "true" || value_ == "TRUE");
    } else if (type_ == Type::Date) {
      DateTime dt;
      if (has_v_) {
        if (iso_datetime(value_, dt)) c.set_datetime(dt);
        else c.set_text(value_);
      }
    } else if (has_v_ && value_.find_first_not_of(' ') != std::string_view::npos) {  // other types read as numbers
      set_number(c, st);
      if (!ok_) return;
    }
    if (formula) {
      formula->insert(formula->begin(), '=');
      c.set_formula(*formula);
      c.set_code_char('f');
    } else {
      c.set_code_char(data_type_code(c.kind()));
    }
    if (st && st->name) c.set_style(*st->name);
    if (later) references_.push_back({&c, static_cast<std::uint32_t>(f_si_), row_, column_});
    store(make_key(row_, column_), cell.leak());
  }

 public:
  // Stores the cells still waiting; false (with the handler's error set)
  // when the map could not take them.
  bool flush() {
    if (!inserter_) return true;
    if (!batch_.empty()) inserter_->push(std::move(batch_));
    batch_ = {};
    if (auto err = inserter_->finish()) {
      if (error.empty()) error = *err;
      return false;
    }
    return true;
  }

 private:
  // Cells go to the map in batches, through the inserter (which stores them
  // on another worker while this one parses on, when the pool has one).
  void store(CellKey key, Cell* cell) {
    if (batch_.empty()) batch_.reserve(kInsertBatch);
    batch_.emplace_back(key, cell);
    if (batch_.size() == kInsertBatch) {
      if (inserter_) inserter_->push(std::move(batch_));
      else kept_.push_back(std::move(batch_));
      batch_ = {};
    }
  }
  // Cell blocks taken from the pool a batch at a time: handlers parsing
  // pieces of a sheet side by side would otherwise queue at the pool's lock
  // for every cell.
  void* next_block() {
    if (used_blocks_ == taken_blocks_) {
      Cell::take_blocks(blocks_, kBlocks);
      taken_blocks_ = kBlocks;
      used_blocks_ = 0;
    }
    return blocks_[used_blocks_++];
  }
  static constexpr std::size_t kBlocks = 256;
  void* blocks_[kBlocks];
  std::size_t taken_blocks_ = 0, used_blocks_ = 0;

  CellBatch batch_;
  std::unique_ptr<Inserter> inserter_;
  std::vector<CellBatch> kept_;
  std::vector<SharedReference> references_;
  bool resolve_later_ = false;

  Sheet& sheet_;
  const SharedStrings& sst_;
  const Styles& styles_;
  std::uint32_t row_ = 0;
  std::uint16_t column_ = 0;
  bool in_cell_ = false, in_is_ = false, ok_ = true;
  bool has_v_ = false, has_f_ = false, has_is_ = false;
  unsigned xf_ = 0;
  Type type_ = Type::Number;
  std::string v_, f_, f_type_;
  // The cell's <v> text and inline text as cell_end reads them: the
  // strings above, or the scanner's bytes for a cell it took whole.
  std::string_view value_, inline_;
  // Long texts of the cells come from here rather than one malloc each (a
  // tenth of a large read, and more of dropping the book).
  Cell::TextArena arena_;
  std::int64_t f_si_ = -1;
  RichText rich_;
  absl::flat_hash_map<std::uint32_t, SharedFormula> shared_;
};

struct SheetTask {
  SheetEntry entry;
  std::string part;
  SheetRef sheet;
  std::optional<Error> error;
};

// ---------------------------------------------------------------- pieces
//
// One worksheet is most of a large workbook, and one thread scanning it
// leaves the other workers idle. A large part is therefore cut, as it is
// inflated, into pieces of about piece_bytes that end between two rows of
// the sheet data (right after the '>' before a "<row" tag that carries its
// row number), and the pieces are parsed on the worker pool, each by its
// own scanner and handler. A piece after the first starts with the
// elements open that the document's head leaves open at its first row.
// Pieces are stored into the sheet in document order, as soon as the ones
// before them are: cells (a later cell at a position replacing an earlier
// one), dimensions and merged ranges, and the references to shared
// formulas defined in earlier pieces.
//
// Only a clean read is taken. Anything else (a piece that does not end
// where a row may start, as when "<row" stood in a comment; any error; a
// document in another encoding; running out of memory) drops the pieces,
// and the part is read the ordinary way, which finds the same error and
// reports it as it always has.

// Where a piece of `xml` may end: right after the last '>' before the first
// "<row" start tag with an r attribute at or after `least`; 0 when there is
// none yet.
std::size_t piece_end(std::string_view xml, std::size_t least) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = xml.find("<row", least); at != std::string_view::npos; at = xml.find("<row", at + 4)) {
    const std::size_t gt = xml.find('>', at);
    if (gt == std::string_view::npos) return 0;  // cut off: more is coming
    const std::string_view tag = xml.substr(at, gt - at);
    if (tag.size() < 5 || !space(tag[4])) continue;  // <rowBreaks> and the like
    bool numbered = false;
    for (std::size_t i = 4; i + 2 < tag.size() && !numbered; ++i)
      numbered = space(tag[i]) && tag[i + 1] == 'r' && (tag[i + 2] == '=' || space(tag[i + 2]));
    if (!numbered || at == 0) continue;
    const std::size_t before = xml.rfind('>', at - 1);
    if (before != std::string_view::npos) return before + 1;
  }
  return 0;
}

// A sink that only lets the scanner check the document's head.
class HeadSink final : public ScanSink {
 public:
  void start(std::string_view, const char**) override {}
  void end(std::string_view) override {}
  void text(std::string_view) override {}
  bool stopped() const override { return false; }
};

class PieceReader {
 public:
  PieceReader(const ZipReader& zip, const ZipEntry& e, const SharedStrings& sst, const Styles& styles, Sheet& sheet,
              std::size_t piece_bytes)
      : zip_(zip), e_(e), sst_(sst), styles_(styles), sheet_(sheet), piece_bytes_(piece_bytes) {}

  // True when the part is read into the sheet; false when it is to be read
  // the ordinary way (the sheet then holds part of it, and is dropped).
  bool read() {
    run_on_pool(2, [&](std::size_t task) {
      try {
        if (task == 0) produce();
        work();
      } catch (const std::bad_alloc&) {
        stop();
      }
    });
    try {
      publish();
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    return !failed_ && produced_ && next_store_ == pieces_.size();
  }

 private:
  struct Piece {
    Bytes xml;
    bool last = false;
    bool parsed = false, ok = false;
    SheetRef scratch;
    std::unique_ptr<SheetHandler> handler;
  };

  void stop() {
    std::lock_guard<std::mutex> g(mu_);
    failed_ = true;
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard<std::mutex> g(mu_);
    return failed_;
  }

  // Inflates the part, cutting it into pieces for the workers. When a piece
  // is already waiting, the next one is parsed here rather than queued, so
  // that at most one waits, whatever the pace of the others.
  void produce() {
    // The part is inflated onto the end of the piece being gathered; a cut
    // moves the piece away whole and starts the next one with the bytes past
    // the cut, so the bytes of the part are not copied on their way.
    auto fresh = [this] {
      Bytes b;
      b.reserve(piece_bytes_ + kStreamChunk);
      return b;
    };
    Bytes buf = fresh();
    bool first = true;
    auto err = zip_.stream_onto(e_, buf, [&](Bytes&) {
      if (stopped()) return false;
      if (first) {
        first = false;
        if (std::string_view(buf).substr(0, 3) == "\xEF\xBB\xBF") buf.erase_front(3);
        if (!utf8_document(std::string_view(buf).substr(0, 200))) {
          stop();
          return false;
        }
      }
      while (buf.size() >= piece_bytes_) {
        const std::size_t end = piece_end(buf, piece_bytes_);
        if (!end) {
          // Rows without numbers, or with a prefix (<x:row>): rather than
          // hold the part in memory looking for a place to cut, read it
          // the ordinary way, as it is inflated.
          if (buf.size() >= 4 * piece_bytes_ + kStreamChunk) {
            stop();
            return false;
          }
          break;
        }
        if (outer_.empty() && !learn_head(buf)) {
          stop();
          return false;
        }
        Bytes rest = fresh();
        rest.append(std::string_view(buf).substr(end));
        buf.truncate(end);
        offer(std::move(buf), false);
        buf = std::move(rest);
      }
      return true;
    });
    if (err || stopped()) return stop();
    offer(std::move(buf), true);
    std::lock_guard<std::mutex> g(mu_);
    produced_ = true;
    cv_.notify_all();
  }

  // The elements open at the first row, from a scan of the head of the
  // document (everything before the first "<row"); false when the head
  // does not end between two tags or leaves nothing open.
  bool learn_head(std::string_view xml) {
    const std::size_t row = xml.find("<row");
    if (row == std::string_view::npos) return false;
    const std::size_t gt = xml.rfind('>', row);
    if (gt == std::string_view::npos) return false;
    HeadSink sink;
    SheetScanner head(sink);
    if (!head.feed(xml.substr(0, gt + 1)) || !head.between_tags()) return false;
    outer_ = head.open_elements();
    return !outer_.empty();
  }

  void offer(Bytes xml, bool last) {
    auto piece = std::make_unique<Piece>();
    piece->xml = std::move(xml);
    piece->last = last;
    std::size_t parse_here = kNone;
    {
      std::lock_guard<std::mutex> g(mu_);
      pieces_.push_back(std::move(piece));
      if (next_free_ + 1 < pieces_.size()) {
        parse_here = next_free_++;  // one waits already: this thread takes the oldest
      }
      cv_.notify_all();
    }
    if (parse_here != kNone) parse(parse_here);
  }

  // Parses pieces until there are no more.
  void work() {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return failed_ || next_free_ < pieces_.size() || produced_; });
        if (failed_ || next_free_ == pieces_.size()) return;
        k = next_free_++;
      }
      parse(k);
    }
  }

  void parse(std::size_t k) {
    Piece* p;
    {
      std::lock_guard<std::mutex> g(mu_);
      p = pieces_[k].get();
    }
    bool ok = false;
    try {
      p->scratch = SheetRef::make(sheet_.name, sheet_.sheet_state);
      p->handler = std::make_unique<SheetHandler>(*p->scratch, sst_, styles_, SheetHandler::Piece{k == 0});
      p->handler->part_size = e_.size;
      ScanAdapter sink(*p->handler);
      std::optional<SheetScanner> scanner;
      if (k == 0) scanner.emplace(sink);
      else scanner.emplace(sink, outer_);
      ok = scanner->feed(p->xml);
      if (ok && p->last) ok = scanner->finish();
      if (ok && !p->last) ok = scanner->between_tags() && scanner->open_elements() == outer_;
      ok = ok && p->handler->error.empty();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    p->xml = Bytes();
    {
      std::lock_guard<std::mutex> g(mu_);
      p->parsed = true;
      p->ok = ok;
      if (!ok) failed_ = true;
      cv_.notify_all();
    }
    publish();
  }

  // Stores the parsed pieces that follow the stored ones, in order; one
  // thread at a time, the others parse on meanwhile.
  void publish() {
    std::unique_lock<std::mutex> g(mu_);
    if (storing_) return;
    storing_ = true;
    while (!failed_ && next_store_ < pieces_.size() && pieces_[next_store_]->parsed) {
      Piece& p = *pieces_[next_store_];
      g.unlock();
      bool ok = false;
      try {
        ok = store(p, next_store_ == 0);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      g.lock();
      if (!ok) failed_ = true;
      ++next_store_;
    }
    storing_ = false;
    cv_.notify_all();
  }

  bool store(Piece& p, bool first) {
    if (!p.ok) return false;
    SheetHandler& h = *p.handler;
    if (first && h.claimed_cells) sheet_.cells.reserve(h.claimed_cells);
    for (const SharedReference& r : h.references()) {
      auto it = shared_.find(r.si);
      if (it == shared_.end()) continue;
      std::string f = shift_formula(it->second.text, std::int64_t{r.row} - it->second.row,
                                    std::int64_t{r.column} - it->second.column);
      f.insert(f.begin(), '=');
      r.cell->set_formula(f);
      r.cell->set_code_char('f');
    }
    for (const auto& [si, f] : h.shared_formulas()) shared_[si] = f;
    Sheet& scratch = *p.scratch;
    for (const auto& [r, d] : scratch.row_dimensions) sheet_.row_dimensions[r] = d;
    for (const auto& [c, d] : scratch.column_dimensions) sheet_.column_dimensions[c] = d;
    sheet_.merge_cells.insert(sheet_.merge_cells.end(), scratch.merge_cells.begin(), scratch.merge_cells.end());
    for (CellBatch& batch : h.kept()) store_batch(sheet_.cells, batch);
    p.handler.reset();
    p.scratch.reset();
    return true;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  const ZipReader& zip_;
  const ZipEntry& e_;
  const SharedStrings& sst_;
  const Styles& styles_;
  Sheet& sheet_;
  const std::size_t piece_bytes_;
  std::vector<std::string> outer_;                            // set by the producer before the first piece is offered
  absl::flat_hash_map<std::uint32_t, SharedFormula> shared_;  // of the stored pieces

  std::mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Piece>> pieces_;
  std::size_t next_free_ = 0;   // the first piece no thread has taken
  std::size_t next_store_ = 0;  // the first piece not stored
  bool produced_ = false, failed_ = false, storing_ = false;
};

std::optional<Error> read_sheet(const ZipReader& zip, const SharedStrings& sst, const Styles& styles, SheetTask& t,
                                SheetParser parser, std::size_t piece_bytes) {
  const ZipEntry* e = zip.find(t.part);
  if (!e) return fail("missing part " + t.part + " (sheet " + quoted(t.entry.name) + ")");
  t.sheet = SheetRef::make(t.entry.name, t.entry.state);
  bool pieces_read = false;
  if (parser == SheetParser::Scanner && e->size >= 2 * std::uint64_t{piece_bytes} && pool_concurrency() > 1) {
    pieces_read = PieceReader(zip, *e, sst, styles, *t.sheet, piece_bytes).read();
    if (!pieces_read) t.sheet = SheetRef::make(t.entry.name, t.entry.state);
  }
  Sheet& s = *t.sheet;
  if (!pieces_read) {
    SheetHandler h(s, sst, styles);
    h.part_size = e->size;
    bool not_utf8 = true;
    std::optional<Error> err;
    // The parse on this thread, and the map filled beside it by a worker
    // when one is free (else by the parse's own flush at its end).
    run_on_pool(2, [&](std::size_t task) {
      if (task == 1) return h.inserter().serve();
      // The server, if any, waits for the queue to close: close it on every
      // way out of the parse.
      struct CloseQueue {
        Inserter& inserter;
        ~CloseQueue() { inserter.close(); }
      } close{h.inserter()};
      if (parser == SheetParser::Scanner) err = scan_part(zip, *e, h, not_utf8);
      if (!err && not_utf8) err = parse_part(zip, *e, h);
      if (!err && !h.flush()) err = fail("part " + t.part + ": " + h.error);
    });
    if (err) {
      // Whatever was queued is stored (or dropped) before the sheet goes.
      h.flush();
      err->message = "sheet " + quoted(t.entry.name) + ", " + err->message;
      return err;
    }
  }
  s.keys_changed();
  auto rels = relationships(zip, t.part);
  if (!rels.ok()) return rels.error();
  for (const auto& r : *rels) {
    if (!type_is(r.type, "comments")) continue;
    const std::string part = resolve(t.part, r.target);
    const ZipEntry* ce = zip.find(part);
    if (!ce) return fail("missing part " + part + " (comments of sheet " + quoted(t.entry.name) + ")");
    CommentsHandler h;
    if (auto err = parse_part(zip, *ce, h)) return err;
    for (auto& c : h.entries) {
      std::string author = c.author < h.authors.size() ? h.authors[c.author] : std::string();
      s.comments.push_back(CommentRef::make(c.row, c.column, std::move(author), std::move(c.text)));
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_date_format_code(std::string_view code) noexcept {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is shown as it is (or fills or pads)
    } else {
      switch (c | 0x20) {
        case 'd':
        case 'm':
        case 'y':
        case 'h':
        case 's': return true;
        default: break;
      }
    }
  }
  return false;
}

namespace {

bool token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '\\';
}

// The parts of a reference token: "$AB$12" has both; "$AB" a column only;
// "12" a row only.
struct RefParts {
  bool col_abs = false, row_abs = false;
  std::int64_t column = 0, row = 0;  // 0: absent
};

bool ref_parts(std::string_view t, RefParts& p) noexcept {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '$') {
    p.col_abs = true;
    ++i;
  }
  std::size_t letters = 0;
  while (i < t.size() && ((t[i] >= 'A' && t[i] <= 'Z') || (t[i] >= 'a' && t[i] <= 'z'))) {
    p.column = p.column * 26 + ((t[i] | 0x20) - 'a' + 1);
    ++i;
    ++letters;
  }
  if (letters > 3) return false;
  if (!letters && p.col_abs) {
    p.col_abs = false;
    p.row_abs = true;
  } else if (i < t.size() && t[i] == '$') {
    p.row_abs = true;
    ++i;
  }
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 8) {
    p.row = p.row * 10 + (t[i] - '0');
    ++i;
    ++digits;
  }
  if (i != t.size()) return false;
  if (letters && p.column > kMaxColumn) return false;
  if (digits && (p.row < 1 || p.row > kMaxRow)) return false;
  if (!letters && !digits) return false;
  if (!digits && p.row_abs) return false;
  return true;
}

// Writes the reference moved by (drow, dcol); false when it leaves the grid.
bool put_ref(const RefParts& p, std::int64_t drow, std::int64_t dcol, std::string& out) {
  if (p.column) {
    const std::int64_t c = p.col_abs ? p.column : p.column + dcol;
    if (c < 1 || c > kMaxColumn) return false;
    if (p.col_abs) out += '$';
    char buf[4];
    out.append(buf, column_letters(static_cast<std::uint16_t>(c), buf));
  }
  if (p.row) {
    const std::int64_t r = p.row_abs ? p.row : p.row + drow;
    if (r < 1 || r > kMaxRow) return false;
    if (p.row_abs) out += '$';
    out += std::to_string(r);
  }
  return true;
}

}  // namespace

std::string shift_formula(std::string_view f, std::int64_t drow, std::int64_t dcol) {
  std::string out;
  out.reserve(f.size() + 8);
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {  // a string or a quoted sheet name: copied as it is
      std::size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == c) {
          if (j + 1 < f.size() && f[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, f.size());
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '[') {  // structured or external references
      const std::size_t j = f.find(']', i);
      const std::size_t stop = j == std::string_view::npos ? f.size() : j + 1;
      out.append(f.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (!token_char(c)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < f.size() && token_char(f[j])) ++j;
    const std::string_view tok = f.substr(i, j - i);
    const char next = j < f.size() ? f[j] : '\0';
    RefParts a;
    if (next == '(' || next == '!' || !ref_parts(tok, a)) {
      out.append(tok);
      i = j;
      continue;
    }
    // A range of whole columns or rows ("A:C", "2:5"), or one cell.
    if (next == ':' && (!a.column || !a.row)) {
      std::size_t k = j + 1;
      while (k < f.size() && token_char(f[k])) ++k;
      RefParts b;
      if (ref_parts(f.substr(j + 1, k - j - 1), b) && !b.column == !a.column && !b.row == !a.row) {
        std::string moved;
        if (put_ref(a, drow, dcol, moved) && (moved += ':', put_ref(b, drow, dcol, moved))) out += moved;
        else out += "#REF!";
        i = k;
        continue;
      }
    }
    if (!a.column || !a.row) {  // a lone number or name
      out.append(tok);
      i = j;
      continue;
    }
    std::string moved;
    if (put_ref(a, drow, dcol, moved)) out += moved;
    else out += "#REF!";
    i = j;
  }
  return out;
}

Result<BookRef> read_book(std::string_view data, SheetParser parser, std::size_t piece_bytes) {
  auto opened = ZipReader::open(data);
  if (!opened.ok()) return opened.error();
  const ZipReader& zip = *opened;

  // The workbook part, through the package relationships.
  std::string workbook_part;
  {
    auto rels = relationships(zip, "");
    if (!rels.ok()) return rels.error();
    for (const auto& r : *rels)
      if (type_is(r.type, "officeDocument")) workbook_part = resolve("", r.target);
  }
  if (workbook_part.empty()) workbook_part = zip.find("xl/workbook.bin") ? "xl/workbook.bin" : "xl/workbook.xml";
  if (workbook_part.size() > 4 && workbook_part.substr(workbook_part.size() - 4) == ".bin")
    return fail("binary .xlsb workbook: not supported");
  const ZipEntry* wb = zip.find(workbook_part);
  if (!wb) return fail("missing workbook part " + workbook_part);
  WorkbookHandler wh;
  if (auto err = parse_part(zip, *wb, wh)) return *err;
  auto wrels = relationships(zip, workbook_part);
  if (!wrels.ok()) return wrels.error();

  Styles styles;
  styles.date1904 = wh.date1904;
  SharedStrings sst;
  std::vector<SheetTask> tasks;
  for (const auto& r : *wrels) {
    const std::string part = resolve(workbook_part, r.target);
    if (type_is(r.type, "styles")) {
      const ZipEntry* e = zip.find(part);
      if (!e) return fail("missing part " + part + " (styles)");
      StylesHandler h;
      if (auto err = parse_part(zip, *e, h)) return *err;
      for (const auto& x : h.cell_xfs) {
        XfStyle s;
        if (builtin_date_format(x.num_fmt)) {
          s.date = true;
        } else if (auto it = h.num_formats.find(x.num_fmt); it != h.num_formats.end()) {
          s.date = is_date_format_code(it->second);
        }
        for (const auto& n : h.named)
          if (n.xf_id == x.xf_id) {
            if (!n.builtin_default) s.name = n.name;
            break;
          }
        styles.xfs.push_back(std::move(s));
      }
    } else if (type_is(r.type, "sharedStrings")) {
      const ZipEntry* e = zip.find(part);
      if (!e) return fail("missing part " + part + " (shared strings)");
      SharedStringsHandler h(sst);
      if (auto err = parse_part(zip, *e, h)) return *err;
    }
  }
  for (const auto& s : wh.sheets) {
    const Relationship* rel = nullptr;
    for (const auto& r : *wrels)
      if (r.id == s.rel_id) rel = &r;
    if (!rel) return fail("missing part: sheet " + quoted(s.name) + " has no relationship " + quoted(s.rel_id));
    if (!type_is(rel->type, "worksheet")) continue;  // chartsheets, dialog sheets
    SheetTask& t = tasks.emplace_back();
    t.entry = s;
    t.part = resolve(workbook_part, rel->target);
  }
  run_on_pool(tasks.size(), [&](std::size_t i) {
    try {
      tasks[i].error = read_sheet(zip, sst, styles, tasks[i], parser, piece_bytes ? piece_bytes : kPieceBytes);
    } catch (const std::bad_alloc&) {
      tasks[i].error = fail("sheet " + quoted(tasks[i].entry.name) + ": out of memory");
    }
  });
  BookRef book = BookRef::make();
  for (auto& t : tasks) {
    if (t.error) return std::move(*t.error);
    book->sheets.push_back(std::move(t.sheet));
  }
  return book;
}

}  // namespace core::xlsx
