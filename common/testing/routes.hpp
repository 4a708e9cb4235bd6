#pragma once
// A handler of a route table as its router serves it, method rule included but without
// the service's guard, for tests that call handlers directly.

#include <gtest/gtest.h>

#include <type_traits>

#include "common/http/router.hpp"

namespace tarvo::testing {

template <typename Ctx>
http::Handler routed(const http::Routes<Ctx>& table,
                     void (*fn)(std::type_identity_t<Ctx>&, const http::Request&, http::Response&),
                     std::type_identity_t<Ctx>& ctx) {
  using Fn = void (*)(Ctx&, const http::Request&, http::Response&);
  for (const auto& r : table) {
    const Fn* f = r.handler.template target<Fn>();
    if (f && *f == fn)
      return http::withMethods(
          r.methods, [&ctx, fn](const http::Request& req, http::Response& res) { fn(ctx, req, res); },
          r.wrongMethod);
  }
  ADD_FAILURE() << "handler not in the route table";
  return [&ctx, fn](const http::Request& req, http::Response& res) { fn(ctx, req, res); };
}

}  // namespace tarvo::testing
