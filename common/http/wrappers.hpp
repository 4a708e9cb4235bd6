#pragma once
// Request wrappers shared by the services: CORS and the bearer-token check.

#include <string>
#include <string_view>

#include "common/http/message.hpp"

namespace tarvo::http {

// Sets the three CORS headers on every answer; an OPTIONS request is answered 200 with
// no body at once, without reaching next.
Handler enableCORS(Handler next, std::string allowMethods = "POST, GET, OPTIONS");

// Constant-time equality (lengths may leak, contents do not).
bool constantTimeEquals(std::string_view a, std::string_view b);

struct BearerAuth {
  bool required = true;
  std::string token;
  // Log formats take the request path and the client address ("{}" twice); replies are
  // sent as error replies with status 401. The defaults are the daemon's and the proxy's.
  std::string malformedLog = "[SECURITY] Richiesta a {} da {} respinta: autenticazione non valida.";
  std::string malformedReply = "{\"error\": \"autenticazione richiesta\"}";
  std::string wrongTokenLog = "[SECURITY] Richiesta a {} da {} respinta: autenticazione non valida.";
  std::string wrongTokenReply = "{\"error\": \"autenticazione richiesta\"}";
};

// The header must be "Bearer " (exact case, one blank) plus the token, unchanged.
// Every refusal logs one line and answers 401.
Handler requireBearer(BearerAuth auth, Handler next);

// The same check on the head alone (Router::handle's check), so that a client without
// the token is answered before it sends its body.
HeadCheck bearerHeadCheck(BearerAuth auth);
// The head check of a route wrapped in enableCORS: OPTIONS passes (it never reaches the
// inner check), refusals carry the CORS headers.
HeadCheck corsHeadCheck(HeadCheck check, std::string allowMethods = "POST, GET, OPTIONS");

}  // namespace tarvo::http
