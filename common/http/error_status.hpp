#pragma once
// The one mapping from an error's kind to the HTTP status a service answers it with.
// Apart from message.hpp so that result.hpp stays free of HTTP and this stays free of
// the frame.

#include "common/result.hpp"

namespace tarvo::http {

inline int statusFor(Code code) {
  switch (code) {
    case Code::kNotFound:
      return 404;
    case Code::kExists:
      return 409;
    case Code::kInvalid:
      return 400;
    case Code::kPermission:
      return 403;
    case Code::kNoSpace:
      return 507;
    case Code::kUnavailable:
    case Code::kRoleLost:
      return 503;
    case Code::kInternal:
      break;
  }
  return 500;
}

}  // namespace tarvo::http
