// The scanner of worksheet parts.
//
// The input is scanned three times: whole, cut into two chunks at a place
// the first byte chooses, and cut there again by a sink that takes cell
// elements in one call (replayed here as the tags they stand for). All
// three must report the same events and the same outcome: neither a chunk
// boundary nor taking cells whole changes what is read. (The attributes of
// <t> are left out of the events: a cell taken whole does not carry them,
// and nothing reads them.) Every name, text and attribute value reported
// must be well-formed UTF-8 without the characters XML excludes, and a
// document that scans without an error must have closed every element it
// opened.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/xlsx/sheet_scanner.h"
#include "fuzz/fuzz_common.h"

namespace {

class Recorder final : public core::xlsx::ScanSink {
 public:
  explicit Recorder(bool whole_cells = false) : whole_cells_(whole_cells) {}
  std::string events;
  long depth = 0;
  std::string text_run;
  // Text may arrive in pieces: a run of it is recorded as one event.
  void flush() {
    if (text_run.empty()) return;
    events += '"';
    events += text_run;
    events += '"';
    text_run.clear();
  }
  void start(std::string_view name, const char** attrs) override {
    flush();
    FUZZ_CHECK(!name.empty() && fuzz::valid_utf8(name), std::string(name));
    events += '<';
    events.append(name);
    for (; *attrs && name != "t"; attrs += 2) {
      const std::string_view value(attrs[1]);
      FUZZ_CHECK(fuzz::valid_utf8(attrs[0]) && fuzz::valid_utf8(value), value);
      events += ' ';
      events += attrs[0];
      events += '=';
      events.append(value);
    }
    events += '>';
    ++depth;
  }
  void end(std::string_view name) override {
    flush();
    FUZZ_CHECK(depth > 0, std::string(name));
    --depth;
    events += "</";
    events.append(name);
    events += '>';
  }
  void text(std::string_view s) override {
    FUZZ_CHECK(fuzz::valid_utf8(s), s);
    // Tab, line feed, and a carriage return only from a character reference.
    for (char c : s) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r', s);
    text_run.append(s);
  }
  bool stopped() const override { return false; }
  bool takes_cells() const override { return whole_cells_; }
  void cell(const char** attrs, CellContent content, std::string_view text) override {
    FUZZ_CHECK(whole_cells_, text);
    const char* none[] = {nullptr};
    start("c", attrs);
    if (content == CellContent::InlineText) start("is", none);
    if (content != CellContent::None) {
      const std::string_view child = content == CellContent::Value ? "v" : "t";
      start(child, none);
      this->text(text);
      end(child);
    }
    if (content == CellContent::InlineText) end("is");
    end("c");
  }

 private:
  bool whole_cells_;
};

bool scan(std::string_view doc, std::size_t cut, Recorder& r, std::string& error) {
  core::xlsx::SheetScanner s(r);
  bool ok = s.feed(doc.substr(0, cut)) && s.feed(doc.substr(cut)) && s.finish();
  error = s.error();
  r.flush();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view doc(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = doc.empty() ? 0 : data[0] * doc.size() / 255;
  Recorder whole, split, cells(true);
  std::string e1, e2, e3;
  const bool ok1 = scan(doc, doc.size(), whole, e1);
  const bool ok2 = scan(doc, cut, split, e2);
  const bool ok3 = scan(doc, cut, cells, e3);
  FUZZ_CHECK(ok1 == ok2, e1 + " / " + e2);
  FUZZ_CHECK(ok1 == ok3 && e1 == e3, e1 + " / " + e3);
  if (ok1) {
    FUZZ_CHECK(whole.depth == 0, doc);
    FUZZ_CHECK(whole.events == split.events, doc);
    FUZZ_CHECK(whole.events == cells.events, doc);
  } else {
    FUZZ_CHECK(!e1.empty(), doc);
  }
  return 0;
}
