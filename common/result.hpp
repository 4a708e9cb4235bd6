#pragma once
// The one error value of the system: a value, or what went wrong as a kind and a message.
//
//   Result<int> parsePort(std::string_view s);
//   auto r = parsePort(s);
//   if (!r) return Error{"bad port: " + r.error()};
//   use(*r);
//
// Result<void> carries only the failure. Messages are the text a caller logs or answers
// with, so they are worded for people; the code is for callers that act on the kind of
// failure (an HTTP status, a lost role) instead of matching text.

#include <cassert>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvo {

enum class Code : unsigned char {
  kInternal,     // no more telling kind; what Error{"text"} carries
  kNotFound,
  kExists,
  kInvalid,      // the input itself is wrong; retrying it the same way fails again
  kUnavailable,  // busy, unreachable or timed out; another try may work
  kRoleLost,     // the master role was lost, so nothing was written
  kPermission,
  kNoSpace,
};

struct Error {
  Code code = Code::kInternal;
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(Code c, std::string text) : code(c), message(std::move(text)) {}
};

// The kind of an errno value; anything without a closer kind is internal.
inline Code codeFromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Code::kNotFound;
    case EEXIST:
      return Code::kExists;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
      return Code::kInvalid;
    case EAGAIN:
    case EBUSY:
    case EINTR:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return Code::kUnavailable;
    case EACCES:
    case EPERM:
    case EROFS:
      return Code::kPermission;
    case ENOSPC:
    case EDQUOT:
      return Code::kNoSpace;
    default:
      return Code::kInternal;
  }
}

inline Error errnoError(int err, std::string text) { return Error{codeFromErrno(err), std::move(text)}; }

namespace detail {
inline const Error& noError() {
  static const Error none;
  return none;
}
}  // namespace detail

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

  // The failure; an empty internal one when ok.
  const Error& err() const { return ok() ? detail::noError() : std::get<1>(v_); }
  Code code() const { return err().code; }
  bool is(Code c) const { return !ok() && code() == c; }
  // The message; empty when ok.
  const std::string& error() const { return err().message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : failed_(true), error_(std::move(e)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& err() const { return error_; }
  Code code() const { return error_.code; }
  bool is(Code c) const { return failed_ && error_.code == c; }
  const std::string& error() const { return error_.message; }

 private:
  bool failed_ = false;
  Error error_;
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
