#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/search/pattern.h"

#include <pcre2.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace core {

namespace {

constexpr std::size_t kJitStackStart = 32 * 1024;

// The interpreter keeps its backtracking frames in the match data between
// matches. Up to this many bytes of match data (the first frame vector
// included) stay with the thread; after a match that grew it further, the
// thread starts again with a fresh match data.
constexpr std::size_t kKeptMatchData = 64 * 1024;

// Matching scratch of one thread. None of it depends on the pattern: the
// match data holds a single offset pair (a match is still reported, with
// return code 0, when a pattern has more groups), and the limits are the
// same for every pattern.
struct Scratch {
  pcre2_general_context* general = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;
  // Bytes the match data holds now, counted by the allocator below.
  std::size_t data_bytes = 0;

  // The match data's allocator: malloc with the size kept in front of the
  // block (16 bytes, so the block keeps malloc's alignment).
  static constexpr std::size_t kHeader = 16;
  static void* allocate(PCRE2_SIZE n, void* self) noexcept {
    void* raw = std::malloc(n + kHeader);
    if (!raw) return nullptr;
    std::memcpy(raw, &n, sizeof n);
    static_cast<Scratch*>(self)->data_bytes += n;
    return static_cast<char*>(raw) + kHeader;
  }
  static void deallocate(void* p, void* self) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - kHeader;
    PCRE2_SIZE n;
    std::memcpy(&n, raw, sizeof n);
    static_cast<Scratch*>(self)->data_bytes -= n;
    std::free(raw);
  }

  bool init() noexcept {
    general = pcre2_general_context_create(&Scratch::allocate, &Scratch::deallocate, this);
    context = pcre2_match_context_create(nullptr);
    if (!general || !context) return false;
    data = pcre2_match_data_create(1, general);
    if (!data) return false;
    pcre2_set_match_limit(context, kPatternMatchLimit);
    pcre2_set_heap_limit(context, kPatternHeapLimitKiB);
    pcre2_set_depth_limit(context, kPatternDepthLimit);
    // Without a stack of our own the JIT uses 32 KiB of machine stack; the
    // retries in matches() cover either case, this only makes them rarer.
    stack = pcre2_jit_stack_create(kJitStackStart, kPatternJitStack, nullptr);
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    return true;
  }
  void release() noexcept {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_general_context_free(general);
    data = nullptr;
    context = nullptr;
    stack = nullptr;
    general = nullptr;
  }

  // After an interpreter match: gives back frames beyond what is kept.
  void trim() noexcept {
    if (data_bytes <= kKeptMatchData) return;
    if (pcre2_match_data* fresh = pcre2_match_data_create(1, general)) {
      pcre2_match_data_free(data);
      data = fresh;
    }
  }
};

// The hot path reads a trivially initialised pointer; the owning object,
// whose destructor frees the scratch when the thread ends, is touched only on
// the first match of a thread.
thread_local Scratch* t_scratch = nullptr;

struct ScratchOwner {
  Scratch scratch;
  ~ScratchOwner() {
    scratch.release();
    t_scratch = nullptr;
  }
};

Scratch* make_thread_scratch() {
  thread_local ScratchOwner owner;
  if (!owner.scratch.init()) {
    owner.scratch.release();
    throw std::bad_alloc();
  }
  t_scratch = &owner.scratch;
  return t_scratch;
}

inline Scratch& thread_scratch() {
  Scratch* s = t_scratch;
  return s ? *s : *make_thread_scratch();
}

std::string error_detail(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

Error compile_error(const std::string& detail) {
  return Error{Error::Kind::Pattern, "Error compiling regex: " + detail};
}

}  // namespace

Pattern::Pattern(pcre2_code* code, bool jit) noexcept : code_(code), jit_(jit) {
  std::uint32_t empty = 1, type = 0;
  if (pcre2_pattern_info(code_, PCRE2_INFO_MATCHEMPTY, &empty) != 0) empty = 1;
  matches_empty_ = empty != 0;
  if (pcre2_pattern_info(code_, PCRE2_INFO_FIRSTCODETYPE, &type) != 0) return;
  auto add = [this](std::uint32_t c) { starts_[c >> 6] |= std::uint64_t{1} << (c & 63); };
  if (type == 1) {
    // One code unit starts every match. Cell patterns are caseless, and the
    // unit is reported in one case only, so an ASCII letter counts in both.
    // A unit beyond ASCII may be the first byte of a character with an
    // ASCII case partner (the Kelvin sign and "k"): nothing is known then.
    std::uint32_t unit = 0;
    if (pcre2_pattern_info(code_, PCRE2_INFO_FIRSTCODEUNIT, &unit) != 0 || unit >= 0x80) return;
    add(unit);
    if ((unit | 0x20) >= 'a' && (unit | 0x20) <= 'z') add(unit ^ 0x20);
    starts_known_ = true;
  } else if (type == 0) {
    // A set of code units starts every match, when the engine found one.
    const std::uint8_t* bitmap = nullptr;
    if (pcre2_pattern_info(code_, PCRE2_INFO_FIRSTBITMAP, &bitmap) != 0 || !bitmap) return;
    for (std::uint32_t c = 0; c < 0x80; ++c)
      if (bitmap[c >> 3] & (1u << (c & 7))) add(c);
    starts_known_ = true;
  }
}

Pattern::Pattern(Pattern&& o) noexcept
    : code_(std::exchange(o.code_, nullptr)),
      jit_(o.jit_),
      matches_empty_(o.matches_empty_),
      starts_known_(o.starts_known_),
      starts_{o.starts_[0], o.starts_[1]} {}

Pattern& Pattern::operator=(Pattern&& o) noexcept {
  if (this != &o) {
    pcre2_code_free(code_);
    code_ = std::exchange(o.code_, nullptr);
    jit_ = o.jit_;
    matches_empty_ = o.matches_empty_;
    starts_known_ = o.starts_known_;
    starts_[0] = o.starts_[0];
    starts_[1] = o.starts_[1];
  }
  return *this;
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::matches(std::string_view subject) const {
  Scratch& s = thread_scratch();
  // An empty view may carry a null pointer, which this library version
  // rejects even with length 0.
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? "" : subject.data());
  if (jit_) {
    int rc = pcre2_jit_match(code_, text, subject.size(), 0, 0, s.data, s.context);
    if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc >= 0;
    // The JIT needs far less memory per backtracking step than the
    // interpreter, so a deeper stack for this one match is tried first. It
    // is unmapped right after, so a deep subject leaves nothing behind.
    if (pcre2_jit_stack* deep = pcre2_jit_stack_create(kJitStackStart, kPatternDeepJitStack, nullptr)) {
      pcre2_jit_stack_assign(s.context, nullptr, deep);
      rc = pcre2_jit_match(code_, text, subject.size(), 0, 0, s.data, s.context);
      pcre2_jit_stack_assign(s.context, nullptr, s.stack);
      pcre2_jit_stack_free(deep);
      if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc >= 0;
    }
  }
  const int rc = pcre2_match(code_, text, subject.size(), 0, PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK, s.data, s.context);
  s.trim();
  return rc >= 0;
}

bool Pattern::may_match_within(std::string_view alphabet) const noexcept {
  if (matches_empty_ || !starts_known_) return true;
  for (const char ch : alphabet) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (starts_[c >> 6] >> (c & 63)) & 1) return true;
  }
  return false;
}

Result<Pattern> compile_plain_pattern(std::string_view text) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data()), text.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
  if (!compiled) {
    // Running out of memory or exceeding the size of compiled code are not
    // faults at a position of the pattern.
    if (code == PCRE2_ERROR_HEAP_FAILED || code == PCRE2_ERROR_PATTERN_TOO_LARGE)
      return compile_error(error_detail(code));
    return Error{Error::Kind::Pattern,
                 "Parsing error at position " + std::to_string(offset) + ": " + error_detail(code)};
  }
  // The interpreter takes over whenever machine code cannot be had: a
  // library built without JIT support, a pattern the JIT does not translate
  // (\C in UTF mode, reported as a memory failure) or a real shortage of
  // executable memory. The pattern itself compiled, so it is not an error.
  if (pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) != 0) return Pattern(compiled, false);
  // A pattern starting with (*NO_JIT) compiles "successfully" without
  // machine code; pcre2_jit_match would then fail on every subject.
  std::size_t jit_size = 0;
  pcre2_pattern_info(compiled, PCRE2_INFO_JITSIZE, &jit_size);
  return Pattern(compiled, jit_size != 0);
}

Result<Pattern> compile_cell_pattern(std::string_view user_text) {
  std::string text;
  text.reserve(user_text.size() + 4);
  text.append("(?i)").append(user_text);
  return compile_plain_pattern(text);
}

}  // namespace core
