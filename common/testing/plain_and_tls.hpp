#pragma once
// The frame's suites that run over plain HTTP and over TLS alike.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "common/http/server.hpp"
#include "common/http/tls.hpp"
#include "common/testing/test_pki.hpp"

namespace tarvo::testing {

// A suite run once over plain HTTP and once over TLS (the parameter), on a loopback
// server whose certificate comes from one PKI per suite.
class PlainAndTlsServer : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { pki = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  bool tlsOn() const { return GetParam(); }
  std::shared_ptr<http::tls::ServerContext> serverTls() const {
    if (!tlsOn()) return nullptr;
    http::tls::KeyPair pair;
    EXPECT_EQ(http::tls::loadKeyPair(pki->crt("server"), pki->key("server"), pair).error(), "");
    auto ctxMade = http::tls::newServerContext(pair, nullptr);
    EXPECT_EQ(ctxMade.error(), "");
    auto ctx = ctxMade.valueOr(nullptr);
    return ctx;
  }
  http::ServerOptions options() const { return http::ServerOptions{.address = "127.0.0.1:0", .tls = serverTls()}; }
  static inline TestPki* pki = nullptr;
};

// Raises the soft open-file limit to the hard one; whether that allows need descriptors.
inline bool raiseOpenFiles(rlim_t need) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur >= need;
}

}  // namespace tarvo::testing
