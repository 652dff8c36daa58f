#pragma once
// Compiled search patterns over PCRE2 (8-bit code units, UTF mode).
//
// A Pattern is compiled once per search call and then shared read-only by
// every worker of the scan. Matching needs mutable scratch (match data, a
// match context carrying the backtracking limit, a JIT stack); that scratch
// is independent of the pattern and lives once per thread, so matches() is
// safe to call from any number of threads at once.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

struct pcre2_real_code_8;

namespace core {

// Backtracking steps allowed per subject; a subject that needs more counts
// as not matching.
inline constexpr unsigned kPatternMatchLimit = 1'000'000;

// Memory one match may use, whichever engine runs it; a subject that needs
// more counts as not matching, like one that needs too many steps. Each
// matching thread holds at most one such block at a time and gives it back
// when the match ends, so a scan on the whole pool stays within a few times
// these figures.
//  - the JIT stack each thread keeps for every match (pages are committed
//    only when a deep match reaches them);
inline constexpr std::size_t kPatternJitStack = 1024 * 1024;
//  - the larger JIT stack a subject that exhausted the first one gets, made
//    for that one match and unmapped after it;
inline constexpr std::size_t kPatternDeepJitStack = 8 * 1024 * 1024;
//  - the interpreter's backtracking frames (in KiB, as the engine counts
//    them), for patterns without machine code and as the last attempt;
inline constexpr unsigned kPatternHeapLimitKiB = 4 * 1024;
//  - and the number of those frames, which bounds the same memory when
//    frames are small.
inline constexpr unsigned kPatternDepthLimit = 50'000;

class Pattern {
 public:
  Pattern(Pattern&& o) noexcept;
  Pattern& operator=(Pattern&& o) noexcept;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern();

  // True when the pattern matches somewhere in subject, which must be valid
  // UTF-8. Every matching failure (no match, the step, memory or depth
  // limits above, any engine error) is false. When the JIT runs out of
  // stack the subject is matched again on the deep stack, then by the
  // interpreter. Throws std::bad_alloc only when the calling thread's
  // scratch cannot be allocated.
  bool matches(std::string_view subject) const;

  // False when no text made only of the (ASCII) characters of `alphabet`,
  // the empty text included, can match: the pattern cannot match the empty
  // text, and every match starts with a character it can start with, none
  // of which is in the alphabet. True when one may, or when the compiled
  // pattern does not tell which characters a match starts with. Lets a
  // search pass over values whose text form is made of few characters
  // (numbers, dates) without forming the text.
  bool may_match_within(std::string_view alphabet) const noexcept;

 private:
  friend Result<Pattern> compile_plain_pattern(std::string_view text);
  Pattern(pcre2_real_code_8* code, bool jit) noexcept;

  pcre2_real_code_8* code_ = nullptr;
  bool jit_ = false;
  // What the compiled pattern says about the start of its matches: whether
  // one can be empty, and the ASCII characters a non-empty one can start
  // with (all of them when that is not known).
  bool matches_empty_ = true;
  bool starts_known_ = false;
  std::uint64_t starts_[2] = {};
};

// Compiles text unchanged with UTF, UCP (Unicode classes and case folding)
// and DOLLAR_ENDONLY ("$" is the end of the subject only), then JIT-compiles
// it. A pattern the JIT cannot translate (one using \C, which splits UTF-8
// characters) or cannot translate now is matched by the interpreter instead:
// machine code only makes matching faster. Errors:
//   "Parsing error at position N: <detail>"  N is the byte offset in text
//   "Error compiling regex: <detail>"        out of memory, pattern too large
Result<Pattern> compile_plain_pattern(std::string_view text);

// The cell-search form: "(?i)" followed by the user's text, so matching is
// case-insensitive unless the pattern turns that off itself. Error positions
// count the four prefix bytes.
Result<Pattern> compile_cell_pattern(std::string_view user_text);

}  // namespace core
