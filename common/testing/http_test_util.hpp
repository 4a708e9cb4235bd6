#pragma once
// Test helpers: a server running on its own thread on a loopback port, a one-shot curl
// request, raw connections (plain or TLS) for what curl will not send, and running a
// shell command for its output.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http/server.hpp"

namespace tarvo::testing {

// Listens on 127.0.0.1 with an ephemeral port and serves until destroyed.
class RunningServer {
 public:
  RunningServer(http::Router router, std::shared_ptr<http::tls::ServerContext> tls = nullptr)
      : RunningServer(std::move(router), http::ServerOptions{.address = "127.0.0.1:0", .tls = std::move(tls)}) {}
  RunningServer(http::Router router, http::ServerOptions opts) : server(std::move(router), std::move(opts)) {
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

// A blocking TCP connection to 127.0.0.1:port from the loopback address from (any of
// 127.0.0.0/8, so tests can act as several peers); -1 when it fails.
inline int connectTo(uint16_t port, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; true when it closed (rather than timed out).
inline bool closedByPeer(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A client that writes and reads raw bytes, over TLS when asked (the server's
// certificate is not checked: these tests are about what the server does with bytes).
class RawClient {
 public:
  RawClient(uint16_t port, bool tls, const std::string& from = "") : fd_(connectTo(port, from)) {
    // A write after the server has closed must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (fd_ < 0 || !tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (!ssl_ && n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `until` has arrived (or atMost bytes) or the peer closes (or 20 s pass);
  // all that was read.
  std::string read(std::string_view until = {}, size_t atMost = SIZE_MAX) {
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[16384];
    for (;;) {
      if (!until.empty() && got.find(until) != std::string::npos) return got;
      if (got.size() >= atMost) return got;
      size_t want = std::min(sizeof buf, atMost - got.size());
      ssize_t n = ssl_ ? SSL_read(ssl_, buf, static_cast<int>(want)) : ::recv(fd_, buf, want, 0);
      if (n < 0 && !ssl_ && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the last read() ended at the peer's close.
  bool closed() const { return closed_; }

  // One whole exchange: the answer's status code, or 0 when none came. The answer's
  // body (by its Content-Length) is read too and kept in lastBody.
  int request(const std::string& raw) {
    if (!send(raw)) return 0;
    std::string got = read("\r\n\r\n");
    size_t end = got.find("\r\n\r\n");
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return 0;
    std::string head = got.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    lastBody = got.substr(end + 4);
    while (lastBody.size() < length && !closed_) lastBody += read(std::string_view(nullptr, 0), length - lastBody.size());
    return std::atoi(got.c_str() + 9);
  }
  std::string lastBody;

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool closed_ = false;
};

// A process's resident memory (VmRSS), in KiB (this process's when pid is 0); -1 when
// unreadable.
inline long residentKiB(pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A server in a child process of its own, so that its memory is measured apart from the
// clients' (a TLS client holds more than the server). Fork it before this process starts
// threads of its own. The child serves until this object goes and is then killed by its
// PID; it also dies with this process.
class ForkedServer {
 public:
  ForkedServer(const std::function<http::Router()>& makeRouter, http::ServerOptions opts) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(p[0]);
      opts.address = "127.0.0.1:0";
      auto* srv = new RunningServer(makeRouter(), std::move(opts));
      uint16_t port = srv->listenError.empty() ? srv->server.port() : 0;
      if (::write(p[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    if (pid_ > 0 && ::read(p[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(p[0]);
  }
  ~ForkedServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;

  uint16_t port() const { return port_; }  // 0 when the child could not serve
  long residentKiB() const { return testing::residentKiB(pid_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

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
