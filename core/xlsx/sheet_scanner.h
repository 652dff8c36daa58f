#pragma once
// A narrow XML scanner for worksheet parts, the reader's hot path.
//
// Worksheet XML is UTF-8 elements with attributes and short texts; a
// general parser spends most of its time on what these parts never hold.
// This scanner takes the document in chunks as it is inflated and reports
// start tags (with attributes decoded, as NUL-terminated name/value pairs
// like expat's), end tags and text (entities and character references
// decoded, line ends normalized). It checks what the reader relies on:
// tags nest and match, one root element, no attribute given twice in a
// tag, well-formed entities and character references, UTF-8, no control
// characters, and refuses DOCTYPE declarations outright. Comments,
// processing instructions and CDATA sections are understood. Documents in
// another encoding go to expat.
//
// Most of a worksheet is cell elements of a few fixed shapes. A sink that
// takes them whole (takes_cells()) gets each such element in one call
// rather than as five to seven tags and a text; any other shape, or an
// element cut by the end of the bytes at hand, goes the ordinary way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core::xlsx {

class ScanSink {
 public:
  virtual ~ScanSink() = default;
  // attrs: name, value, name, value, ..., nullptr.
  virtual void start(std::string_view name, const char** attrs) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view s) = 0;
  // True once the sink wants no more (it has found an error of its own).
  virtual bool stopped() const = 0;

  // What a cell element taken whole holds: nothing (<c .../> or
  // <c ...></c>), a value (<v>text</v>) or an inline string
  // (<is><t>text</t></is>, the <t> bare or with xml:space="preserve").
  enum class CellContent : std::uint8_t { None, Value, InlineText };
  // True when the sink takes such elements through cell().
  virtual bool takes_cells() const { return false; }
  // A cell element: its attributes as for start(), and its text decoded.
  // It stands for start("c"), the children's tags and text, and end("c").
  virtual void cell(const char** attrs, CellContent content, std::string_view text) {
    (void)attrs, (void)content, (void)text;
  }
};

class SheetScanner {
 public:
  explicit SheetScanner(ScanSink& sink) : sink_(sink), whole_cells_(sink.takes_cells()) {}
  // A scanner for a piece of a document cut between two tags, starting
  // with the elements `open` (outermost first) open, as a scanner of the
  // document up to the cut would have them.
  SheetScanner(ScanSink& sink, std::vector<std::string> open)
      : sink_(sink), whole_cells_(sink.takes_cells()), open_(std::move(open)), root_seen_(!open_.empty()) {}
  // Feeds the next bytes of the document. False when the document is
  // malformed (error() says how) or the sink stopped.
  bool feed(std::string_view chunk);
  // The end of the document. False when it is incomplete.
  bool finish();
  const std::string& error() const noexcept { return error_; }
  // The elements open now, outermost first.
  const std::vector<std::string>& open_elements() const noexcept { return open_; }
  // True when nothing has failed and every byte fed has been scanned: the
  // last one ended a tag, and nothing waits for more.
  bool between_tags() const noexcept { return error_.empty() && pending_.empty(); }

  // Nesting deeper than this is refused.
  static constexpr std::size_t kMaxDepth = 256;

 private:
  // Scans data[0, n); returns the bytes consumed (a tag or text cut by the
  // chunk's end is left for the next call), or npos after an error.
  std::size_t scan(const char* data, std::size_t n, bool final);
  bool fail(std::string message);
  bool decode(std::string_view raw, std::string& out, bool attribute);
  // A cell element of one of the usual shapes at p (which holds "<c"),
  // handed to the sink whole: the bytes it took, or 0 when the element is
  // of another shape or runs past `end`.
  std::size_t whole_cell(const char* p, const char* end);

  ScanSink& sink_;
  const bool whole_cells_;
  std::string pending_;
  std::string error_;
  std::vector<std::string> open_;
  std::string text_, scratch_;
  std::vector<std::size_t> offsets_;
  std::vector<const char*> attrs_;
  bool root_seen_ = false, root_done_ = false;
};

}  // namespace core::xlsx
