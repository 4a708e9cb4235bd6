#include "common/http/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "common/fileutil.hpp"

namespace tarvo::http::tls {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr memBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Every certificate in a PEM text; stops quietly at the first block that is not one.
std::vector<X509Ptr> parseCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = memBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // OpenSSL fills a certificate's extension cache on first use and reads it back
    // unlocked; filling it here, before any connection thread shares the object,
    // keeps those writes out of concurrent handshakes.
    X509_check_purpose(x, -1, 0);
    out.emplace_back(x);
  }
  ERR_clear_error();  // the loop ends on an expected "no start line"
  return out;
}

}  // namespace

std::string opensslError(const char* fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Result<void> applyProfile(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
    return Error{"setting TLS 1.2: " + opensslError()};
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return Error{"setting cipher suites: " + opensslError()};
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return Error{"setting groups: " + opensslError()};
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  return {};
}

Result<void> loadKeyPair(const std::string& certFile, const std::string& keyFile, KeyPair& out) {
  auto certPem = readFile(certFile);
  if (!certPem) return certPem.err();
  auto keyPem = readFile(keyFile);
  if (!keyPem) return keyPem.err();
  out.chain = parseCertificates(*certPem);
  if (out.chain.empty()) return Error{Code::kInvalid, "no certificate found in " + certFile};
  BioPtr bio = memBio(*keyPem);
  out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!out.key) {
    ERR_clear_error();
    return Error{Code::kInvalid, "no private key found in " + keyFile};
  }
  if (X509_check_private_key(out.chain.front().get(), out.key.get()) != 1) {
    ERR_clear_error();
    return Error{Code::kInvalid, "private key does not match certificate"};
  }
  return {};
}

Result<void> useKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  if (pair.chain.empty() || !pair.key) return Error{Code::kInvalid, "no certificate"};
  if (SSL_CTX_use_certificate(ctx, pair.chain.front().get()) != 1)
    return Error{"using certificate: " + opensslError()};
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    // add1 takes its own reference.
    if (SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()) != 1)
      return Error{"adding chain certificate: " + opensslError()};
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.key.get()) != 1) return Error{"using private key: " + opensslError()};
  if (SSL_CTX_check_private_key(ctx) != 1) return Error{Code::kInvalid, "private key does not match certificate"};
  return {};
}

CaBundle readCaBundle(const std::string& path) {
  CaBundle b;
  auto pem = readFile(path);
  if (!pem) {
    b.readError = pem.error().empty() ? "open " + path + ": unreadable" : pem.error();
    return b;
  }
  b.certs = parseCertificates(*pem);
  return b;
}

Result<std::shared_ptr<const CaBundle>> loadCaBundle(const std::string& path, const CaFileWords& words) {
  auto ca = std::make_shared<CaBundle>(readCaBundle(path));
  if (!ca->readable()) return Error{fmt::format(fmt::runtime(words.unreadable), path, ca->readError)};
  if (ca->certs.empty()) return Error{fmt::format(fmt::runtime(words.empty), path)};
  return std::shared_ptr<const CaBundle>(std::move(ca));
}

X509_STORE* newStore(const CaBundle& bundle) {
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : bundle.certs) X509_STORE_add_cert(store, c.get());  // takes a reference
  ERR_clear_error();  // duplicates in a bundle are harmless
  return store;
}

void requireClientCertificates(SSL_CTX* ctx, const CaBundle& bundle) {
  SSL_CTX_set_cert_store(ctx, newStore(bundle));
  // Names of the acceptable CAs go to the client so it can pick its certificate.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& c : bundle.certs) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

Result<std::shared_ptr<ServerContext>> newServerContext(const KeyPair& pair, const CaBundle* clientCa) {
  auto ctx = std::make_shared<ServerContext>(ServerContext::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  if (auto applied = applyProfile(raw); !applied) return applied.err();
  if (auto used = useKeyPair(raw, pair); !used) return used.err();
  // Session tickets would let a resumed session skip client-certificate checks made
  // under an older configuration; a handshake per connection is cheap here.
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  if (clientCa) requireClientCertificates(raw, *clientCa);
  return ctx;
}

Result<std::shared_ptr<ServerContext>> buildServerTls(const std::string& certFile, const std::string& keyFile,
                                                      const std::string& clientCaFile) {
  KeyPair pair;
  if (auto loaded = loadKeyPair(certFile, keyFile, pair); !loaded)
    return Error{loaded.code(), "caricamento certificato/chiave TLS (" + certFile + " / " + keyFile + "): " + loaded.error()};
  std::shared_ptr<const CaBundle> ca;
  if (!clientCaFile.empty()) {
    auto loaded = loadCaBundle(clientCaFile, {"lettura CA client mTLS ({0}): {1}", "nessun certificato valido trovato in {0}"});
    if (!loaded) return loaded.err();
    ca = *loaded;
  }
  return newServerContext(pair, ca.get());
}

}  // namespace tarvo::http::tls
