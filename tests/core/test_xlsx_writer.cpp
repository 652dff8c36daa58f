// The .xlsx writer's pieces: CRC-32 and its combination, DEFLATE pieces
// joined into one stream, the ZIP container read back by a parser of our
// own, the text escapes, and the parts of write_book that Python cannot
// reach (outline levels and collapsed flags set directly on the records,
// sheets spanning several blocks).
#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/structs/sheet.h"
#include "core/xlsx/deflate.h"
#include "core/xlsx/writer.h"
#include "core/xlsx/xml_buffer.h"
#include "core/xlsx/zip_writer.h"

namespace {

namespace xlsx = core::xlsx;

// `part` occurs in `s`; on failure shows the start of `s`.
testing::AssertionResult Holds(std::string_view s, std::string_view part) {
  if (s.find(part) != std::string_view::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "[" << part << "] is not in [" << s.substr(0, 1500) << "]";
}

// The same n and seed give the same bytes, so a failing case can be repeated. An n of 0 gives an
// empty string.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // The last copy is cut to what remains: with n = 3 only three of the eight generated bytes are
    // used, so the copy stays inside the string.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Text that compresses well but is not one repeated byte.
std::string repetitive_text(std::size_t n) {
  std::string s;
  // The row number starts again after 976, so the text has long repeats but no short cycle. The
  // loop runs past n and resize() then cuts to exactly n bytes, possibly inside a tag, which
  // doesn't matter because nothing parses this text as XML.
  for (std::size_t i = 0; s.size() < n; ++i) s += "<row r=\"" + std::to_string(i % 977) + "\"><c>value</c></row>";
  s.resize(n);
  return s;
}

// A raw DEFLATE stream inflated by ISA-L. Throws unless the stream ends with
// a final block exactly at the end of the input and gives `expect` bytes.
std::string inflate_raw(std::string_view in, std::size_t expect) {
  // The state holds the history window and decoding tables and is large, so it lives on the heap
  // rather than the stack.
  auto st = std::make_unique<inflate_state>();
  isal_inflate_init(st.get());
  // Selects raw DEFLATE, with no gzip or zlib header and no trailing checksum, which is the form
  // ZIP entries store. It has to follow the init call, which resets the state.
  st->crc_flag = ISAL_DEFLATE;
  std::string out(expect + 1, '\0');  // one spare byte to notice a longer output
  // The library's field is a non-const pointer although the input is only read, hence the
  // const_cast.
  st->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
  st->avail_in = static_cast<std::uint32_t>(in.size());
  st->next_out = reinterpret_cast<std::uint8_t*>(out.data());
  st->avail_out = static_cast<std::uint32_t>(out.size());
  const int rc = isal_inflate(st.get());
  if (rc != ISAL_DECOMP_OK) throw std::runtime_error("inflate failed: " + std::to_string(rc));
  // A return code of ISAL_DECOMP_OK also covers input that simply ran out or an output buffer that
  // filled up, so the end of the stream has to be checked separately. A stream of joined pieces
  // without kFinalBlock stops here.
  if (st->block_state != ISAL_BLOCK_FINISH) throw std::runtime_error("no final block");
  if (st->avail_in != 0) throw std::runtime_error(std::to_string(st->avail_in) + " bytes after the final block");
  // With expect = 3 the buffer has 4 bytes: a 4-byte result fits and is caught here, while a
  // longer one fills the buffer before the final block ends and is caught by the checks above.
  if (st->total_out != expect) throw std::runtime_error("inflated to " + std::to_string(st->total_out) + " bytes");
  out.resize(expect);
  return out;
}

// ---- a ZIP reader for the classic records (ZIP64 needs 4 GiB) ----------------

struct ZipEntry {
  std::string name;
  std::uint32_t crc = 0;
  // Both sizes and the offset come from the central directory; the offset is that of the entry's
  // local header, counted from the start of the file.
  std::uint64_t compressed = 0, size = 0, offset = 0;
  // The still compressed bytes, as a view into the file given to read_zip(), so that file must
  // outlive the entry.
  std::string_view data;
};

// Reads an unsigned little-endian number of the given width. It starts at the last byte and shifts
// down to the first: the bytes 21 00 give 0x0021. Reading past the end throws, so callers can
// probe header fields without checking the length first.
std::uint64_t le(std::string_view z, std::size_t at, int bytes) {
  if (at + bytes > z.size()) throw std::runtime_error("record runs past the end of the file");
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z[at + i]);
  return v;
}

// Throws instead of using a gtest assertion, because fatal assertions can't be used in helpers
// that return a value. The exception ends the running test as a failure.
void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Every entry, checked against its local header; the parts must be packed
// one after another from offset 0, followed by the central directory and
// the end record (no comment, no ZIP64 records).
std::vector<ZipEntry> read_zip(std::string_view z) {
  // Must come before the subtraction below, which is unsigned and would wrap around for a shorter
  // file.
  require(z.size() >= 22, "shorter than an end record");
  // The end record is 22 bytes when it carries no comment, so its place is known and no backward
  // search for the signature is needed.
  const std::size_t end = z.size() - 22;
  require(le(z, end, 4) == 0x06054b50, "no end record at the end");
  require(le(z, end + 4, 2) == 0 && le(z, end + 6, 2) == 0, "disk numbers");
  const std::uint64_t count = le(z, end + 8, 2);
  require(le(z, end + 10, 2) == count, "entries on this disk");
  const std::uint64_t dir_size = le(z, end + 12, 4), dir_offset = le(z, end + 16, 4);
  require(le(z, end + 20, 2) == 0, "comment");
  // Ties the directory to the end record with no gap. For a container without parts both numbers
  // are 0 and the file is just the 22-byte record.
  require(dir_offset + dir_size == end, "central directory does not end at the end record");
  std::vector<ZipEntry> out;
  std::set<std::string> names;
  std::size_t pos = dir_offset;
  std::uint64_t next_local = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    require(le(z, pos, 4) == 0x02014b50, "central header signature");
    // Method 8 is DEFLATE and is expected even for an empty part. Flags of 0 mean that no data
    // descriptor follows the data, so the local header must already hold the right CRC and sizes.
    require(le(z, pos + 6, 2) == 20 && le(z, pos + 8, 2) == 0 && le(z, pos + 10, 2) == 8, "version, flags, method");
    // The DOS date packs years since 1980, month and day: 0 << 9 | 1 << 5 | 1 = 0x21. A fixed
    // stamp is needed for the same book to give the same bytes on every write.
    require(le(z, pos + 12, 2) == 0 && le(z, pos + 14, 2) == 0x21, "time stamp is not 1980-01-01 00:00");
    ZipEntry e;
    e.crc = static_cast<std::uint32_t>(le(z, pos + 16, 4));
    e.compressed = le(z, pos + 20, 4);
    e.size = le(z, pos + 24, 4);
    const std::size_t n = le(z, pos + 28, 2), extra = le(z, pos + 30, 2), comment = le(z, pos + 32, 2);
    require(extra == 0 && comment == 0 && le(z, pos + 34, 2) == 0, "extra, comment, disk");
    e.offset = le(z, pos + 42, 4);
    require(pos + 46 + n <= end, "name runs past the directory");
    e.name = std::string(z.substr(pos + 46, n));
    // A central header is 46 fixed bytes plus the name; extra field and comment were just required
    // to be empty, so nothing else has to be skipped.
    pos += 46 + n;
    require(names.insert(e.name).second, "repeated name " + e.name);
    // next_local is where the previous part's data ended, so this rejects gaps, overlaps and a
    // directory whose order differs from the order of the data.
    require(e.offset == next_local, e.name + ": not packed after the part before it");
    const std::size_t at = e.offset;
    require(le(z, at, 4) == 0x04034b50, e.name + ": local header signature");
    require(le(z, at + 4, 2) == 20 && le(z, at + 6, 2) == 0 && le(z, at + 8, 2) == 8, e.name + ": local version");
    require(le(z, at + 10, 2) == 0 && le(z, at + 12, 2) == 0x21, e.name + ": local time stamp");
    require(le(z, at + 14, 4) == e.crc && le(z, at + 18, 4) == e.compressed && le(z, at + 22, 4) == e.size,
            e.name + ": local header disagrees with the central one");
    require(le(z, at + 26, 2) == n && le(z, at + 28, 2) == 0 && z.substr(at + 30, n) == e.name,
            e.name + ": local name");
    // Checked before the view is taken, because substr() would silently shorten a range that runs
    // past the end of the file.
    require(at + 30 + n + e.compressed <= dir_offset, e.name + ": data runs into the directory");
    e.data = z.substr(at + 30 + n, e.compressed);
    next_local = at + 30 + n + e.compressed;
    out.push_back(std::move(e));
  }
  require(pos == end, "central directory size");
  // Together with the packing check in the loop this accounts for every byte before the directory.
  require(next_local == dir_offset, "bytes between the last part and the directory");
  return out;
}

std::string lay_out(xlsx::ZipLayout& layout) {
  // Guard bytes after the file show that write() stays within size().
  const std::string guard = "GUARD-GUARD-GUARD";
  // The buffer starts as 0xAA rather than zero, so a header field that write() skips does not pass
  // for a correctly written 0.
  std::string buf(layout.size(), '\xAA');
  buf += guard;
  layout.write(buf.data());
  if (buf.substr(layout.size()) != guard) throw std::runtime_error("write() went past size()");
  buf.resize(layout.size());
  return buf;
}

// The parts of a written container by name, inflated and checked against
// their CRC-32 and size.
std::map<std::string, std::string> unpack(std::string_view file) {
  std::map<std::string, std::string> parts;
  // read_zip() refuses repeated names, so no part overwrites another in the map.
  for (const auto& e : read_zip(file)) {
    // inflate_raw() demands exactly e.size bytes, which is what checks the recorded size.
    std::string data = inflate_raw(e.data, e.size);
    require(xlsx::crc32(data) == e.crc, e.name + ": CRC-32");
    parts[e.name] = std::move(data);
  }
  return parts;
}

// ---- reading text back as a spreadsheet program does -------------------------

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Three bytes are enough because four hex digits reach at most 0xFFFF. For 0xFFFE this gives
    // EF BF BE.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The XML entities first (what the XML parser does), then every _xHHHH_
// from left to right (what the spreadsheet reader does with the text).
std::string read_text(std::string_view x) {
  std::string t;
  for (std::size_t i = 0; i < x.size();) {
    if (x[i] != '&') {
      t += x[i++];
      continue;
    }
    // Only the four names below are accepted, so the test also fails if the writer starts to use
    // another entity or a numeric reference.
    const std::size_t semi = x.find(';', i);
    const std::string_view name = x.substr(i + 1, semi - i - 1);
    if (name == "lt") t += '<';
    else if (name == "gt") t += '>';
    else if (name == "amp") t += '&';
    else if (name == "quot") t += '"';
    else throw std::runtime_error("unexpected entity");
    i = semi + 1;
  }
  // The second pass runs over the finished result of the first, so the two kinds of escape are
  // undone in the reverse order of writing.
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    // A full escape is seven characters, and a shorter tail is copied as it is. The x may be in
    // either case.
    if (t[i] == '_' && i + 7 <= t.size() && (t[i + 1] == 'x' || t[i + 1] == 'X') && t[i + 6] == '_') {
      int v = 0;
      bool hex = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex_value(t[i + k]);
        // A non-hex digit adds -1 to v, which does no harm because v is used only when all four
        // digits were valid.
        hex = hex && h >= 0;
        v = v * 16 + h;
      }
      if (hex) {
        put_utf8(out, static_cast<std::uint32_t>(v));
        // Skips the closing underscore too, so it can't open another escape. That is why
        // _x005F_x0041_ reads back as _x0041_: the first seven characters become an underscore and
        // the remaining x0041_ is plain text.
        i += 7;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

std::string escaped(std::string_view s) {
  xlsx::XmlBuffer b;
  b.text(s);
  return std::string(b.view());
}

// ---- books ------------------------------------------------------------------

core::BookRef book_of(std::initializer_list<core::SheetRef> sheets) {
  auto book = core::BookRef::make();
  for (const auto& s : sheets) book->sheets.push_back(s);
  return book;
}

std::string written(const core::Book& book) {
  auto r = xlsx::write_book(book, {});
  // Turns a failure into an exception for the tests that need a finished file. Tests that expect
  // an error call write_book() themselves.
  if (!r.ok()) throw std::runtime_error("write_book failed: " + r.error().message);
  return lay_out(*r);
}

// The value of attribute `name` in the start tag `tag` ("" when absent).
std::string attr(std::string_view tag, std::string_view name) {
  // The leading space makes the whole attribute name match: without it, a search for t would also
  // find the end of ht="20".
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const std::size_t begin = at + key.size();
  return std::string(tag.substr(begin, tag.find('"', begin) - begin));
}

// Each element `<name ...>` or `<name .../>` of a generated part: its start
// tag and, when it is not empty, its content up to `</name>`.
struct Element {
  // Both are views into the XML passed to elements(), which must outlive them. The content stays
  // empty for a self-closed element.
  std::string_view tag, content;
};

std::vector<Element> elements(std::string_view xml, std::string_view name) {
  std::vector<Element> out;
  const std::string open = "<" + std::string(name), close = "</" + std::string(name) + ">";
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const char after = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
    // The search also hits longer names that begin the same way: looking for c finds <cols and
    // <col, and the character after the match rules them out.
    if (after != ' ' && after != '>' && after != '/') continue;
    // The first > ends the tag, because the writer escapes that character inside attribute values.
    const std::size_t gt = xml.find('>', at);
    Element e{xml.substr(at, gt + 1 - at), {}};
    // Takes the nearest closing tag, so this only suits elements that are not nested within
    // themselves, such as row, c and si.
    if (xml[gt - 1] != '/') e.content = xml.substr(gt + 1, xml.find(close, gt) - gt - 1);
    out.push_back(e);
  }
  return out;
}

std::string between(std::string_view s, std::string_view open, std::string_view close) {
  const std::size_t b = s.find(open);
  if (b == std::string_view::npos) return "";
  const std::size_t begin = b + open.size();
  return std::string(s.substr(begin, s.find(close, begin) - begin));
}

// ---- CRC-32 -------------------------------------------------------------------

TEST(XlsxCrc32, CheckValueAndContinuation) {
  EXPECT_EQ(xlsx::crc32(""), 0u);
  // 0xCBF43926 is the published check value of this CRC-32 for the nine digits. The next line
  // reaches it in two steps, passing the checksum so far as the second argument.
  EXPECT_EQ(xlsx::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(xlsx::crc32("56789", xlsx::crc32("1234")), 0xCBF43926u);
}

TEST(XlsxCrc32, CombineEqualsTheChecksumOfTheConcatenation) {
  // Every ordered pair is tried, so an empty string occurs on either side, and the longest length
  // is neither a power of two nor a multiple of eight.
  const std::size_t lengths[] = {0, 1, 7, 64 * 1024, (3u << 20) + 5};
  std::uint64_t seed = 1;
  for (std::size_t la : lengths) {
    for (std::size_t lb : lengths) {
      const std::string a = random_bytes(la, seed++), b = random_bytes(lb, seed++);
      // The combination gets only the two checksums and the length of the second string, never the
      // bytes. The length matters because it says how far the first checksum has to be advanced.
      EXPECT_EQ(xlsx::crc32_combine(xlsx::crc32(a), xlsx::crc32(b), lb), xlsx::crc32(a + b))
          << "lengths " << la << " and " << lb;
    }
  }
}

// ---- DEFLATE pieces --------------------------------------------------------------

TEST(XlsxDeflate, PiecesJoinIntoOneStreamAndStandAlone) {
  const std::vector<std::string> pieces = {
      "",
      "a",
      repetitive_text(300'000),
      random_bytes(65535, 11),  // incompressible, around the stored block size
      "",
      random_bytes(65537, 12),
      random_bytes(1 << 20, 13),
      repetitive_text(3 << 20),
  };
  std::string all;
  for (const auto& p : pieces) all += p;
  // These are the compression levels that ISA-L offers.
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string stream = "kept";  // pieces are appended to what the output holds
    for (const auto& p : pieces) {
      std::string alone;
      // A piece carries no final block of its own, so one is added before inflating. A piece that
      // referred back to data of an earlier piece would fail here, as that data is absent.
      xlsx::deflate_piece(p, alone, level);
      // Without history from another piece, each inflates by itself.
      EXPECT_TRUE(inflate_raw(alone + std::string(xlsx::kFinalBlock), p.size()) == p) << "piece of " << p.size();
      if (p.size() == (3u << 20)) {
        EXPECT_LT(alone.size(), p.size() / 4) << "repetitive text does not compress";
      }
      // Plain appending works only if each piece ends on a byte boundary and none is marked as
      // final; otherwise inflating the joined stream would fail or stop early.
      xlsx::deflate_piece(p, stream, level);
    }
    ASSERT_EQ(stream.substr(0, 4), "kept");
    stream.erase(0, 4);
    stream += xlsx::kFinalBlock;
    EXPECT_TRUE(inflate_raw(stream, all.size()) == all);
  }
}

// Leaves `v` in every 16-bit slot of the stack below the caller, where the
// locals of the caller's next call will lie.
[[gnu::noinline]] void dirty_stack(std::uint16_t v) {
  // 2^18 slots of two bytes cover 512 KiB of stack. Volatile keeps the compiler from dropping
  // writes that nobody reads, and noinline keeps the array in a frame of its own that is released
  // before the next call.
  volatile std::uint16_t junk[1 << 18];
  for (auto& j : junk) j = v;
}

// The compressor's settings come from the call, not from what an earlier
// call left on the stack (small numbers there once shrank the look-back
// window).
TEST(XlsxDeflate, OutputDoesNotDependOnTheStack) {
  const std::string text = repetitive_text(200'000);
  std::string clean;
  // The reference output is made over a known stack as well, so the comparison does not hang on
  // whatever ran before this test.
  dirty_stack(0);
  xlsx::deflate_piece(text, clean);
  for (std::uint16_t v : {std::uint16_t{1}, std::uint16_t{9}, std::uint16_t{12}, std::uint16_t{0xFFFF}}) {
    std::string out;
    // Must be the last call before deflate_piece(), since anything in between could overwrite the
    // prepared stack.
    dirty_stack(v);
    xlsx::deflate_piece(text, out);
    EXPECT_TRUE(out == clean) << "after " << v << " on the stack: " << out.size() << " bytes, not " << clean.size();
  }
}

// ---- the ZIP container --------------------------------------------------------------

xlsx::ZipPart part_from(std::string name, const std::vector<std::string>& chunks) {
  xlsx::ZipPart p;
  p.name = std::move(name);
  for (const auto& c : chunks) {
    // The checksum and size are those of the uncompressed chunks, carried on from chunk to chunk,
    // while the pieces hold compressed bytes.
    p.crc = xlsx::crc32(c, p.crc);
    p.size += c.size();
    p.pieces.emplace_back();
    xlsx::deflate_piece(c, p.pieces.back());
  }
  // Ends the part's stream once, after all chunks. For a part without chunks this is the only
  // piece, and it inflates to nothing.
  p.pieces.emplace_back(xlsx::kFinalBlock);
  return p;
}

TEST(XlsxZip, LayoutReadsBackPartByPart) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> chunks;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"[Content_Types].xml"}, {{"<Types/>"}}},
      {{"a.xml", "xl/worksheets/sheet1.xml", "empty", "xl/big.bin"},
       {{"<a>text</a>"},
        {repetitive_text(100'000), repetitive_text(5'000), "</worksheet>"},
        {},
        {random_bytes(200'000, 21), random_bytes(3, 22)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.names.size()) + " parts");
    std::vector<xlsx::ZipPart> parts;
    std::vector<std::string> content;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      parts.push_back(part_from(c.names[i], c.chunks[i]));
      std::string all;
      for (const auto& chunk : c.chunks[i]) all += chunk;
      content.push_back(all);
    }
    // The layout takes the parts by move, so a copy is kept to compare the compressed sizes
    // afterwards.
    const std::vector<xlsx::ZipPart> copy = parts;
    xlsx::ZipLayout layout(std::move(parts));
    const std::string file = lay_out(layout);
    // The entries view into file, which therefore has to stay alive through the loop below.
    const auto entries = read_zip(file);
    ASSERT_EQ(entries.size(), c.names.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Comparing by index also checks that the directory keeps the order in which the parts were
      // given.
      EXPECT_EQ(entries[i].name, c.names[i]);
      EXPECT_EQ(entries[i].size, content[i].size());
      EXPECT_EQ(entries[i].crc, xlsx::crc32(content[i]));
      EXPECT_EQ(entries[i].compressed, copy[i].compressed_size());
      EXPECT_TRUE(inflate_raw(entries[i].data, entries[i].size) == content[i]) << entries[i].name;
    }
  }
}

// ---- write_book: what only the core can set ---------------------------------------

core::SheetRef sheet_with_cell(const char* name) {
  auto s = core::SheetRef::make(name, "visible");
  // Row 2, column 1 is cell A2. Its text is the first one used in the book that holds only this
  // sheet, so it becomes shared string 0.
  s->cell(2, 1, std::string_view("x"));
  return s;
}

TEST(XlsxWriteBook, OutlineLevelsAboveSevenAreRejected) {
  struct Case {
    bool row;
    std::uint32_t level;
    const char* where;  // empty: accepted
  };
  // 7 is the highest level accepted and 8 the first one refused. 0xFFFFFFFF would slip through a
  // check that treated the level as signed, where it is -1.
  const Case cases[] = {
      {true, 7, ""}, {false, 7, ""}, {true, 8, "row 5"}, {false, 8, "column 3"}, {true, 0xFFFFFFFFu, "row 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.row ? "row level " : "column level ") + std::to_string(c.level));
    // The bad record is put in the second sheet, so the message has to name the right sheet and
    // not just the first.
    auto first = sheet_with_cell("First"), second = sheet_with_cell("Second");
    if (c.row) second->row_dimensions[5] = core::RowDimension{5, 20.0, false, false, c.level};
    else second->column_dimensions[3] = core::ColumnDimension{3, 22.5, false, false, c.level};
    auto book = book_of({first, second});
    const auto r = xlsx::write_book(*book, {});
    if (!*c.where) {
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, core::Error::Kind::Xlsx);
    EXPECT_TRUE(Holds(r.error().message, "'Second'"));
    EXPECT_TRUE(Holds(r.error().message, std::string(c.where) + ": outline level " + std::to_string(c.level)));
    // Sheet 0 is the faultless one, yet asking for it alone fails too: the whole book is checked
    // before any single sheet is rendered.
    EXPECT_FALSE(xlsx::sheet_xml(*book, 0).ok());
  }
}

TEST(XlsxWriteBook, OutlineLevelSevenAndCollapsedAreWritten) {
  auto s = sheet_with_cell("Data");
  // After the index and the size, the record takes hidden, then collapsed, then the outline level.
  s->row_dimensions[2] = core::RowDimension{2, 20.0, false, false, 1};
  s->row_dimensions[5] = core::RowDimension{5, 20.0, false, true, 7};
  s->column_dimensions[3] = core::ColumnDimension{3, 22.5, true, true, 7};
  s->column_dimensions[4] = core::ColumnDimension{4, 10.0, false, true, 0};
  auto book = book_of({s});
  const auto xml = xlsx::sheet_xml(*book, 0);
  ASSERT_TRUE(xml.ok()) << xml.error().message;
  // outlineLevelRow is the highest level of the rows, 7 out of 1 and 7. Flags that are false and a
  // level of 0 leave no attribute, as column 4 shows, and row 5 is written although it has no
  // cells.
  for (const char* want : {
           "<sheetFormatPr defaultRowHeight=\"20\" customHeight=\"1\" defaultColWidth=\"22.5\" "
           "outlineLevelRow=\"7\" outlineLevelCol=\"7\"/>",
           "<cols><col min=\"3\" max=\"3\" width=\"22.5\" customWidth=\"1\" hidden=\"1\" outlineLevel=\"7\" "
           "collapsed=\"1\"/><col min=\"4\" max=\"4\" width=\"10\" customWidth=\"1\" collapsed=\"1\"/></cols>",
           "<sheetData><row r=\"2\" ht=\"20\" customHeight=\"1\" outlineLevel=\"1\"><c r=\"A2\" t=\"s\"><v>0</v></c>"
           "</row><row r=\"5\" ht=\"20\" customHeight=\"1\" outlineLevel=\"7\" collapsed=\"1\"/></sheetData>",
       }) {
    EXPECT_TRUE(Holds(*xml, want));
  }
  // The container holds the same sheet part.
  const auto parts = unpack(written(*book));
  ASSERT_TRUE(parts.count("xl/worksheets/sheet1.xml"));
  EXPECT_EQ(parts.at("xl/worksheets/sheet1.xml"), *xml);
}

// A sheet of several blocks of rows: rows that have only a dimension record
// fall before, between and after the blocks' cells, shared strings and
// styles repeat across blocks, and the sheet part is joined from pieces.
TEST(XlsxWriteBook, SheetOfSeveralBlocksReadsBack) {
  constexpr int kRows = 15000;  // 37,500 cells: three blocks
  auto s = core::SheetRef::make("Big", "visible");
  std::vector<std::string> want_strings;
  std::set<std::string> seen;
  std::set<std::uint32_t> want_rows;
  // Notes each text at its first use. The cells are added row by row and from left to right, the
  // order in which the shared strings are expected to be numbered.
  auto text_cell = [&](std::uint32_t row, std::uint16_t col, const std::string& t) {
    s->cell(row, col, std::string_view(t));
    if (seen.insert(t).second) want_strings.push_back(t);
  };
  for (int i = 0; i < kRows; ++i) {
    // Cells lie on even rows only, from 10 for i = 0 to 30008 for i = 14999, which leaves the odd
    // rows for records without cells.
    const std::uint32_t row = 2 * i + 10;
    want_rows.insert(row);
    text_cell(row, 1, "t" + std::to_string(i % 1000));
    if (i % 2 == 0) text_cell(row, 2, "u" + std::to_string(i));
    core::Cell* c = s->cell(row, 3, std::nullopt);
    c->assign(core::Value::of_integer(i));
    c->set_style("st" + std::to_string(i % 3));
    // Every seventh row has both cells and a dimension record, so the two sources must merge into
    // one row element.
    if (i % 7 == 0) s->row_dimensions[row] = core::RowDimension{row, 15.5, false, false, 0};
  }
  // Odd rows from 1 to 30011: some come before the first cell in row 10, most lie between cell
  // rows, and 30009 and 30011 come after the last one.
  for (std::uint32_t row = 1; row <= 2 * kRows + 11; row += 2) {
    s->row_dimensions[row] = core::RowDimension{row, 15.5, false, false, 0};
    want_rows.insert(row);
  }
  s->row_dimensions[xlsx::kMaxRow] = core::RowDimension{xlsx::kMaxRow, 15.5, false, false, 0};
  want_rows.insert(xlsx::kMaxRow);
  auto book = book_of({s});

  const std::string file = written(*book);
  EXPECT_EQ(written(*book), file) << "the same book gives different bytes";
  const auto parts = unpack(file);
  const std::string& sheet = parts.at("xl/worksheets/sheet1.xml");
  const auto xml = xlsx::sheet_xml(*book, 0);
  ASSERT_TRUE(xml.ok());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two very large strings.
  EXPECT_TRUE(*xml == sheet);

  const std::string& sst = parts.at("xl/sharedStrings.xml");
  // The first number counts uses and the second distinct texts: 15000 + 7500 = 22500 uses of 1000
  // "t" and 7500 "u" strings, thus 8500. The integers in column 3 do not count.
  EXPECT_TRUE(Holds(sst, "count=\"" + std::to_string(kRows + kRows / 2) + "\" uniqueCount=\"" +
                             std::to_string(want_strings.size()) + "\""));
  std::vector<std::string> strings;
  for (const auto& e : elements(sst, "si")) strings.push_back(read_text(between(e.content, "<t>", "</t>")));
  EXPECT_EQ(strings, want_strings);  // numbered in order of first use

  std::vector<std::uint32_t> rows;
  for (const auto& e : elements(sheet, "row")) {
    const auto r = static_cast<std::uint32_t>(std::stoul(attr(e.tag, "r")));
    rows.push_back(r);
    // Compares two truth values: the height must be there exactly when the row has a record, so a
    // row without one must not inherit it from a neighbour.
    EXPECT_EQ(attr(e.tag, "ht") == "15.5", s->row_dimensions.count(r) == 1) << "row " << r;
  }
  // The set yields its rows in ascending order, so this also catches rows that are repeated or out
  // of order where blocks meet.
  EXPECT_EQ(rows, std::vector<std::uint32_t>(want_rows.begin(), want_rows.end()));

  std::size_t cells = 0;
  for (const auto& e : elements(sheet, "c")) {
    ++cells;
    const std::string ref = attr(e.tag, "r");
    // Undoes row = 2 * i + 10 after dropping the single column letter: A30 gives i = 10, so its
    // text must be t10.
    const int i = (std::stoi(ref.substr(1)) - 10) / 2;
    const std::string v = between(e.content, "<v>", "</v>");
    switch (ref[0]) {
      case 'A':
      case 'B': {
        ASSERT_EQ(attr(e.tag, "t"), "s") << ref;
        const std::size_t k = std::stoul(v);
        // Has to stop the test, because the next line would index past the end of the vector.
        ASSERT_LT(k, strings.size()) << ref;
        EXPECT_EQ(strings[k], (ref[0] == 'A' ? "t" + std::to_string(i % 1000) : "u" + std::to_string(i))) << ref;
        break;
      }
      default:
        EXPECT_EQ(v, std::to_string(i)) << ref;
        // The expected style numbers are 2, 4 and 6 for st0, st1 and st2: i = 4 uses st1 and gives
        // 2 * (1 + 1) = 4.
        EXPECT_EQ(attr(e.tag, "s"), std::to_string(2 * (i % 3 + 1))) << ref;
    }
  }
  EXPECT_EQ(cells, std::size_t{kRows * 2 + kRows / 2});
  // The range covers cells only, A10:C30008, although rows with just a dimension record begin at 1
  // and reach kMaxRow.
  EXPECT_TRUE(Holds(sheet, "<dimension ref=\"A10:C" + std::to_string(2 * (kRows - 1) + 10) + "\"/>"));
}

// ---- text escapes ---------------------------------------------------------------------

TEST(XlsxXml, TextEscapes) {
  // An underscore is escaped only where it would otherwise begin a complete _xHHHH_, so near
  // misses such as _x123_ stay as they are. A carriage return needs its escape because an XML
  // parser turns it into a line feed. The text with a zero byte is built with an explicit length,
  // as a plain literal would end there.
  const std::pair<std::string, std::string> cases[] = {
      {"<&>", "&lt;&amp;&gt;"},
      {"a\"b'", "a\"b'"},
      {"\r", "_x000D_"},
      {"\r\n", "_x000D_\n"},
      {"\x01", "_x0001_"},
      {std::string("a\0b", 3), "a_x0000_b"},
      {"\x1F\x7F", "_x001F_\x7F"},
      {"\t\n", "\t\n"},
      {"a_x0041_b", "a_x005F_x0041_b"},
      {"_X00aF_", "_x005F_X00aF_"},
      {"__x0041_", "__x005F_x0041_"},
      {"_x12", "_x12"},
      {"_x1234", "_x1234"},
      {"_x123_", "_x123_"},
      {"_x12G4_", "_x12G4_"},
      {"_x", "_x"},
      {"x\xEF\xBF\xBE", "x_xFFFE_"},
      {"\xEF\xBF\xBFy", "_xFFFF_y"},
      {"\xEF\xBF\xBD\xEF\xBB\xBF", "\xEF\xBF\xBD\xEF\xBB\xBF"},  // U+FFFD and U+FEFF stay
      {"\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"},
      // An underscore that only becomes the start of an escape together with
      // the escape of the character after the four digits.
      {"_xABCD\r", "_x005F_xABCD_x000D_"},
      {"_x0041\x01", "_x005F_x0041_x0001_"},
      {"_xFFFF\xEF\xBF\xBE", "_x005F_xFFFF_xFFFE_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escaped(in), want) << "text [" << in << "]";
}

// Every text reads back unchanged through the XML entities and the _xHHHH_
// escapes, over texts built from the pieces that interact.
TEST(XlsxXml, EveryTextReadsBackUnchanged) {
  const std::string_view atoms[] = {"_",
                                    "x",
                                    "X",
                                    "0",
                                    "4",
                                    "1",
                                    "F",
                                    "a",
                                    "g",
                                    "\r",
                                    "\x01",
                                    "<",
                                    "&",
                                    "\n",
                                    "\xEF\xBF\xBE",
                                    "\xEF\xBF\xBF",
                                    "\xEF\xBF\xBD",
                                    "\xC3\xA9"};
  // The fixed seed produces the same texts in every run.
  std::mt19937 rng(7);
  int failures = 0;
  // Stops after five failures so that one broken rule doesn't flood the log.
  for (int n = 0; n < 200'000 && failures < 5; ++n) {
    std::string s;
    // Up to 11 pieces leave room for a seven-character escape with further characters on both
    // sides.
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) s += atoms[rng() % std::size(atoms)];
    const std::string back = read_text(escaped(s));
    if (back != s) {
      ++failures;
      ADD_FAILURE() << "[" << s << "] was written as [" << escaped(s) << "] and reads back as [" << back << "]";
    }
  }
}

TEST(XlsxXml, AttributesAndLengths) {
  xlsx::XmlBuffer b;
  b.attribute("a\"<&>'\xC3\xA9");
  // attribute() writes the surrounding quotes itself and therefore has to escape double quotes,
  // which text() leaves alone. The apostrophe needs no escape inside them.
  EXPECT_EQ(b.view(), "\"a&quot;&lt;&amp;&gt;'\xC3\xA9\"");

  // Tabs and carriage returns are refused because an XML parser changes raw white space in
  // attribute values, and U+FFFE and U+FFFF because XML does not allow them. U+FFFD is an ordinary
  // character.
  const std::pair<const char*, bool> safe[] = {
      {"Sheet 1", true},      {"\xC3\xA9\xF0\x9F\x98\x80", true}, {"a\tb", false},
      {"\r", false},          {"a\xEF\xBF\xBE", false},           {"\xEF\xBF\xBF", false},
      {"\xEF\xBF\xBD", true},
  };
  for (const auto& [s, ok] : safe) EXPECT_EQ(xlsx::xml_attribute_safe(s), ok) << s;

  // Counts UTF-16 code units, not bytes or characters: a three-byte character is one unit and a
  // four-byte one is a surrogate pair, so the last case is 1 + 2 + 1 = 4.
  const std::pair<const char*, std::size_t> lengths[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2}, {"a\xF0\x9F\x98\x80z", 4},
  };
  for (const auto& [s, n] : lengths) EXPECT_EQ(xlsx::utf16_length(s), n) << s;

  // Only white space at the start or end counts; a space inside the text does not.
  const std::pair<const char*, bool> preserve[] = {
      {"", false}, {"a b", false}, {" a", true}, {"a\n", true}, {"\ta", true}};
  for (const auto& [s, p] : preserve) EXPECT_EQ(xlsx::needs_space_preserve(s), p) << "[" << s << "]";
}

}  // namespace
