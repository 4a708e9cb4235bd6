#pragma once
// The one HTTP client of the system, on libcurl. Requests and answers are plain values;
// transport failures come back as the error of a Result, worded
// "<METHOD> \"<url>\": <reason>". Any status is an answer, not an error.
//
// Over HTTPS the client speaks the system's TLS profile (common/http/tls.hpp), trusts
// either the CA bundle it was given (and nothing else) or the system's roots, checks the
// server's address or name against the certificate's subject alternative names, and
// presents a client certificate when it has one. Each exchange has one time limit for
// everything. Safe for concurrent use; idle connections are kept for reuse.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/tls.hpp"
#include "common/result.hpp"

namespace tarvo::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, as "Name: value".
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the request body when present (also when empty).
  std::optional<std::string> body;
  // This exchange's limit instead of the client's (a wait the server holds open).
  std::optional<std::chrono::milliseconds> timeLimit;
};

struct ClientAnswer {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual Result<ClientAnswer> send(const ClientRequest& req) = 0;
};

// What the client trusts and presents over HTTPS.
struct ClientTls {
  // Only these CAs when set; the system's roots when null.
  std::shared_ptr<const tls::CaBundle> ca;
  std::shared_ptr<const tls::KeyPair> clientCert;
};

struct ClientOptions {
  ClientTls tls;
  std::chrono::milliseconds timeLimit{5000};
  // A peer that answers without end fills no more memory than this.
  size_t maxAnswerBytes = 16u << 20;
};

// How a program words what loadClientTls finds wrong. In clientCert "{0}" and "{1}" are
// the certificate and key files, "{2}" the reason.
struct ClientTlsWords {
  tls::CaFileWords ca;
  std::string clientCert = "{2}";
};

// Reads the trust and client material from PEM files. An empty caFile means the
// system's roots; the certificate is loaded only when both of its files are named.
[[nodiscard]] Result<ClientTls> loadClientTls(const std::string& caFile, const std::string& certFile = "",
                                             const std::string& keyFile = "", const ClientTlsWords& words = {});

class CurlHttpClient : public HttpClient {
 public:
  explicit CurlHttpClient(ClientOptions options = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<ClientAnswer> send(const ClientRequest& req) override;

  struct Pool;

 private:
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// "[addr]" for an IPv6 address, the host unchanged otherwise: the host part of a URL.
std::string urlHost(const std::string& host);

}  // namespace tarvo::http
