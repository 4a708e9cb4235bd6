#pragma once
// The one error value of the system: a value or the message of what went wrong.
//
//   Result<int> parsePort(std::string_view s);
//   auto r = parsePort(s);
//   if (!r) return Error{"bad port: " + r.error()};
//   use(*r);
//
// Result<void> carries only the failure. Messages are the text a caller logs or answers
// with, so they are worded for people, not codes.

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvo {

struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T valueOr(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Empty when ok.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).message;
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e.message)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

// Drops a value whose type asks to be used, on purpose. The reason says why nothing is
// lost, and the call keeps every deliberate drop easy to find.
template <typename T>
void ignoreResult(T&& /*value*/, std::string_view /*reason*/) {}

// Bridges the older "empty text means success" returns.
inline Result<void> resultOf(std::string errorText) {
  if (errorText.empty()) return {};
  return Error{std::move(errorText)};
}

}  // namespace tarvo
