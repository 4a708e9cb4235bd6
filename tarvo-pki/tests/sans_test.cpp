#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.hpp"
#include "tarvo-pki/certs.hpp"

namespace tarvo::pki {
namespace {

TEST(SplitSans, NameIsAlwaysDnsAndExtrasAreSortedInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> extras;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
  };
  const Case cases[] = {
      {"node-a", {"10.0.1.5", "node-a-alias"}, {"node-a", "node-a-alias"}, {"10.0.1.5"}},
      {"10.0.1.5", {}, {"10.0.1.5"}, {}},
      {"n", {"fd00::1", "b", "10.0.0.2", "a", "10.0.0.1"}, {"n", "b", "a"}, {"fd00::1", "10.0.0.2", "10.0.0.1"}},
      // Not addresses: leading zeros, zone, brackets, CIDR, trailing dot.
      {"n", {"010.0.0.1", "fe80::1%eth0", "[::1]", "10.0.0.0/8", "10.0.0.1."},
       {"n", "010.0.0.1", "fe80::1%eth0", "[::1]", "10.0.0.0/8", "10.0.0.1."}, {}},
  };
  for (const auto& c : cases) {
    SanLists s = splitSans(c.name, c.extras);
    EXPECT_EQ(s.dns, c.dns) << c.name;
    EXPECT_EQ(s.ips, c.ips) << c.name;
  }
}

TEST(ParseIp, EncodesFourOrSixteenBytes) {
  EXPECT_EQ(parseIp("10.0.1.5"), std::string("\x0a\x00\x01\x05", 4));
  EXPECT_EQ(parseIp("::ffff:10.0.1.5"), std::string("\x0a\x00\x01\x05", 4));
  ASSERT_TRUE(parseIp("fd00::1"));
  EXPECT_EQ(parseIp("fd00::1")->size(), 16u);
  EXPECT_FALSE(parseIp("node-a"));
  EXPECT_FALSE(parseIp(""));
}

TEST(ValidityWindow, StartsFiveMinutesAgoAndRunsCalendarDays) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Rome")) GTEST_SKIP() << "no tzdata";
  // 825 days from 1 March 2026 12:00 (CET) is 4 June 2028 12:00 (CEST): one hour less
  // than 825 * 86400 seconds.
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  const int64_t now = 1772362800;  // 2026-03-01 11:00:00 UTC
  Validity v = validityWindow(now);
  EXPECT_EQ(v.notBefore, now - 300);
  EXPECT_EQ(v.notAfter, now + 825 * 86400 - 3600);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(validityWindow(now).notAfter, now + 825 * 86400);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

// Small keys keep the test quick; sizes are checked on the real program's output.
CertAuthority makeCa(int64_t now) {
  CertAuthority ca;
  ca.key = std::move(*generateRsaKey(1024));
  BnPtr serial = std::move(*randomSerial());
  auto cert = buildCaCertificate(ca.key.get(), serial.get(), now);
  EXPECT_TRUE(cert) << cert.error();
  if (cert) ca.cert = std::move(*cert);
  return ca;
}

std::vector<std::string> sanTexts(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    out.push_back((type == GEN_DNS ? "DNS:" : type == GEN_IPADD ? "IP:" : "?:") +
                  (type == GEN_IPADD ? std::to_string(raw.size()) + "B" : raw));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(HostCertificate, ArgumentTextNeverBecomesExtraNames) {
  CertAuthority ca = makeCa(1'700'000'000);
  PkeyPtr key = std::move(*generateRsaKey(1024));
  BnPtr serial = std::move(*randomSerial());
  auto built = buildHostCertificate("a,IP:1.2.3.4", {"b, DNS:c", "10.0.0.1"}, key.get(), serial.get(), ca,
                                    1'700'000'000);
  ASSERT_TRUE(built) << built.error();
  X509Ptr cert = std::move(*built);
  EXPECT_EQ(sanTexts(cert.get()),
            (std::vector<std::string>{"DNS:a,IP:1.2.3.4", "DNS:b, DNS:c", "IP:4B"}));
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca.cert.get())), 1);
}

TEST(HostCertificate, RefusesCaKeyThatDoesNotMatchCertificate) {
  CertAuthority ca = makeCa(1'700'000'000);
  CertAuthority other = makeCa(1'700'000'000);
  CertAuthority mixed{std::move(ca.cert), std::move(other.key)};
  PkeyPtr key = std::move(*generateRsaKey(1024));
  BnPtr serial = std::move(*randomSerial());
  auto cert = buildHostCertificate("n", {}, key.get(), serial.get(), mixed, 1'700'000'000);
  EXPECT_FALSE(cert);
  EXPECT_EQ(cert.error(), "the CA private key does not match the CA certificate");
}

TEST(HostCertificate, RejectsNonAsciiDnsName) {
  CertAuthority ca = makeCa(1'700'000'000);
  PkeyPtr key = std::move(*generateRsaKey(1024));
  BnPtr serial = std::move(*randomSerial());
  auto cert = buildHostCertificate("n\xc3\xa9", {}, key.get(), serial.get(), ca, 1'700'000'000);
  EXPECT_FALSE(cert);
  EXPECT_EQ(cert.error(), "\"n\xc3\xa9\" cannot be encoded as an IA5String");
}

// A CA as another tool may have made it: exactly key usage and basic constraints, no key
// identifiers.
CertAuthority makeCaWithoutKeyId(int64_t now) {
  CertAuthority ca;
  ca.key = std::move(*generateRsaKey(1024));
  ca.cert.reset(X509_new());
  X509* c = ca.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  ASN1_TIME_set(X509_getm_notBefore(c), now - 60);
  ASN1_TIME_set(X509_getm_notAfter(c), now + 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarvo-HV"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Tarvo-HV Internal CA"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, ca.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(c, ca.key.get(), EVP_sha256()), 0);
  return ca;
}

// The verifier's answer for the certificate under the CA, for one TLS role.
std::string verifyAs(X509* cert, X509* caCert, int purpose, int64_t now) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, caCert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx), static_cast<time_t>(now));
  std::string out = X509_verify_cert(ctx) == 1 ? "ok" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return out;
}

TEST(HostCertificate, ServesAndAuthenticatesAsClientUnderCasWithAndWithoutKeyIds) {
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    CertAuthority ca;
    bool expectAki;
  };
  Case cases[] = {{"own CA", makeCa(now), true}, {"CA without key identifiers", makeCaWithoutKeyId(now), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.ca.cert);
    PkeyPtr key = std::move(*generateRsaKey(1024));
    BnPtr serial = std::move(*randomSerial());
    auto built = buildHostCertificate("node-a", {"10.0.1.5"}, key.get(), serial.get(), c.ca, now);
    ASSERT_TRUE(built) << built.error();
    X509Ptr cert = std::move(*built);
    EXPECT_EQ(verifyAs(cert.get(), c.ca.cert.get(), X509_PURPOSE_SSL_SERVER, now), "ok");
    EXPECT_EQ(verifyAs(cert.get(), c.ca.cert.get(), X509_PURPOSE_SSL_CLIENT, now), "ok");
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    EXPECT_NE(X509_get0_subject_key_id(cert.get()), nullptr);
    const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
    const ASN1_OCTET_STRING* caSki = X509_get0_subject_key_id(c.ca.cert.get());
    if (c.expectAki) {
      ASSERT_NE(aki, nullptr);
      ASSERT_NE(caSki, nullptr);
      EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, caSki), 0);
    } else {
      EXPECT_EQ(aki, nullptr);
      EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_authority_key_identifier, -1), -1);
    }
  }
}

TEST(LoadCa, ReportsFilesWithoutPemAndRoundTripsPkcs1) {
  tarvo::testing::TempDir tmp("pki-test");
  const std::filesystem::path dir = tmp.path();
  CertAuthority ca = makeCa(1'700'000'000);
  const std::string crt = (dir / "ca.crt").string(), key = (dir / "ca.key").string(),
                    junk = (dir / "junk").string();
  std::ofstream(crt) << certificatePem(ca.cert.get());
  std::string keyPem = privateKeyPem(ca.key.get());
  EXPECT_EQ(keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  std::ofstream(key) << keyPem;
  std::ofstream(junk) << "not a pem file\n";

  auto loaded = loadCa(crt, key);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(X509_cmp(loaded->cert.get(), ca.cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(loaded->key.get(), ca.key.get()), 1);

  std::string err;
  auto refused = [&](const std::string& c, const std::string& k) {
    auto r = loadCa(c, k);
    err = r.error();
    return !r;
  };
  EXPECT_TRUE(refused(junk, key));
  EXPECT_EQ(err, "no PEM data found in " + junk);
  EXPECT_TRUE(refused(crt, junk));
  EXPECT_EQ(err, "no PEM data found in " + junk);
  EXPECT_TRUE(refused(crt, (dir / "missing").string()));
  EXPECT_EQ(err, "open " + (dir / "missing").string() + ": no such file or directory");
  // A certificate block where the key should be is not an RSA key.
  EXPECT_TRUE(refused(crt, crt));
  EXPECT_EQ(err.rfind("parsing private key " + crt + ": ", 0), 0u) << err;
}

}  // namespace
}  // namespace tarvo::pki
