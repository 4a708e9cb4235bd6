#include "common/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <mutex>

namespace tarvo::http {

namespace {

constexpr size_t kMaxIdleHandles = 16;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Every connection closes with a reset, discarding whatever is still queued in the kernel.
// A plain close would leave a request given up on (the time limit passed during a network
// cut) to be delivered once the network heals, after newer ones. A connection closed after
// a complete exchange loses nothing by it.
int resetOnClose(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    struct linger l{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  return CURL_SOCKOPT_OK;
}

// Curl makes its sockets without close-on-exec.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct AnswerSink {
  std::string body;
  size_t max = 0;
  bool overflow = false;
};

size_t appendBody(char* p, size_t size, size_t n, void* out) {
  auto* sink = static_cast<AnswerSink*>(out);
  if (sink->body.size() + size * n > sink->max) {
    sink->overflow = true;
    return 0;  // curl ends the transfer
  }
  sink->body.append(p, size * n);
  return size * n;
}

// The host the certificate must name: the URL's host without IPv6 brackets.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool isHttps(const std::string& url) { return url.size() >= 8 && url.compare(0, 8, "https://") == 0; }

}  // namespace

std::string urlHost(const std::string& host) {
  return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

Result<ClientTls> loadClientTls(const std::string& caFile, const std::string& certFile, const std::string& keyFile,
                                const ClientTlsWords& words) {
  ClientTls out;
  if (!caFile.empty()) {
    auto ca = tls::loadCaBundle(caFile, words.ca);
    if (!ca) return ca.err();
    out.ca = std::move(*ca);
  }
  if (!certFile.empty() && !keyFile.empty()) {
    auto pair = std::make_shared<tls::KeyPair>();
    if (auto loaded = tls::loadKeyPair(certFile, keyFile, *pair); !loaded)
      return Error{loaded.code(), fmt::format(fmt::runtime(words.clientCert), certFile, keyFile, loaded.error())};
    out.clientCert = std::move(pair);
  }
  return out;
}

// A pool of idle easy handles. An easy handle keeps its own connections alive, so a
// handle taken from the pool reuses them; each handle is used by one thread at a time.
struct CurlHttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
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
};

namespace {

struct TlsSetup {
  const ClientTls* tls;
  std::string host;
};

// Runs for every new TLS connection, after curl's own set-up: the profile, a store
// holding only the configured CAs (when there are any), the peer's address or name as
// the one to verify, and the client certificate.
CURLcode configureTls(CURL*, void* sslctx, void* data) {
  auto* setup = static_cast<TlsSetup*>(data);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!tls::applyProfile(ctx)) return CURLE_SSL_CIPHER;
  if (setup->tls->ca) SSL_CTX_set_cert_store(ctx, tls::newStore(*setup->tls->ca));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (isIpAddress(setup->host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, setup->host.c_str()) != 1) return CURLE_SSL_CONNECT_ERROR;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (X509_VERIFY_PARAM_set1_host(param, setup->host.c_str(), 0) != 1) return CURLE_SSL_CONNECT_ERROR;
  }
  if (setup->tls->clientCert && !tls::useKeyPair(ctx, *setup->tls->clientCert)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

}  // namespace

CurlHttpClient::CurlHttpClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  globalInit();
}

CurlHttpClient::~CurlHttpClient() = default;

Result<ClientAnswer> CurlHttpClient::send(const ClientRequest& req) {
  const std::string& url = req.url;
  CURL* h = pool_->take();
  if (!h) return Error{fmt::format("{} \"{}\": cannot create a request", req.method, url)};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  if (req.body) headers = curl_slist_append(headers, "Expect:");
  AnswerSink answer{{}, options_.maxAnswerBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  TlsSetup setup{&options_.tls, isHttps(url) ? hostOf(url) : std::string()};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeLimit.value_or(options_.timeLimit).count()));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExec);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, resetOnClose);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (isHttps(url)) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, tls::kCipherList);
    curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, tls::kGroups);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.tls.ca) {
      // No CA file or directory for curl: the store is filled in configureTls only.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &configureTls);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &setup);
  }

  CURLcode rc = curl_easy_perform(h);
  Result<ClientAnswer> result = Error{};
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result = ClientAnswer{status, std::move(answer.body)};
  } else if (answer.overflow) {
    result = Error{fmt::format("{} \"{}\": answer larger than {} bytes", req.method, url, answer.max)};
  } else {
    result = Error{fmt::format("{} \"{}\": {}", req.method, url, errbuf[0] ? errbuf : curl_easy_strerror(rc))};
  }
  // The callback data lives on this stack frame; no later connection may see it.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc == CURLE_OK) {
    pool_->give(h);
  } else {
    curl_easy_cleanup(h);  // a failed exchange may leave a half-used connection
  }
  return result;
}

}  // namespace tarvo::http
