#include "tarvo-guard/core/peer_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>
#include <optional>
#include <vector>

#include "common/fileutil.hpp"
#include "common/http/tls.hpp"
#include "common/log.hpp"

namespace tarvo::guard {

namespace {

constexpr long kExchangeLimitMs = 5000;
constexpr size_t kMaxIdleHandles = 16;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

size_t appendBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

// One peer kind: its TLS material and a pool of idle easy handles. An easy handle keeps
// its own connections alive, so a handle taken from the pool reuses them; each handle
// is used by one thread at a time.
struct CurlPeerClient::Client {
  std::string scheme = "http";
  http::tls::CaBundle ca;
  std::optional<http::tls::KeyPair> clientCert;

  std::mutex mu;
  std::vector<CURL*> idle;

  ~Client() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);  // keeps live connections
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  struct TlsSetup {
    Client* client;
    std::string host;
  };

  // Runs for every new TLS connection, after curl's own set-up: the profile, a store
  // holding only the configured CAs, the peer's address as the name to verify, and the
  // client certificate.
  static CURLcode configureTls(CURL*, void* sslctx, void* data) {
    auto* setup = static_cast<TlsSetup*>(data);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (!http::tls::applyProfile(ctx).empty()) return CURLE_SSL_CIPHER;
    SSL_CTX_set_cert_store(ctx, http::tls::newStore(setup->client->ca));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    if (isIpAddress(setup->host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, setup->host.c_str()) != 1) return CURLE_SSL_CONNECT_ERROR;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (X509_VERIFY_PARAM_set1_host(param, setup->host.c_str(), 0) != 1) return CURLE_SSL_CONNECT_ERROR;
    }
    if (setup->client->clientCert && !http::tls::useKeyPair(ctx, *setup->client->clientCert).empty())
      return CURLE_SSL_CERTPROBLEM;
    return CURLE_OK;
  }

  HttpResult perform(const char* method, const std::string& host, int port, const std::string& path,
                     const std::string* body, const std::string& token, bool sendToken) {
    std::string hostPart = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    std::string url = scheme + "://" + hostPart + ":" + std::to_string(port) + path;
    HttpResult result;
    CURL* h = take();
    if (!h) {
      result.error = fmt::format("{} \"{}\": cannot create a request", method, url);
      return result;
    }
    curl_slist* headers = nullptr;
    if (sendToken) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    if (body) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      headers = curl_slist_append(headers, "Expect:");
    }
    std::string answer;
    char errbuf[CURL_ERROR_SIZE] = {0};
    TlsSetup setup{this, host};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeLimitMs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (scheme == "https") {
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
      curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, http::tls::kCipherList);
      curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, http::tls::kGroups);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      // No CA file or directory for curl: the store is filled in configureTls only.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Client::configureTls);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &setup);
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      result.answer = HttpAnswer{status, std::move(answer)};
    } else {
      result.error = fmt::format("{} \"{}\": {}", method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    // The callback data lives on this stack frame; no later connection may see it.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc == CURLE_OK) {
      give(h);
    } else {
      curl_easy_cleanup(h);  // a failed exchange may leave a half-used connection
    }
    return result;
  }
};

CurlPeerClient::CurlPeerClient(int bootPort, int apiPort)
    : boot_(std::make_unique<Client>()), api_(std::make_unique<Client>()), bootPort_(bootPort), apiPort_(apiPort) {
  globalInit();
}

CurlPeerClient::~CurlPeerClient() = default;

void CurlPeerClient::initBootAgentClient(const GuardConfig& cfg) {
  std::string err;
  const std::string& tokenFile = cfg.boot_agent_auth_token_file;
  auto token = readToken(tokenFile, &err);
  if (!token) fatalf("[FATAL] Impossibile leggere {} (token condiviso con tarvo-boot): {}", tokenFile, err);
  if (token->empty()) fatalf("[FATAL] {} e' vuoto.", tokenFile);
  bootToken_ = *token;

  if (!cfg.bootAgentUseTls()) {
    logLine("[SECURITY-WARNING] Comunicazione con tarvo-boot in HTTP semplice (boot_agent_use_tls=false). Non "
            "adatto a produzione/NATO/Common Criteria.");
    boot_->scheme = "http";
    return;
  }
  boot_->scheme = "https";
  boot_->ca = http::tls::readCaBundle(cfg.boot_agent_ca_file);
  if (!boot_->ca.readable())
    fatalf("[FATAL] boot_agent_use_tls e' attivo ma la CA {} non e' leggibile: {}", cfg.boot_agent_ca_file,
           boot_->ca.readError);
  if (boot_->ca.certs.empty()) fatalf("[FATAL] Nessun certificato valido trovato in {}", cfg.boot_agent_ca_file);
  if (!cfg.boot_agent_client_cert_file.empty() && !cfg.boot_agent_client_key_file.empty()) {
    http::tls::KeyPair pair;
    err = http::tls::loadKeyPair(cfg.boot_agent_client_cert_file, cfg.boot_agent_client_key_file, pair);
    if (!err.empty())
      fatalf("[FATAL] Impossibile caricare il certificato client mTLS ({} / {}): {}", cfg.boot_agent_client_cert_file,
             cfg.boot_agent_client_key_file, err);
    boot_->clientCert = std::move(pair);
    logLine("[INIT] mTLS verso tarvo-boot attivo: certificato client caricato.");
  }
  logf("[INIT] Comunicazione con tarvo-boot in HTTPS, CA: {}", cfg.boot_agent_ca_file);
}

void CurlPeerClient::initAPIClient(const GuardConfig& cfg, const std::string& apiToken) {
  apiToken_ = apiToken;
  apiSendsToken_ = cfg.apiRequireAuth();
  if (!cfg.apiRequireTls()) {
    api_->scheme = "http";
    return;
  }
  api_->scheme = "https";
  api_->ca = http::tls::readCaBundle(cfg.boot_agent_ca_file);
  if (!api_->ca.readable())
    fatalf("[FATAL] api_require_tls e' attivo ma la CA {} non e' leggibile: {}", cfg.boot_agent_ca_file,
           api_->ca.readError);
  if (api_->ca.certs.empty()) fatalf("[FATAL] Nessun certificato valido trovato in {}", cfg.boot_agent_ca_file);
  if (!cfg.boot_agent_client_cert_file.empty() && !cfg.boot_agent_client_key_file.empty()) {
    http::tls::KeyPair pair;
    std::string err = http::tls::loadKeyPair(cfg.boot_agent_client_cert_file, cfg.boot_agent_client_key_file, pair);
    if (!err.empty())
      fatalf("[FATAL] Impossibile caricare il certificato client mTLS ({} / {}): {}", cfg.boot_agent_client_cert_file,
             cfg.boot_agent_client_key_file, err);
    api_->clientCert = std::move(pair);
  }
}

HttpResult CurlPeerClient::bootAgentRequest(const std::string& host, const std::string& path) {
  return boot_->perform("GET", host, bootPort_, path, nullptr, bootToken_, true);
}

HttpResult CurlPeerClient::apiPostToNodeBoot(const std::string& host, const std::string& path,
                                             const std::string& body) {
  return boot_->perform("POST", host, bootPort_, path, &body, bootToken_, true);
}

HttpResult CurlPeerClient::apiPost(const std::string& host, const std::string& path, const std::string& body) {
  return api_->perform("POST", host, apiPort_, path, &body, apiToken_, apiSendsToken_);
}

const std::string& CurlPeerClient::bootScheme() const { return boot_->scheme; }
const std::string& CurlPeerClient::apiScheme() const { return api_->scheme; }

namespace {

CurlPeerClient& processClient(GuardContext& ctx) {
  static CurlPeerClient* client = nullptr;  // lives as long as the process; threads use it to the end
  if (!client) client = new CurlPeerClient();
  ctx.peers = client;
  return *client;
}

}  // namespace

void initBootAgentClient(GuardContext& ctx) { processClient(ctx).initBootAgentClient(ctx.config); }

void initAPIClient(GuardContext& ctx) { processClient(ctx).initAPIClient(ctx.config, ctx.apiToken); }

}  // namespace tarvo::guard
