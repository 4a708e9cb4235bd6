#include "common/http/wrappers.hpp"

#include <openssl/crypto.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"

namespace tarvo::http {

namespace {

void setCorsHeaders(Response& res, const std::string& allowMethods) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Methods", allowMethods);
  res.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

// True when the request is refused; the refusal is logged and answered in res.
bool refuseBearer(const BearerAuth& auth, const Request& req, Response& res) {
  if (!auth.required) return false;
  static constexpr std::string_view kScheme = "Bearer ";
  std::string header = req.header("Authorization");
  if (header.compare(0, kScheme.size(), kScheme) != 0) {
    refusalLog().write(auth.malformedLog,
                       fmt::format(fmt::runtime(auth.malformedLog), logValue(req.path), req.remoteAddr));
    errorReply(res, 401, auth.malformedReply);
    return true;
  }
  // An empty configured token never matches: auth on always implies a token.
  std::string_view presented = std::string_view(header).substr(kScheme.size());
  if (auth.token.empty() || !constantTimeEquals(presented, auth.token)) {
    refusalLog().write(auth.wrongTokenLog,
                       fmt::format(fmt::runtime(auth.wrongTokenLog), logValue(req.path), req.remoteAddr));
    errorReply(res, 401, auth.wrongTokenReply);
    return true;
  }
  return false;
}

}  // namespace

Handler enableCORS(Handler next, std::string allowMethods) {
  return [next = std::move(next), allowMethods = std::move(allowMethods)](const Request& req, Response& res) {
    setCorsHeaders(res, allowMethods);
    if (req.method == "OPTIONS") {
      res.status = 200;
      res.body.clear();
      return;
    }
    if (next) {
      next(req, res);
    } else {
      errorReply(res, 404, "404 page not found");
    }
  };
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Handler requireBearer(BearerAuth auth, Handler next) {
  return [auth = std::move(auth), next = std::move(next)](const Request& req, Response& res) {
    if (refuseBearer(auth, req, res)) return;
    if (next) {
      next(req, res);
    } else {
      errorReply(res, 404, "404 page not found");
    }
  };
}

HeadCheck bearerHeadCheck(BearerAuth auth) {
  return [auth = std::move(auth)](const Request& head, Response& res) { return refuseBearer(auth, head, res); };
}

HeadCheck corsHeadCheck(HeadCheck check, std::string allowMethods) {
  return [check = std::move(check), allowMethods = std::move(allowMethods)](const Request& head, Response& res) {
    if (head.method == "OPTIONS" || !check) return false;
    setCorsHeaders(res, allowMethods);
    if (check(head, res)) return true;
    res = Response{};
    return false;
  };
}

}  // namespace tarvo::http
