#pragma once
// Each function and method of the module states its parameters once, as the
// signature line Python shows for it:
//
//   using CellSig = py::Sig<"cell($self, row, col, value=None)">;
//
// From that line the compiler makes both what binds a call's arguments (the
// names, how many are required, which are positional-only, whether other
// keywords are collected) and the doc string "cell($self, row, col,
// value=None)\n--\n\n" of the PyMethodDef, from which the interpreter takes
// __text_signature__. A name or default written in two places could drift
// apart; here it cannot.
//
// The line is NAME(PARAMS), the parameters separated by ", ":
//   $self         first, in a method's line; not bound (the interpreter
//                 passes the object itself)
//   name          a required parameter
//   name=default  an optional one, nullptr when omitted; the default text
//                 is only shown (it may not contain ", ")
//   /             the parameters before it are positional-only
//   **name        collects the other keywords into a dict; last
// Anything else (a keyword-only `*` included) fails to compile.
//
// Every METH_FASTCALL|METH_KEYWORDS entry runs through py::call, which binds
// the arguments with its Sig under py::guard and hands them to the body.
#include <array>
#include <cstddef>
#include <string_view>

#include "bindings/py/args.h"
#include "bindings/py/compat.h"
#include "bindings/py/errors.h"
#include "bindings/py/types.h"

namespace py {

// A string literal as a template argument.
template <std::size_t N>
struct Text {
  char chars[N]{};
  constexpr Text() = default;
  constexpr Text(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <std::size_t N, std::size_t M>
constexpr Text<N + M - 1> operator+(const Text<N>& a, const Text<M>& b) {
  Text<N + M - 1> r;
  for (std::size_t i = 0; i + 1 < N; ++i) r.chars[i] = a.chars[i];
  for (std::size_t i = 0; i < M; ++i) r.chars[N - 1 + i] = b.chars[i];
  return r;
}

namespace sig_detail {

// The position of `what` in `s`, or npos. (string_view::find compares
// pointers into the template argument with null, which GCC does not
// evaluate at compile time in a sanitizer build.)
constexpr std::size_t index_of(std::string_view s, std::string_view what) {
  for (std::size_t i = 0; i + what.size() <= s.size(); ++i)
    if (s.substr(i, what.size()) == what) return i;
  return std::string_view::npos;
}

constexpr bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// NAME of NAME(PARAMS).
constexpr std::string_view name_of(std::string_view line) {
  const std::size_t open = index_of(line, "(");
  if (open == std::string_view::npos || line.back() != ')' || !is_identifier(line.substr(0, open)))
    throw "a signature line reads NAME(PARAMS)";
  return line.substr(0, open);
}

// Calls f(text) for each parameter of the line, as written.
template <class F>
constexpr void for_each_param(std::string_view line, F f) {
  const std::size_t open = name_of(line).size();
  std::string_view rest = line.substr(open + 1, line.size() - open - 2);
  while (!rest.empty()) {
    const std::size_t comma = index_of(rest, ", ");
    f(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
}

// Calls f(name) for each parameter that is bound, in order.
template <class F>
constexpr void for_each_name(std::string_view line, F f) {
  for_each_param(line, [&](std::string_view p) {
    if (p != "$self" && p != "/" && !p.starts_with("**")) f(p.substr(0, index_of(p, "=")));
  });
}

struct Shape {
  int count = 0;
  int required = 0;
  int positional_only = 0;
  bool var_keywords = false;
  std::size_t names_size = 0;  // the bound names, each with its NUL
};

constexpr Shape parse(std::string_view line) {
  Shape s;
  bool first = true, slash = false, defaults = false;
  for_each_param(line, [&](std::string_view p) {
    if (s.var_keywords) throw "**kwargs comes last";
    if (p == "$self") {
      if (!first) throw "$self comes first";
    } else if (p == "/") {
      if (slash || s.count == 0) throw "one / after the positional-only parameters";
      slash = true;
      s.positional_only = s.count;
    } else if (p.starts_with("**")) {
      if (!is_identifier(p.substr(2))) throw "**NAME";
      s.var_keywords = true;
    } else {
      const std::size_t eq = index_of(p, "=");
      const std::string_view name = p.substr(0, eq);
      if (!is_identifier(name)) throw "a parameter is NAME or NAME=DEFAULT (keyword-only ones are not supported)";
      if (eq != std::string_view::npos) {
        if (eq + 1 == p.size()) throw "a default after =";
        defaults = true;
      } else if (defaults) {
        throw "a required parameter after one with a default";
      } else {
        ++s.required;
      }
      ++s.count;
      s.names_size += name.size() + 1;
    }
    first = false;
  });
  return s;
}

constexpr void put(char* out, std::size_t& pos, std::string_view s) {
  for (char c : s) out[pos++] = c;
}

}  // namespace sig_detail

// The signature of one function, method or type, from its line (see the
// top); Doc is the text __doc__ shows after it, if any.
template <Text Line, Text Doc = "">
struct Sig {
 private:
  static constexpr std::string_view kLine = Line.view();
  static constexpr sig_detail::Shape kShape = sig_detail::parse(kLine);
  static constexpr std::string_view kName = sig_detail::name_of(kLine);

  static constexpr auto kNameChars = [] {
    std::array<char, kName.size() + 1> a{};
    std::size_t pos = 0;
    sig_detail::put(a.data(), pos, kName);
    return a;
  }();
  // The bound names one after the other, each ending with its NUL.
  static constexpr auto kParamChars = [] {
    std::array<char, kShape.names_size + 1> a{};
    std::size_t pos = 0;
    sig_detail::for_each_name(kLine, [&](std::string_view n) {
      sig_detail::put(a.data(), pos, n);
      a[pos++] = '\0';
    });
    return a;
  }();
  static constexpr auto kParams = [] {
    std::array<const char*, (kShape.count > 0 ? kShape.count : 1)> a{};
    std::size_t pos = 0, i = 0;
    sig_detail::for_each_name(kLine, [&](std::string_view n) {
      a[i++] = kParamChars.data() + pos;
      pos += n.size() + 1;
    });
    return a;
  }();
  static constexpr auto kDocChars = [] {
    constexpr std::string_view kSeparator = "\n--\n\n";
    std::array<char, kLine.size() + kSeparator.size() + Doc.view().size() + 1> a{};
    std::size_t pos = 0;
    sig_detail::put(a.data(), pos, kLine);
    sig_detail::put(a.data(), pos, kSeparator);
    sig_detail::put(a.data(), pos, Doc.view());
    return a;
  }();
  // "Owner.NAME()", or "NAME()" without an owner: how errors name the callee.
  template <Text Owner>
  static constexpr auto kDisplayChars = [] {
    constexpr std::string_view kOwner = Owner.view();
    std::array<char, kOwner.size() + (kOwner.empty() ? 0 : 1) + kName.size() + 3> a{};
    std::size_t pos = 0;
    sig_detail::put(a.data(), pos, kOwner);
    if (!kOwner.empty()) sig_detail::put(a.data(), pos, ".");
    sig_detail::put(a.data(), pos, kName);
    sig_detail::put(a.data(), pos, "()");
    return a;
  }();

 public:
  static constexpr int count = kShape.count;
  static constexpr const char* name = kNameChars.data();
  // The PyMethodDef doc (or a type's Py_tp_doc): the line, "\n--\n\n", Doc.
  static constexpr const char* doc = kDocChars.data();
  // What binds the arguments of a call, errors naming the callee as a
  // member of Owner (a class name) or, without one, as a function.
  template <Text Owner>
  static constexpr Signature signature = {
      .display = kDisplayChars<Owner>.data(),
      .names = kParams.data(),
      .count = count,
      .required = kShape.required,
      .positional_only = kShape.positional_only,
      .var_keywords = kShape.var_keywords,
  };
};

// The body of a METH_FASTCALL|METH_KEYWORDS entry: binds the arguments with
// S (errors naming the callee "Owner.NAME()", or "NAME()" without Owner),
// then returns body(params); any C++ exception becomes a Python one
// (py::guard).
template <class S, Text Owner = "", class Body>
PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return guard([&]() -> PyObject* {
    Params<S::count> p(S::template signature<Owner>);
    if (!p.bind(args, nargs, kwnames)) return nullptr;
    return body(p);
  });
}

// The same for a type's tp_new, called with an argument tuple and a keyword
// dict; S is the type's line, "Finder(sheets)", without **kwargs.
template <class S, class Body>
PyObject* call_tuple(PyObject* args, PyObject* kwargs, Body&& body) {
  constexpr const Signature& sig = S::template signature<"">;
  static_assert(!sig.var_keywords, "bind_tuple collects no other keywords");
  return guard([&]() -> PyObject* {
    Params<S::count> p(sig);
    if (!p.bind_tuple(args, kwargs)) return nullptr;
    return body(p);
  });
}

// The PyMethodDef of a METH_FASTCALL|METH_KEYWORDS entry with signature S.
template <class S, class F>
PyMethodDef def(F f) {
  return {S::name, fastcall(f), kFastKw, S::doc};
}

}  // namespace py
