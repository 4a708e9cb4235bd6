#include "common/http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "common/http/server_shared.hpp"

namespace tarvo::http {

namespace beast = boost::beast;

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

// A single client is usually given a whole /64, so its addresses count as one.
std::string peerGroup(const Tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// ---------------------------------------------------------------- upgrades

namespace {

// A socket on io for the same connection: a duplicate descriptor, so the frame keeps
// tracking and closing its own and stop() shuts both down at once.
Tcp::socket adoptSocket(asio::io_context& io, Tcp::socket& from) {
  beast::error_code ec;
  auto proto = from.local_endpoint(ec).protocol();
  if (ec) proto = Tcp::v6();
  Tcp::socket s(io);
  int fd = ::fcntl(from.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    s.assign(proto, fd, ec);
    if (ec) ::close(fd);
  }
  return s;
}

}  // namespace

Tcp::socket Upgrade::adoptPlain(asio::io_context& io) const { return adoptSocket(io, *plain); }

TlsStream Upgrade::adoptTls(asio::io_context& io) const {
  // The new stream shares the SSL object (one more reference, so the frame's stream can
  // still free its own).
  SSL* ssl = tls->native_handle();
  SSL_up_ref(ssl);
  return TlsStream(adoptSocket(io, tls->next_layer()), ssl);
}

// ---------------------------------------------------------------- server

Server::Server(Router router, ServerOptions opts) : s_(std::make_shared<Shared>()) {
  s_->router = std::move(router);
  s_->opts = std::move(opts);
  s_->workers->setIdleTime(s_->opts.workerIdleTime);
  if (s_->opts.tls) SSL_CTX_set_mode(s_->opts.tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

Server::~Server() {
  stop();
  // Connections were shut down above and end within moments; letting them finish keeps
  // a TLS teardown from racing the owner's exit. A handler that is still busy (a long
  // command, say) is not waited for beyond the bound.
  {
    std::unique_lock lock(s_->mu);
    s_->allClosed.wait_for(lock, std::chrono::seconds(2), [&] { return s_->conns.empty(); });
  }
  s_->workers->drain(std::chrono::milliseconds(200));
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
    detail::setCloseOnExec(acc->native_handle());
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
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopped) return {};
    if (!s_->acceptor) return "serve: not listening";
  }
  detail::acceptNext(s_);
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < std::max(1u, s_->opts.ioThreads); ++i) {
    try {
      extra.emplace_back([s = s_] { detail::runIo(*s); });
    } catch (const std::system_error&) {
      break;  // fewer I/O threads still serve
    }
  }
  detail::runIo(*s_);
  for (auto& t : extra) t.join();
  std::lock_guard lock(s_->mu);
  return s_->stopped ? std::string() : s_->serveError;
}

std::string Server::listenAndServe() {
  std::string err = listen();
  if (!err.empty()) return err;
  return serve();
}

void Server::stop() {
  std::lock_guard lock(s_->mu);
  if (s_->stopped) return;
  s_->stopped = true;
  // shutdown(2) is safe from any thread and wakes every pending operation on these
  // descriptors; each connection then closes its own, so none is closed under an
  // operation in flight.
  for (int fd : s_->conns) ::shutdown(fd, SHUT_RDWR);
  if (s_->acceptor) {
    // Weak: when serve() never runs, this waits in the queue until the server goes, and
    // must not keep it alive.
    asio::post(s_->ioc, [w = std::weak_ptr<Shared>(s_)] {
      auto s = w.lock();
      if (!s) return;
      beast::error_code ignored;
      std::lock_guard lock(s->mu);
      if (s->acceptor) s->acceptor->close(ignored);
    });
  }
}

bool Server::stopped() const { return s_->isStopped(); }

uint16_t Server::port() const { return s_->port; }

size_t Server::openConnections() const {
  std::lock_guard lock(s_->mu);
  return s_->conns.size();
}

}  // namespace tarvo::http
