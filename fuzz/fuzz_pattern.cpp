// Compiling search patterns from arbitrary bytes, and matching with them.
//
// The input, split at its first NUL byte into a pattern and a subject, is
// compiled as a cell pattern ("(?i)" + text) and as a plain pattern. Bytes
// that are not valid UTF-8 must be refused with an error, never crash;
// every error must have one of the two documented forms, with a position
// inside the compiled text. A pattern that compiles is matched against the
// subject (made valid UTF-8 first: the core only ever passes valid UTF-8)
// and a few fixed texts, and must give the same answer twice.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/search/pattern.h"
#include "fuzz/fuzz_common.h"

namespace {

void check_error(const core::Error& e, std::size_t compiled_size) {
  FUZZ_CHECK(e.kind == core::Error::Kind::Pattern, e.message);
  static constexpr std::string_view kParse = "Parsing error at position ";
  static constexpr std::string_view kCompile = "Error compiling regex: ";
  const std::string_view m = e.message;
  if (m.starts_with(kCompile)) {
    FUZZ_CHECK(m.size() > kCompile.size(), e.message);
    return;
  }
  FUZZ_CHECK(m.starts_with(kParse), e.message);
  const std::size_t colon = m.find(": ", kParse.size());
  FUZZ_CHECK(colon != std::string_view::npos && colon + 2 < m.size(), e.message);
  const std::string_view position = m.substr(kParse.size(), colon - kParse.size());
  FUZZ_CHECK(!position.empty() && position.find_first_not_of("0123456789") == std::string_view::npos, e.message);
  FUZZ_CHECK(std::stoull(std::string(position)) <= compiled_size, e.message);
}

void exercise(const core::Result<core::Pattern>& compiled, std::size_t compiled_size, const std::string& subject) {
  if (!compiled.ok()) {
    check_error(compiled.error(), compiled_size);
    return;
  }
  const core::Pattern& p = compiled.value();
  static const std::string kTexts[] = {"", "Total", "итого 42", std::string(300, 'a') + "b",
                                       "a\nb\r\n\xF0\x9F\x98\x80"};
  for (const std::string& t : kTexts) FUZZ_CHECK(p.matches(t) == p.matches(t), t);
  FUZZ_CHECK(p.matches(subject) == p.matches(subject), subject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string subject = nul == std::string_view::npos ? std::string() : fuzz::to_utf8(input.substr(nul + 1));

  const auto cell = core::compile_cell_pattern(pattern);
  const auto plain = core::compile_plain_pattern(pattern);
  if (!fuzz::valid_utf8(pattern)) {
    FUZZ_CHECK(!cell.ok() && !plain.ok(), std::string(pattern));
  }
  exercise(cell, pattern.size() + 4, subject);
  exercise(plain, pattern.size(), subject);
  return 0;
}
