#pragma once
// Error values of the core library. Operations that can fail for reasons the
// caller controls (a pattern that does not compile, a text that is not a
// coordinate) return Result<T>; the binding layer turns the error into an
// exception. Broken assumptions throw C++ exceptions instead.
#include <string>
#include <utility>
#include <variant>

namespace core {

struct Error {
  enum class Kind { Pattern, Coordinate, Xlsx };
  Kind kind;
  std::string message;
};

template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace core
