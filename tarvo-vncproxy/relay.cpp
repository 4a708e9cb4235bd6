#include "tarvo-vncproxy/relay.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "common/fd.hpp"
#include "common/http/server.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/textfmt.hpp"

namespace tarvo::vncproxy {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr size_t kRelayBufferBytes = 32768;

// Asio opens and accepts sockets without close-on-exec; the relay makes its own, so a
// port never stays bound in a program the proxy starts.
template <class Socket>
ErrorCode openCloseOnExec(Socket& s, const Tcp& protocol) {
  Fd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return ErrorCode(errno, boost::system::system_category());
  ErrorCode ec;
  s.assign(protocol, fd.fd, ec);
  if (!ec) fd.release();  // the socket owns it now
  return ec;
}

asio::ip::address plainAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// One relay on its own io_context and thread: the wait, the accepts, the session.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<asio::io_context> io, Tcp::acceptor acceptor, int port, const RelayOptions& opt,
        std::string vncAddress, std::string vmName, std::optional<asio::ip::address> requester)
      : io_(std::move(io)),
        acceptor_(std::move(acceptor)),
        client_(*io_),
        vnc_(*io_),
        timer_(*io_),
        port_(port),
        opt_(opt),
        vncAddress_(std::move(vncAddress)),
        vmName_(std::move(vmName)),
        requester_(requester) {}

  void start() {
    timer_.expires_after(opt_.acceptWait);
    timer_.async_wait([self = shared_from_this()](ErrorCode ec) { self->waitOver(ec); });
    acceptNext();
  }

 private:
  void acceptNext() {
    acceptor_.async_wait(Tcp::acceptor::wait_read, [self = shared_from_this()](ErrorCode ec) {
      Tcp::socket s(*self->io_);
      if (!ec) {
        Fd fd(::accept4(self->acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd.valid()) {
          // Gone again before we took it (the listener is non-blocking): wait for the next.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) {
            if (!self->released_) self->acceptNext();
            return;
          }
          ec = ErrorCode(errno, boost::system::system_category());
        } else {
          ErrorCode ignored;
          s.assign(self->acceptor_.local_endpoint(ignored).protocol(), fd.fd, ec);
          if (!ec) fd.release();  // the socket owns it now
        }
      }
      self->accepted(ec, std::move(s));
    });
  }

  void waitOver(ErrorCode ec) {
    if (ec || connected_) return;
    released_ = true;
    logf("[VIEWER] Nessuna connessione ricevuta entro {} sulla porta {} (VM '{}'): porta rilasciata.",
         durationText(opt_.acceptWait.count()), port_, vmName_);
    closeQuietly(acceptor_);
  }

  void accepted(ErrorCode ec, Tcp::socket s) {
    if (released_) return;  // the wait ran out first; s closes with this scope
    if (ec) {
      timer_.cancel();
      closeQuietly(acceptor_);
      return;
    }
    ErrorCode peerEc;
    Tcp::endpoint peer = s.remote_endpoint(peerEc);
    if (!opt_.anyAddress && (peerEc || !requester_ || plainAddress(peer.address()) != *requester_)) {
      // Someone else (a port scan, another user) must not take the console nor use up
      // the one session the requester's viewer is coming for.
      refusalLogf("[SECURITY] Connessione al relay viewer della VM '{}' (porta {}) da {} respinta: non proviene "
                  "dall'indirizzo che ha chiesto il file.",
           vmName_, port_, peerEc ? std::string("?") : http::endpointText(peer));
      closeQuietly(s);
      acceptNext();
      return;
    }
    connected_ = true;
    timer_.cancel();
    client_ = std::move(s);
    std::string host;
    uint16_t port = 0;
    http::splitHostPort(vncAddress_, &host, &port);
    ErrorCode addrEc;
    Tcp::endpoint target(asio::ip::make_address(host, addrEc), port);
    if (ErrorCode ec = openCloseOnExec(vnc_, target.protocol())) {
      vncConnected(ec);
      return;
    }
    vnc_.async_connect(target, [self = shared_from_this()](ErrorCode ec) { self->vncConnected(ec); });
  }

  void vncConnected(ErrorCode ec) {
    if (ec) {
      logf("[VIEWER] Connessione al VNC locale ({}) per '{}' fallita: {}", vncAddress_, vmName_, ec.message());
      closeQuietly(client_);
      closeQuietly(acceptor_);
      return;
    }
    ErrorCode ignored;
    client_.set_option(Tcp::no_delay(true), ignored);
    vnc_.set_option(Tcp::no_delay(true), ignored);
    logf("[VIEWER] Sessione viewer nativo avviata per la VM '{}' (porta esterna {} -> {})", vmName_, port_,
         vncAddress_);
    copy(client_, vnc_, toVnc_);
    copy(vnc_, client_, toClient_);
  }

  // Passes one direction's bytes through unchanged until that side ends or fails.
  void copy(Tcp::socket& from, Tcp::socket& to, std::array<char, kRelayBufferBytes>& buf) {
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](ErrorCode ec, size_t n) {
      if (ec) return self->end();
      asio::async_write(to, asio::buffer(buf.data(), n), [self, &from, &to, &buf](ErrorCode ec, size_t) {
        if (ec) return self->end();
        self->copy(from, to, buf);
      });
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    logf("[VIEWER] Sessione viewer nativo chiusa per la VM '{}' (porta {})", vmName_, port_);
    // VNC first, then the viewer, then the port, so the port is offered again only once
    // nothing of this session is left.
    closeQuietly(vnc_);
    closeQuietly(client_);
    closeQuietly(acceptor_);
  }

  template <class Socket>
  static void closeQuietly(Socket& s) {
    ErrorCode ignored;
    if constexpr (std::is_same_v<Socket, Tcp::socket>) s.shutdown(Tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  std::shared_ptr<asio::io_context> io_;
  Tcp::acceptor acceptor_;
  Tcp::socket client_;
  Tcp::socket vnc_;
  asio::steady_timer timer_;
  int port_;
  RelayOptions opt_;
  std::string vncAddress_;
  std::string vmName_;
  std::optional<asio::ip::address> requester_;
  bool connected_ = false;
  bool released_ = false;
  bool ended_ = false;
  std::array<char, kRelayBufferBytes> toVnc_;
  std::array<char, kRelayBufferBytes> toClient_;
};

}  // namespace

Result<int> startSingleUseVNCRelay(const RelayOptions& opt, const std::string& vncAddress, const std::string& vmName,
                                   const std::string& requesterIp) {
  auto io = std::make_shared<asio::io_context>(1);
  ErrorCode ec;
  auto bindAddr = asio::ip::make_address(opt.bindAddress, ec);
  if (ec) return Error{"indirizzo del relay non valido: " + opt.bindAddress};
  std::string lastErr = "nessuna porta nel range";
  for (int port = opt.firstPort; port <= opt.lastPort; ++port) {
    Tcp::acceptor acc(*io);
    Tcp::endpoint ep(bindAddr, static_cast<uint16_t>(port));
    std::string prefix = "listen tcp " + http::endpointText(ep) + ": ";
    ec = openCloseOnExec(acc, ep.protocol());
    if (!ec) acc.native_non_blocking(true, ec);
    if (ec) {
      lastErr = prefix + "socket: " + ec.message();
      continue;
    }
    // SO_REUSEADDR lets a port whose last session left TIME_WAIT behind be taken again
    // at once. Never SO_REUSEPORT: the bind must fail while another relay holds the port.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      lastErr = prefix + "bind: " + ec.message();
      continue;
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastErr = prefix + "listen: " + ec.message();
      continue;
    }
    std::optional<asio::ip::address> requester;
    auto req = asio::ip::make_address(requesterIp, ec);
    if (!ec) requester = plainAddress(req);
    auto relay = std::make_shared<Relay>(io, std::move(acc), port, opt, vncAddress, vmName, requester);
    relay->start();
    relay.reset();
    std::thread([io] { io->run(); }).detach();
    return port;
  }
  return Error{fmt::format("nessuna porta libera nel range {}-{} per il viewer nativo: {}", opt.firstPort,
                           opt.lastPort, lastErr)};
}

}  // namespace tarvo::vncproxy
