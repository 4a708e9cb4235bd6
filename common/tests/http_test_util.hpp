#pragma once
// Test helpers: a server running on its own thread on a loopback port, a one-shot curl
// request, and running a shell command for its output.

#include <curl/curl.h>

#include <array>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.hpp"

namespace tarvo::testing {

// Listens on 127.0.0.1 with an ephemeral port and serves until destroyed.
class RunningServer {
 public:
  RunningServer(http::Router router, std::shared_ptr<http::tls::ServerContext> tls = nullptr)
      : server(std::move(router), http::ServerOptions{.address = "127.0.0.1:0", .tls = std::move(tls)}) {
    listenError = server.listen();
    if (listenError.empty()) served = std::async(std::launch::async, [this] { return server.serve(); });
  }
  ~RunningServer() {
    server.stop();
    if (served.valid()) served.wait();
  }
  std::string url(const std::string& path, bool https = false) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server.port()); }

  http::Server server;
  std::string listenError;
  std::future<std::string> served;
};

struct CurlAnswer {
  long status = 0;
  std::string body;
  std::string headers;  // raw header block, lower-cased names kept as sent
  std::string error;
};

inline size_t curlAppend(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline CurlAnswer curlRequest(const std::string& url, const std::string& method = "GET",
                              const std::vector<std::string>& headers = {},
                              const std::string& body = "", const std::string& caFile = "") {
  CurlAnswer a;
  CURL* c = curl_easy_init();
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curlAppend);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, curlAppend);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) a.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return a;
}

// Runs a shell command; returns its standard output and sets *status to the exit status.
inline std::string shellOutput(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace tarvo::testing
