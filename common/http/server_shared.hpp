#pragma once
// The state a server shares with its connections (internal to common/http).

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/http/server.hpp"
#include "common/http/worker_pool.hpp"
#include "common/log.hpp"

namespace tarvo::http {

namespace asio = boost::asio;

struct Server::Shared {
  Router router;
  ServerOptions opts;
  asio::io_context ioc;
  std::mutex mu;
  bool stopped = false;
  std::string serveError;
  std::unique_ptr<Tcp::acceptor> acceptor;
  std::set<int> conns;                  // descriptors of open connections, for stop()
  std::map<std::string, size_t> peers;  // open connections per client address (IPv6: /64)
  // Connections waiting for a request head, oldest first: the ones closed to make room.
  struct Idle {
    int fd;
    std::string peer;
  };
  std::map<uint64_t, Idle> idle;
  uint64_t idleSeq = 0;
  std::condition_variable allClosed;
  std::chrono::steady_clock::time_point lastCapLog{};
  uint64_t capRefusals = 0;  // since the last line about them
  std::atomic<uint16_t> port{0};
  std::shared_ptr<detail::WorkerPool> workers = std::make_shared<detail::WorkerPool>();

  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // Shuts down the longest-idle connection (of peer, when given); false when none is
  // idle. It stays counted until it has closed, which it does at once.
  bool evictIdle(const std::string* peer) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (peer && it->second.peer != *peer) continue;
      ::shutdown(it->second.fd, SHUT_RDWR);
      idle.erase(it);
      return true;
    }
    return false;
  }

  // Counts a new connection, making room at a cap by closing an idle one; false (and a
  // line at most once a minute) when there was none.
  bool admit(int fd, const std::string& peer, const std::string& remote) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    size_t& mine = peers[peer];
    const char* cap = nullptr;
    if (conns.size() >= opts.maxConnections) {
      if (!evictIdle(nullptr)) cap = "connessioni aperte";
    } else if (mine >= opts.maxConnectionsPerPeer) {
      if (!evictIdle(&peer)) cap = "connessioni per indirizzo";
    }
    if (cap) {
      if (mine == 0) peers.erase(peer);
      ++capRefusals;
      auto now = std::chrono::steady_clock::now();
      if (lastCapLog == std::chrono::steady_clock::time_point{} || now - lastCapLog >= std::chrono::minutes(1)) {
        logf("[HTTP] {}: connessione da {} chiusa, raggiunto il limite di {} ({} e {} per indirizzo); {} "
             "chiuse nell'ultimo minuto",
             opts.address, remote, cap, opts.maxConnections, opts.maxConnectionsPerPeer, capRefusals);
        lastCapLog = now;
        capRefusals = 0;
      }
      return false;
    }
    ++mine;
    conns.insert(fd);
    return true;
  }

  uint64_t markIdle(int fd, const std::string& peer) {
    std::lock_guard lock(mu);
    idle.emplace(++idleSeq, Idle{fd, peer});
    return idleSeq;
  }

  void markBusy(uint64_t& seq) {
    if (seq == 0) return;
    std::lock_guard lock(mu);
    idle.erase(seq);
    seq = 0;
  }

  void release(int fd, const std::string& peer, uint64_t idleSeq) {
    std::lock_guard lock(mu);
    if (idleSeq) idle.erase(idleSeq);
    conns.erase(fd);
    if (auto it = peers.find(peer); it != peers.end() && --it->second == 0) peers.erase(it);
    if (conns.empty()) allClosed.notify_all();
  }

  // Runs fn on ex unless the server has stopped. Checked under the lock so that a post
  // never lands after the I/O threads have run out of work for good (it would never run
  // and would keep its connection alive).
  template <class Executor, class Fn>
  bool postUnlessStopped(const Executor& ex, Fn&& fn) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    asio::post(ex, std::forward<Fn>(fn));
    return true;
  }
};

namespace detail {

// Accepts the next connection on the server's I/O threads (session.cpp).
void acceptNext(const std::shared_ptr<Server::Shared>& s);
// Runs the server's io_context until it has no more work.
void runIo(Server::Shared& s);

inline void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace detail

}  // namespace tarvo::http
