#pragma once
// Keys and X.509 certificates of the cluster CA and of the hosts, on OpenSSL 3.
// Failures come back as error texts (empty string or engaged optional on success).

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tarvo::pki {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

inline constexpr int kCaKeyBits = 4096;
inline constexpr int kHostKeyBits = 2048;
inline constexpr const char* kOrganization = "Tarvo-HV";
inline constexpr const char* kCaCommonName = "Tarvo-HV Internal CA";

// Subject alternative names of a host certificate. The name is always a DNS name,
// even when it looks like an address; extras go to the IP list when they parse as an
// IPv4 or IPv6 address and to the DNS list otherwise, each in argument order.
struct SanLists {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};
SanLists splitSans(const std::string& name, const std::vector<std::string>& extras);

// The raw bytes of an IP address text (4 or 16), or nullopt when it is not one.
// IPv4-mapped IPv6 addresses come back as their 4 IPv4 bytes.
std::optional<std::string> parseIp(const std::string& text);

// Not before five minutes ago, not after 825 calendar days (local time) from now.
struct Validity {
  int64_t notBefore = 0;
  int64_t notAfter = 0;
};
Validity validityWindow(int64_t now);

struct CertAuthority {
  X509Ptr cert;
  PkeyPtr key;
};

Result<PkeyPtr> generateRsaKey(int bits);
// A uniformly random integer in [0, 2^128) from the cryptographic random source.
Result<BnPtr> randomSerial();

Result<X509Ptr> buildCaCertificate(EVP_PKEY* key, const BIGNUM* serial, int64_t now);
Result<X509Ptr> buildHostCertificate(const std::string& name, const std::vector<std::string>& extras,
                                     EVP_PKEY* key, const BIGNUM* serial, const CertAuthority& ca, int64_t now);

// PEM texts: "RSA PRIVATE KEY" (PKCS #1) and "CERTIFICATE".
std::string privateKeyPem(EVP_PKEY* key);
std::string certificatePem(X509* cert);

// A PEM file holds one key or certificate: a few kilobytes.
inline constexpr size_t kMaxPemFileBytes = 1024 * 1024;

// A certificate: published by rename, an existing file's bits, owner and group kept.
// Keys and tokens go through writeSecretFile.
Result<void> writePublicPkiFile(const std::string& path, const std::string& pem);

// Reads the first PEM block of each file: a certificate and a PKCS #1 RSA key.
Result<CertAuthority> loadCa(const std::string& certPath, const std::string& keyPath);

// New key, serial and certificate signed by the CA; writes the key (0600 when created,
// a secret) and then the certificate (0644 when created).
Result<void> issueCertificate(const std::string& name, const std::vector<std::string>& extras,
                              const CertAuthority& ca, const std::string& certPath, const std::string& keyPath,
                              int64_t now);

// The pending OpenSSL errors as one text, emptying the queue.
std::string opensslErrors(const std::string& fallback);

}  // namespace tarvo::pki
