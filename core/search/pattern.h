#pragma once
// Compiled search patterns over PCRE2 (8-bit code units, UTF mode).
//
// A Pattern is compiled once per search call and then shared read-only by
// every worker of the scan. Matching needs mutable scratch (match data, a
// match context carrying the backtracking limit, a JIT stack); that scratch
// is independent of the pattern and lives once per thread, so matches() is
// safe to call from any number of threads at once.
#include <string_view>

#include "core/error.h"

struct pcre2_real_code_8;

namespace core {

// Backtracking steps allowed per subject; a subject that needs more counts
// as not matching.
inline constexpr unsigned kPatternMatchLimit = 1'000'000;

class Pattern {
 public:
  Pattern(Pattern&& o) noexcept;
  Pattern& operator=(Pattern&& o) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // True when the pattern matches somewhere in subject, which must be valid
  // UTF-8. Every matching failure (no match, the backtracking limit, any
  // engine error) is false. When the JIT runs out of stack the subject is
  // matched again by the interpreter, so the answer never depends on the
  // JIT stack size. Throws std::bad_alloc only when the calling thread's
  // scratch cannot be allocated.
  bool matches(std::string_view subject) const;

 private:
  friend Result<Pattern> compile_plain_pattern(std::string_view text);
  Pattern(pcre2_real_code_8* code, bool jit) noexcept : code_(code), jit_(jit) {}

  pcre2_real_code_8* code_ = nullptr;
  bool jit_ = false;
};

// Compiles text unchanged with UTF, UCP (Unicode classes and case folding)
// and DOLLAR_ENDONLY ("$" is the end of the subject only), then JIT-compiles
// it. Errors:
//   "Parsing error at position N: <detail>"  N is the byte offset in text
//   "Error compiling regex: <detail>"        resource, size or JIT failures
Result<Pattern> compile_plain_pattern(std::string_view text);

// The cell-search form: "(?i)" followed by the user's text, so matching is
// case-insensitive unless the pattern turns that off itself. Error positions
// count the four prefix bytes.
Result<Pattern> compile_cell_pattern(std::string_view user_text);

}  // namespace core
