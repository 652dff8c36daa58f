/*
 * Turns raw fuzz bytes into well-formed text and reads JSON back into a tree that a target can
 * compare with what it expected. JsonReader walks its text with one cursor, pos_, that its private
 * methods move forward, and value calls itself for nested arrays and objects. Parse failures come
 * back as false with the first message kept, while a false FUZZ_CHECK ends the process. The reader
 * shares valid_utf8 with to_utf8, so input and decoded strings meet the same rule.
 */
#pragma once
// Shared pieces of the fuzz targets: input checks, the report of a broken
// invariant, the shortest round-trip digits of a double (from the standard
// library, as the reference) and a small strict JSON reader.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Prints what broke and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void mismatch(const char* what, std::string_view detail) {
  // The view need not end in a zero byte, so its length is passed as the precision of %.*s.
  std::fprintf(stderr, "MISMATCH: %s: [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The do/while shell makes the macro a single statement, usable as an unbraced branch of if/else.
// `detail` is evaluated only when the condition fails.
#define FUZZ_CHECK(cond, detail)                  \
  do {                                            \
    if (!(cond)) ::fuzz::mismatch(#cond, detail); \
  } while (0)

// Well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF):
// what every text reaching the core is, since it comes from Python strings.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up.
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs each length, indexed by n. C0 80 decodes to 0 with n = 2,
    // which is below 0x80 and so refused as overlong.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Any bytes made into valid UTF-8: every byte that does not start a valid
// sequence becomes U+FFFD.
inline std::string to_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xF0) n = 4;
    else if (b >= 0xE0) n = 3;
    else if (b >= 0xC0) n = 2;
    // The lead byte only suggests the length; valid_utf8 decides. For E2 82 41 the three bytes
    // fail together, so E2 and then 82 each become U+FFFD and 41 survives as "A".
    if (i + n <= s.size() && valid_utf8(s.substr(i, n)) && (n > 1 || b < 0x80)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The shortest round-trip digits of a finite, non-zero double and the
// decimal exponent of the first: value = d[0].d[1..] * 10^exponent.
struct Digits {
  std::string digits;
  int exponent = 0;
};

// Without a precision, to_chars gives the fewest digits that read back to v. 125.0 prints as
// 1.25e+02, giving digits "125" and exponent 2; the sign is dropped. Zero, infinities and NaN are
// outside what callers may pass.
inline Digits shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  const std::size_t e = t.find('e');
  Digits d;
  for (char c : t.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  d.exponent = std::atoi(std::string(t.substr(e + 1)).c_str());
  return d;
}

// The significant digits of a plain decimal text ("-0.00120" -> "12").
inline std::string significant(std::string_view t) {
  std::string d;
  for (char c : t)
    if (c >= '0' && c <= '9') d.push_back(c);
  const std::size_t first = d.find_first_not_of('0');
  // No non-zero digit at all, which includes an empty text.
  if (first == std::string::npos) return "0";
  d.erase(0, first);
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

// ---- a small strict JSON reader (RFC 8259) --------------------------------

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the number's token, or the decoded string
  std::vector<Json> items;
  std::vector<std::string> keys;  // an object's members in document order
  std::vector<Json> values;

  // keys and values run in parallel, so the index of a key finds its value. With a repeated key
  // the first one wins; an absent key gives nullptr.
  const Json* get(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // The whole text as one value, or nullptr with error() set.
  std::unique_ptr<Json> read() {
    auto v = std::make_unique<Json>();
    if (!value(*v, 0)) return nullptr;
    // No method skips blanks, so even a newline after the value is refused here.
    if (pos_ != s_.size()) return fail("text after the value");
    return v;
  }
  const std::string& error() const { return error_; }
  std::size_t position() const { return pos_; }

 private:
  // Keeps only the first message, so a general one from a caller, such as "expected a key", does
  // not hide the precise cause found deeper down.
  std::nullptr_t fail(const char* what) {
    if (error_.empty()) error_ = what;
    return nullptr;
  }
  bool bad(const char* what) {
    fail(what);
    return false;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return bad("bad literal");
    pos_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool value(Json& out, int depth) {
    // Bounds the recursion: the root has depth 0 and a value at depth 201 is refused.
    if (depth > 200) return bad("too deep");
    if (pos_ >= s_.size()) return bad("unexpected end");
    switch (s_[pos_]) {
      case 'n': out.kind = Json::Kind::Null; return literal("null");
      case 't':
        out.kind = Json::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = Json::Kind::Bool;
        out.boolean = false;
        return literal("false");
      case '"': out.kind = Json::Kind::String; return string(out.text);
      case '[': {
        out.kind = Json::Kind::Array;
        ++pos_;
        // The empty array is settled here, so after a comma a value is required: [1,] reaches
        // number() at the bracket and fails.
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        for (;;) {
          // The element is parsed in place; the reference stays valid because the nested call
          // grows only the element's own lists.
          out.items.emplace_back();
          if (!value(out.items.back(), depth + 1)) return false;
          if (pos_ >= s_.size()) return bad("unterminated array");
          if (s_[pos_] == ']') return ++pos_, true;
          if (s_[pos_] != ',') return bad("expected , in array");
          ++pos_;
        }
      }
      case '{': {
        out.kind = Json::Kind::Object;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        for (;;) {
          std::string key;
          if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) return bad("expected a key");
          if (pos_ >= s_.size() || s_[pos_] != ':') return bad("expected :");
          ++pos_;
          // Repeated keys are kept, so a caller comparing `keys` can see them.
          out.keys.push_back(std::move(key));
          out.values.emplace_back();
          if (!value(out.values.back(), depth + 1)) return false;
          if (pos_ >= s_.size()) return bad("unterminated object");
          if (s_[pos_] == '}') return ++pos_, true;
          if (s_[pos_] != ',') return bad("expected , in object");
          ++pos_;
        }
      }
      default: out.kind = Json::Kind::Number; return number(out.text);
    }
  }

  bool number(std::string& token) {
    const std::size_t begin = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !digit(s_[pos_])) return bad("bad number");
    // A leading zero ends the integer part. For 01 the token is "0", and the caller then refuses
    // the left-over 1.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return bad("bad fraction");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !digit(s_[pos_])) return bad("bad exponent");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    // The token is kept as written, so callers can check the spelling as well as the value.
    token.assign(s_.substr(begin, pos_ - begin));
    return true;
  }

  // Each multi-byte branch puts the high bits in the lead byte and six bits in each byte after it:
  // U+20AC becomes E2 82 AC.
  static void put_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool hex4(char32_t& cp) {
    if (pos_ + 4 > s_.size()) return bad("short \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[pos_++];
      cp <<= 4;
      if (digit(c)) cp |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<char32_t>(c - 'A' + 10);
      else return bad("bad \\u escape");
    }
    return true;
  }

  // Expects pos_ on the opening quote and, on success, leaves it just past the closing one.
  bool string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        // Raw bytes were copied as they came, so the whole string is judged once at its end.
        return valid_utf8(out) || bad("string is not UTF-8");
      }
      if (c < 0x20) return bad("raw control character in string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) break;
      switch (s_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low;
            if (s_.substr(pos_, 2) != "\\u") return bad("lone high surrogate");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return bad("bad low surrogate");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return bad("lone low surrogate");
          }
          put_utf8(out, cp);
          break;
        }
        default: return bad("bad escape");
      }
    }
    return bad("unterminated string");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace fuzz
