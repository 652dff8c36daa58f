#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/search/pattern.h"

#include <pcre2.h>

#include <new>
#include <string>
#include <utility>

namespace core {

namespace {

constexpr std::size_t kJitStackStart = 32 * 1024;
// Reserved address space per thread; pages are committed only when a deep
// match touches them.
constexpr std::size_t kJitStackMax = 1024 * 1024;

// Matching scratch of one thread. None of it depends on the pattern: the
// match data holds a single offset pair (a match is still reported, with
// return code 0, when a pattern has more groups), and the backtracking limit
// is the same for every pattern.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_jit_stack* stack = nullptr;

  bool init() noexcept {
    context = pcre2_match_context_create(nullptr);
    data = pcre2_match_data_create(1, nullptr);
    if (!context || !data) return false;
    pcre2_set_match_limit(context, kPatternMatchLimit);
    // Without a stack of our own the JIT uses 32 KiB of machine stack; the
    // interpreter retry in matches() covers either case, this only makes the
    // retry rarer.
    stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    return true;
  }
  void release() noexcept {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    data = nullptr;
    context = nullptr;
    stack = nullptr;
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

Pattern::Pattern(Pattern&& o) noexcept : code_(std::exchange(o.code_, nullptr)), jit_(o.jit_) {}

Pattern& Pattern::operator=(Pattern&& o) noexcept {
  if (this != &o) {
    pcre2_code_free(code_);
    code_ = std::exchange(o.code_, nullptr);
    jit_ = o.jit_;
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
    const int rc = pcre2_jit_match(code_, text, subject.size(), 0, 0, s.data, s.context);
    if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc >= 0;
  }
  const int rc = pcre2_match(code_, text, subject.size(), 0, PCRE2_NO_JIT | PCRE2_NO_UTF_CHECK, s.data, s.context);
  if (jit_) {
    // The interpreter keeps its backtracking frames in the match data, and a
    // subject deep enough to exhaust the JIT stack leaves a large block
    // there; start the thread afresh rather than carry it around.
    if (pcre2_match_data* fresh = pcre2_match_data_create(1, nullptr)) {
      pcre2_match_data_free(s.data);
      s.data = fresh;
    }
  }
  return rc >= 0;
}

Result<Pattern> compile_plain_pattern(std::string_view text) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.empty() ? "" : text.data()), text.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
  if (!compiled) {
    // Running out of memory or exceeding the size of compiled code are not
    // faults at a position of the pattern.
    if (code == PCRE2_ERROR_HEAP_FAILED || code == PCRE2_ERROR_PATTERN_TOO_LARGE)
      return compile_error(error_detail(code));
    return Error{Error::Kind::Pattern,
                 "Parsing error at position " + std::to_string(offset) + ": " + error_detail(code)};
  }
  const int jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  if (jit == 0) {
    // A pattern starting with (*NO_JIT) compiles "successfully" without
    // machine code; pcre2_jit_match would then fail on every subject.
    std::size_t jit_size = 0;
    pcre2_pattern_info(compiled, PCRE2_INFO_JITSIZE, &jit_size);
    return Pattern(compiled, jit_size != 0);
  }
  // A library built without JIT support still matches through the interpreter.
  if (jit == PCRE2_ERROR_JIT_BADOPTION) return Pattern(compiled, false);
  pcre2_code_free(compiled);
  return compile_error(error_detail(jit));
}

Result<Pattern> compile_cell_pattern(std::string_view user_text) {
  std::string text;
  text.reserve(user_text.size() + 4);
  text.append("(?i)").append(user_text);
  return compile_plain_pattern(text);
}

}  // namespace core
