#include "common/http/wrappers.hpp"

#include <openssl/crypto.h>

#include "common/log.hpp"

namespace tarvo::http {

Handler enableCORS(Handler next, std::string allowMethods) {
  return [next = std::move(next), allowMethods = std::move(allowMethods)](const Request& req, Response& res) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Methods", allowMethods);
    res.setHeader("Access-Control-Allow-Headers", "Content-Type");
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
    if (auth.required) {
      static constexpr std::string_view kScheme = "Bearer ";
      std::string header = req.header("Authorization");
      if (header.compare(0, kScheme.size(), kScheme) != 0) {
        logLine(fmt::format(fmt::runtime(auth.malformedLog), req.path, req.remoteAddr));
        errorReply(res, 401, auth.malformedReply);
        return;
      }
      // An empty configured token never matches: auth on always implies a token.
      std::string_view presented = std::string_view(header).substr(kScheme.size());
      if (auth.token.empty() || !constantTimeEquals(presented, auth.token)) {
        logLine(fmt::format(fmt::runtime(auth.wrongTokenLog), req.path, req.remoteAddr));
        errorReply(res, 401, auth.wrongTokenReply);
        return;
      }
    }
    if (next) {
      next(req, res);
    } else {
      errorReply(res, 404, "404 page not found");
    }
  };
}

}  // namespace tarvo::http
