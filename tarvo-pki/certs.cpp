#include "tarvo-pki/certs.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "common/fileutil.hpp"
#include "common/textfmt.hpp"

namespace tarvo::pki {

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

bool isIa5(const std::string& s) {
  for (unsigned char c : s)
    if (c > 0x7f) return false;
  return true;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool setName(X509_NAME* name, const std::string& cn) {
  // UTF8String without OpenSSL's 64-character table limit on CN: host names may be
  // longer FQDNs.
  auto add = [&](int nid, const std::string& v) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  return add(NID_organizationName, kOrganization) && add(NID_commonName, cn);
}

bool addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fields every certificate shares: version 3, serial, validity, subject and key.
Result<X509Ptr> newCertificate(EVP_PKEY* key, const BIGNUM* serial, int64_t now, const std::string& commonName) {
  X509Ptr cert(X509_new());
  Validity v = validityWindow(now);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(v.notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(v.notAfter)) ||
      !setName(X509_get_subject_name(cert.get()), commonName) ||
      X509_set_pubkey(cert.get(), key) != 1)
    return Error{opensslErrors("filling the certificate failed")};
  return cert;
}

// The error is OpenSSL's, or a name that cannot be encoded.
Result<void> addSans(X509* cert, const SanLists& sans) {
  const auto failed = [] { return Error{opensslErrors("adding subject alternative names failed")}; };
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return failed();
  auto push = [&](int type, ASN1_STRING* value) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) {
      ASN1_STRING_free(value);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(names.get(), gn) <= 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  // Built value by value rather than from a configuration string, where a comma or
  // "IP:" inside an argument would turn into names of its own.
  for (const auto& dns : sans.dns) {
    if (!isIa5(dns)) return Error{Code::kInvalid, quoted(dns) + " cannot be encoded as an IA5String"};
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size())) || !push(GEN_DNS, s))
      return failed();
  }
  for (const auto& ip : sans.ips) {
    auto raw = parseIp(ip);
    ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
    if (!raw || !o ||
        !ASN1_OCTET_STRING_set(o, reinterpret_cast<const unsigned char*>(raw->data()),
                               static_cast<int>(raw->size())) ||
        !push(GEN_IPADD, o))
      return failed();
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) return failed();
  return {};
}

}  // namespace

std::string opensslErrors(const std::string& fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

std::optional<std::string> parseIp(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, sizeof mapped) == 0)
      return std::string(reinterpret_cast<char*>(buf + 12), 4);
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return std::nullopt;
}

SanLists splitSans(const std::string& name, const std::vector<std::string>& extras) {
  SanLists sans;
  sans.dns.push_back(name);
  for (const auto& e : extras) {
    if (parseIp(e))
      sans.ips.push_back(e);
    else
      sans.dns.push_back(e);
  }
  return sans;
}

Validity validityWindow(int64_t now) {
  Validity v;
  v.notBefore = now - 5 * 60;
  // Calendar days in local time: across a daylight-saving change the span is 825 days
  // on the clock, not 825 * 86400 seconds.
  time_t t = static_cast<time_t>(now);
  struct tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += 825;
  tm.tm_isdst = -1;
  v.notAfter = static_cast<int64_t>(mktime(&tm));
  return v;
}

Result<PkeyPtr> generateRsaKey(int bits) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  if (!key) return Error{opensslErrors("RSA key generation failed")};
  return key;
}

Result<BnPtr> randomSerial() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error{opensslErrors("random source failed")};
  BnPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn) return Error{opensslErrors("out of memory")};
  return bn;
}

Result<X509Ptr> buildCaCertificate(EVP_PKEY* key, const BIGNUM* serial, int64_t now) {
  auto made = newCertificate(key, serial, now, kCaCommonName);
  if (!made) return made;
  X509Ptr cert = std::move(*made);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1)
    return Error{opensslErrors("setting the issuer failed")};
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") ||
      !addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key, EVP_sha256()) <= 0)
    return Error{opensslErrors("signing failed")};
  return cert;
}

Result<X509Ptr> buildHostCertificate(const std::string& name, const std::vector<std::string>& extras,
                                     EVP_PKEY* key, const BIGNUM* serial, const CertAuthority& ca, int64_t now) {
  // A CA key that does not belong to the CA certificate would sign certificates that
  // nothing verifies; refuse before any file is written.
  if (X509_check_private_key(ca.cert.get(), ca.key.get()) != 1) {
    ERR_clear_error();
    return Error{Code::kInvalid, "the CA private key does not match the CA certificate"};
  }
  auto made = newCertificate(key, serial, now, name);
  if (!made) return made;
  X509Ptr cert = std::move(*made);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1)
    return Error{opensslErrors("setting the issuer failed")};
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert.get(), cert.get(), nullptr, nullptr, 0);
  // Both usages: the same certificate is served by each service and presented by the
  // daemon as a client to the master and to the boot agents.
  // A CA made elsewhere may carry no key identifier; the authority key identifier then
  // has nothing to name and is left out.
  const bool caHasKeyId = X509_get0_subject_key_id(ca.cert.get()) != nullptr;
  if (!addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash") ||
      (caHasKeyId && !addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")))
    return Error{opensslErrors("adding extensions failed")};
  if (auto added = addSans(cert.get(), splitSans(name, extras)); !added) return added.err();
  if (X509_sign(cert.get(), ca.key.get(), EVP_sha256()) <= 0) return Error{opensslErrors("signing failed")};
  return cert;
}

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional form of an RSA key is PKCS #1 ("RSA PRIVATE KEY").
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1)
    return {};
  return bioText(bio.get());
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

namespace {

// The DER body of the first PEM block of a file, whatever its type.
Result<std::string> firstPemBlock(const std::string& path) {
  auto text = readSharedFile(path, kMaxPemFileBytes);
  if (!text) return text;
  BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error{Code::kInvalid, "no PEM data found in " + path};
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

}  // namespace

Result<CertAuthority> loadCa(const std::string& certPath, const std::string& keyPath) {
  auto certDer = firstPemBlock(certPath);
  if (!certDer) return certDer.err();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer->data());
  CertAuthority ca;
  ca.cert.reset(d2i_X509(nullptr, &p, static_cast<long>(certDer->size())));
  if (!ca.cert) return Error{Code::kInvalid, "parsing certificate " + certPath + ": " + opensslErrors("malformed certificate")};
  auto keyDer = firstPemBlock(keyPath);
  if (!keyDer) return keyDer.err();
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  const unsigned char* kp = reinterpret_cast<const unsigned char*>(keyDer->data());
  size_t klen = keyDer->size();
  bool ok = dctx && OSSL_DECODER_from_data(dctx, &kp, &klen) == 1 && key;
  OSSL_DECODER_CTX_free(dctx);
  if (!ok) {
    EVP_PKEY_free(key);
    return Error{Code::kInvalid, "parsing private key " + keyPath + ": " + opensslErrors("not a PKCS #1 RSA private key")};
  }
  ca.key.reset(key);
  return ca;
}

Result<void> writePublicPkiFile(const std::string& path, const std::string& pem) {
  PublishOptions opts;
  opts.mode = 0644;
  opts.keepMode = true;
  return publishFile(path, {pem}, opts);
}

Result<void> issueCertificate(const std::string& name, const std::vector<std::string>& extras,
                              const CertAuthority& ca, const std::string& certPath, const std::string& keyPath,
                              int64_t now) {
  auto key = generateRsaKey(kHostKeyBits);
  if (!key) return Error{key.code(), "generating key: " + key.error()};
  auto serial = randomSerial();
  if (!serial) return Error{serial.code(), "generating serial: " + serial.error()};
  auto cert = buildHostCertificate(name, extras, key->get(), serial->get(), ca, now);
  if (!cert) return Error{cert.code(), "signing certificate: " + cert.error()};
  std::string keyPem = privateKeyPem(key->get());
  std::string certPem = certificatePem(cert->get());
  if (keyPem.empty() || certPem.empty())
    return Error{"signing certificate: " + opensslErrors("PEM encoding failed")};
  if (auto w = writeSecretFile(keyPath, keyPem); !w) return Error{w.code(), "writing " + keyPath + ": " + w.error()};
  if (auto w = writePublicPkiFile(certPath, certPem); !w)
    return Error{w.code(), "writing " + certPath + ": " + w.error()};
  return {};
}

}  // namespace tarvo::pki
