#include "common/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

#include "common/log.hpp"

namespace tarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// ---------------------------------------------------------------- routing

void notFound(Response& res) { errorReply(res, 404, "404 page not found"); }

void Router::handle(const std::string& path, Handler h) { exact_[path] = std::move(h); }

void Router::handlePrefix(const std::string& prefix, Handler h) { prefix_[prefix] = std::move(h); }

void Router::handleUpgrade(const std::string& path, UpgradeHandler up, Handler h) {
  upgrade_[path] = std::move(up);
  exact_[path] = std::move(h);
}

void Router::dispatch(const Request& req, Response& res) const {
  const Handler* h = nullptr;
  if (auto it = exact_.find(req.path); it != exact_.end()) {
    h = &it->second;
  } else {
    size_t best = 0;
    for (const auto& [prefix, handler] : prefix_) {
      if (req.path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= best) {
        best = prefix.size();
        h = &handler;
      }
    }
  }
  if (h && *h) {
    (*h)(req, res);
  } else {
    notFound(res);
  }
  if (!res.body.empty() && res.header("Content-Type").empty())
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
}

const UpgradeHandler* Router::upgradeFor(const Request& req) const {
  auto it = upgrade_.find(req.path);
  if (it == upgrade_.end() || !it->second || !req.hasHeader("Upgrade")) return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------- addresses

bool splitHostPort(const std::string& address, std::string* host, uint16_t* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = address.substr(0, colon);
  std::string p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(v);
  return true;
}

std::string endpointText(const Tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// ---------------------------------------------------------------- server state

struct Server::Shared {
  Router router;
  ServerOptions opts;
  asio::io_context ioc;
  std::mutex mu;
  bool stopped = false;
  std::unique_ptr<Tcp::acceptor> acceptor;
  std::set<int> conns;  // descriptors of open connections, for stop()
  int threads = 0;      // connection threads still running
  std::condition_variable threadsDone;
  std::atomic<uint16_t> port{0};

  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  bool track(int fd) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    conns.insert(fd);
    return true;
  }
  void untrack(int fd) {
    std::lock_guard lock(mu);
    conns.erase(fd);
  }
};

namespace {

Request toRequest(const RawRequest& raw, const std::string& remote) {
  Request req;
  req.method = std::string(raw.method_string());
  req.target = std::string(raw.target());
  req.path = req.target.substr(0, req.target.find('?'));
  req.body = raw.body();
  req.remoteAddr = remote;
  for (const auto& f : raw) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  std::string lower;
  for (char c : value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find(token) != std::string::npos;
}

// Copies the file to the stream through one fixed buffer; false when either side fails
// or the file ends early (the client then sees a short body, never a wrong one).
template <class Stream>
bool writeFileBody(Stream& stream, const FileBody& file) {
  std::vector<char> buf(64 * 1024);
  uint64_t offset = file.offset;
  uint64_t left = file.length;
  while (left > 0) {
    ssize_t n = ::pread(file.fd.fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    beast::error_code ec;
    asio::write(stream, asio::buffer(buf.data(), static_cast<size_t>(n)), ec);
    if (ec) return false;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

template <class Stream>
bool writeResponse(Stream& stream, const Response& res, unsigned version, bool head, bool keepAlive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  bool hasDate = false;
  for (const auto& [k, v] : res.headers) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding")) continue;
    if (beast::iequals(k, "Date")) hasDate = true;
    out.insert(k, v);
  }
  if (!hasDate) out.set(bhttp::field::date, formatHttpDate(std::time(nullptr)));
  bool bodyAllowed = !(res.status / 100 == 1 || res.status == 204 || res.status == 304);
  if (bodyAllowed) {
    out.content_length(res.file ? res.file->length : res.body.size());
    if (!head && !res.file) out.body() = res.body;
  }
  out.keep_alive(keepAlive);
  beast::error_code ec;
  if (res.file && bodyAllowed && !head) {
    bhttp::response_serializer<bhttp::string_body> sr(out);
    bhttp::write_header(stream, sr, ec);
    return !ec && writeFileBody(stream, *res.file);
  }
  if (head || !bodyAllowed) {
    bhttp::response_serializer<bhttp::string_body> sr(out);
    bhttp::write_header(stream, sr, ec);
  } else {
    bhttp::write(stream, out, ec);
  }
  return !ec;
}

template <class Stream>
void plainReply(Stream& stream, int status, const char* text) {
  Response res;
  errorReply(res, status, std::string(std::to_string(status)) + " " + text);
  writeResponse(stream, res, 11, false, false);
}

// Serves requests on one connection until it closes, errs or is taken over.
template <class Stream>
void session(Server::Shared& s, Stream& stream, Tcp::socket* plain, TlsStream* tls,
             const std::string& remote) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(1u << 20);
    parser.body_limit(s.opts.maxBodyBytes);
    beast::error_code ec;
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message && !s.isStopped())
        plainReply(stream, 400, "Bad Request");
      return;
    }
    const auto& hdr = parser.get();
    if (hdr.version() >= 11 && headerHasToken(hdr[bhttp::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(stream, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) return;
    }
    if (!parser.is_done()) bhttp::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::body_limit && !s.isStopped())
        plainReply(stream, 413, "Request Entity Too Large");
      return;
    }
    RawRequest raw = parser.release();
    Request req = toRequest(raw, remote);

    if (const UpgradeHandler* up = s.router.upgradeFor(req)) {
      Upgrade u{req, raw, plain, tls, buffer};
      (*up)(u);
      return;
    }

    Response res;
    try {
      s.router.dispatch(req, res);
    } catch (const std::exception& e) {
      logf("[HTTP] errore non gestito servendo {} a {}: {}", req.path, remote, e.what());
      res = Response{};
      errorReply(res, 500, "Internal Server Error");
    }
    bool keepAlive = raw.keep_alive() && !headerHasToken(res.header("Connection"), "close");
    if (!writeResponse(stream, res, raw.version(), raw.method() == bhttp::verb::head, keepAlive)) return;
    if (!keepAlive || s.isStopped()) return;
  }
}

void runConnection(Server::Shared& s, Tcp::socket sock) {
  int fd = sock.native_handle();
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown") : endpointText(ep);
  struct Untrack {
    Server::Shared& s;
    int fd;
    ~Untrack() { s.untrack(fd); }
  };
  if (s.opts.tls) {
    TlsStream stream(std::move(sock), *s.opts.tls);
    Untrack guard{s, fd};  // destroyed before the stream closes the descriptor
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      if (!s.isStopped()) logf("[HTTP] TLS handshake error from {}: {}", remote, ec.message());
      return;
    }
    session(s, stream, nullptr, &stream, remote);
  } else {
    Untrack guard{s, fd};
    session(s, sock, &sock, nullptr, remote);
  }
}

bool temporaryAcceptError(const beast::error_code& ec) {
  int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EPROTO || v == EPERM);
}

}  // namespace

// ---------------------------------------------------------------- server

Server::Server(Router router, ServerOptions opts) : s_(std::make_shared<Shared>()) {
  s_->router = std::move(router);
  s_->opts = std::move(opts);
}

Server::~Server() {
  stop();
  std::unique_lock lock(s_->mu);
  if (s_->acceptor) {
    beast::error_code ec;
    s_->acceptor->close(ec);
  }
  // Connections were shut down above, so their threads end within moments; letting them
  // finish keeps a TLS teardown from racing the owner's exit. A handler that is still
  // busy (a long command, say) is not waited for beyond the bound.
  s_->threadsDone.wait_for(lock, std::chrono::seconds(2), [&] { return s_->threads == 0; });
}

std::string Server::listen() {
  std::lock_guard lock(s_->mu);
  if (s_->stopped) return {};
  const std::string& address = s_->opts.address;
  std::string prefix = "listen tcp " + address + ": ";
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(address, &host, &port)) return prefix + "address " + address + ": missing port in address";

  std::vector<Tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(Tcp::v6(), port);
    candidates.emplace_back(Tcp::v4(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(addr, port);
    } else {
      Tcp::resolver resolver(s_->ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec) return prefix + "lookup " + host + ": " + ec.message();
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }

  std::string lastErr = "no address to listen on";
  for (const auto& ep : candidates) {
    auto acc = std::make_unique<Tcp::acceptor>(s_->ioc);
    acc->open(ep.protocol(), ec);
    if (ec) {
      lastErr = "socket: " + ec.message();
      continue;
    }
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) {
      lastErr = "bind: " + ec.message();
      // A dual-stack bind that failed for being in use would fail on IPv4 as well.
      if (ec == asio::error::address_in_use || ec == asio::error::access_denied) break;
      continue;
    }
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = "listen: " + ec.message();
      continue;
    }
    s_->port = acc->local_endpoint(ec).port();
    s_->acceptor = std::move(acc);
    return {};
  }
  return prefix + lastErr;
}

std::string Server::serve() {
  Tcp::acceptor* acc = nullptr;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return {};
    if (!s_->acceptor) return "serve: not listening";
    acc = s_->acceptor.get();
  }
  for (;;) {
    Tcp::socket sock(s_->ioc);
    beast::error_code ec;
    acc->accept(sock, ec);
    if (s_->isStopped()) return {};
    if (ec) {
      if (temporaryAcceptError(ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return "accept tcp " + s_->opts.address + ": " + ec.message();
    }
    if (!s_->track(sock.native_handle())) return {};
    auto holder = std::make_shared<Tcp::socket>(std::move(sock));
    {
      std::lock_guard lock(s_->mu);
      ++s_->threads;
    }
    try {
      std::thread([s = s_, holder]() mutable {
        runConnection(*s, std::move(*holder));
        holder.reset();  // the socket must go before the io_context it belongs to
        std::lock_guard lock(s->mu);
        if (--s->threads == 0) s->threadsDone.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(s_->mu);
        --s_->threads;
      }
      s_->untrack(holder->native_handle());
      logf("[HTTP] impossibile avviare un thread per {}: {}", s_->opts.address, e.what());
    }
  }
}

std::string Server::listenAndServe() {
  std::string err = listen();
  if (!err.empty()) return err;
  return serve();
}

void Server::stop() {
  std::lock_guard lock(s_->mu);
  s_->stopped = true;
  // shutdown(2) wakes threads blocked in accept/read on these descriptors; each owner
  // closes its own descriptor afterwards, so none is closed under a blocked call.
  if (s_->acceptor && s_->acceptor->is_open()) ::shutdown(s_->acceptor->native_handle(), SHUT_RDWR);
  for (int fd : s_->conns) ::shutdown(fd, SHUT_RDWR);
}

bool Server::stopped() const { return s_->isStopped(); }

uint16_t Server::port() const { return s_->port; }

}  // namespace tarvo::http
