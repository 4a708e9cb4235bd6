// Request heads from anyone: the frame reads them under its limits, and a complete one
// goes through query decoding and the bearer check of a protected route.
#include <string_view>

#include "common/http/server.hpp"
#include "common/http/wrappers.hpp"
#include "common/log.hpp"
#include "fuzz/check.hpp"

namespace {

const tarvo::http::Router& router() {
  static const tarvo::http::Router r = [] {
    tarvo::http::BearerAuth auth;
    auth.token = "fuzz-token";
    tarvo::http::Router r;
    r.handle("/api/v1/heartbeat", {}, tarvo::http::corsHeadCheck(tarvo::http::bearerHeadCheck(auth)));
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refusals are logged; kept in memory and dropped after each input, so the log
  // neither floods the output nor grows.
  static std::string sink;
  static bool quiet = (tarvo::Logger::instance().setCapture(&sink), true);
  (void)quiet;
  sink.clear();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto reading = tarvo::http::readHead(bytes, 1 << 20, "192.0.2.1:4000");
  FUZZ_CHECK(!(reading.request && reading.status));
  FUZZ_CHECK(reading.status == 0 || reading.status == 400 || reading.status == 413);
  if (!reading.request) return 0;
  const auto& req = *reading.request;
  FUZZ_CHECK(req.target.compare(0, req.path.size(), req.path) == 0);
  FUZZ_CHECK(req.path.find('?') == std::string::npos);
  FUZZ_CHECK(req.body.empty());
  (void)req.query("vmname");
  (void)req.hasQuery("token");
  tarvo::http::Response res;
  if (router().refuseHead(req, res)) FUZZ_CHECK(res.status == 401);
  return 0;
}
