#pragma once
// The system's one TLS profile, for servers and clients alike: TLS 1.2 only, four ECDHE
// AES-GCM suites, groups P-256 and P-384, optional client certificates against a CA
// bundle. Every function reports problems as error text so each service can word its
// own fatal message around it.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tarvo::http::tls {

// OpenSSL names of 0xC02B, 0xC02C, 0xC02F, 0xC030, in that order.
inline constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
inline constexpr const char* kGroups = "P-256:P-384";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Applies versions, suites and groups to a context (server or client).
Result<void> applyProfile(SSL_CTX* ctx);

// Certificate chain plus key, parsed from PEM files and checked to match.
struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
};
// Error text names the file and the reason ("open /x: No such file or directory",
// "no certificate found in /x", "private key does not match certificate", ...).
Result<void> loadKeyPair(const std::string& certFile, const std::string& keyFile, KeyPair& out);
// Installs the pair on a context.
Result<void> useKeyPair(SSL_CTX* ctx, const KeyPair& pair);

// A CA bundle: every PEM certificate of a file. readError is set when the file could not
// be read; certs is empty when it held no certificate.
struct CaBundle {
  std::string readError;
  std::vector<X509Ptr> certs;
  bool readable() const { return readError.empty(); }
};
CaBundle readCaBundle(const std::string& path);

// How a program words the two ways a CA file fails: "{0}" is the file, "{1}" the reason
// it could not be read.
struct CaFileWords {
  std::string unreadable = "CA file {0}: {1}";
  std::string empty = "no certificate found in {0}";
};
// A CA file that must be readable and hold at least one certificate.
[[nodiscard]] Result<std::shared_ptr<const CaBundle>> loadCaBundle(const std::string& path,
                                                                   const CaFileWords& words = {});

// A fresh store holding only these certificates (never the system's).
X509_STORE* newStore(const CaBundle& bundle);

// Server side: every client must present a certificate that verifies against bundle.
void requireClientCertificates(SSL_CTX* ctx, const CaBundle& bundle);

using ServerContext = boost::asio::ssl::context;

// Server context with the profile and the key pair; clientCa may be null (no client
// certificates asked for).
Result<std::shared_ptr<ServerContext>> newServerContext(const KeyPair& pair, const CaBundle* clientCa);

// The service settings of the agent and the proxy: the key pair from certFile/keyFile and,
// when clientCaFile is non-empty, client certificates required against that bundle; the
// error is the services' own text when a file is unusable.
Result<std::shared_ptr<ServerContext>> buildServerTls(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& clientCaFile);

// The last OpenSSL error queue as text (and clears it); fallback when empty.
std::string opensslError(const char* fallback = "unknown TLS error");

}  // namespace tarvo::http::tls
