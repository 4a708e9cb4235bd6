#include "tarvo-vncproxy/tunnel.hpp"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "common/log.hpp"
#include "tarvo-vncproxy/static_files.hpp"

namespace tarvo::vncproxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;

namespace {

// The browser's stream that first yields what the frame read past the upgrade request
// (a browser may send its first frames right behind it), then reads on.
template <class Next>
class Prefixed {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  Prefixed(Next next, std::string prefix) : next_(std::move(next)), prefix_(std::move(prefix)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, size_t)>(
        [this](auto h, const Buffers& b) {
          if (used_ == prefix_.size()) return next_.async_read_some(b, std::move(h));
          size_t n = asio::buffer_copy(b, asio::buffer(prefix_) + used_);
          used_ += n;
          if (used_ == prefix_.size()) {
            prefix_ = std::string();
            used_ = 0;
          }
          auto ex = asio::get_associated_executor(h, next_.get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(h), beast::error_code{}, n));
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Next next_;
  std::string prefix_;
  size_t used_ = 0;
};

template <class Next>
void teardown(beast::role_type role, Prefixed<Next>& s, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Prefixed<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

// Both directions of one tunnel on the tunnel's own io_context: one read and one write
// in flight each way, so neither side ever waits on the other.
template <class Stream>
class Tunnel : public std::enable_shared_from_this<Tunnel<Stream>> {
 public:
  Tunnel(asio::io_context& io, Stream stream, const ConsolePlan& plan)
      : ws_(std::move(stream)), vnc_(io), plan_(plan) {}

  template <class Request>
  void start(const Request& req) {
    ws_.auto_fragment(false);     // one VNC read, one frame
    ws_.read_message_max(0);      // no size cap: the reader never holds a whole message
    ws_.binary(true);
    std::string proto = plan_.subprotocol;
    ws_.set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      res.erase(bhttp::field::server);
      if (!proto.empty()) res.set(bhttp::field::sec_websocket_protocol, proto);
    }));
    setNoDelay(beast::get_lowest_layer(ws_));
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) { self->accepted(ec); });
  }

 private:
  static void setNoDelay(Tcp::socket& s) {
    beast::error_code ec;
    s.set_option(Tcp::no_delay(true), ec);
  }

  void accepted(beast::error_code ec) {
    if (ec) {
      logf("[VNC-PROXY] Errore upgrade WebSocket: {}", ec.message());
      closeBrowser();
      return;
    }
    std::string host;
    uint16_t port = 0;
    http::splitHostPort(plan_.vncAddress, &host, &port);
    Tcp::endpoint ep(asio::ip::make_address(host, ec), port);
    vnc_.async_connect(ep, [self = this->shared_from_this()](beast::error_code ec) { self->connected(ec); });
  }

  void connected(beast::error_code ec) {
    if (ec) {
      logf("[VNC-PROXY] Errore connessione TCP a KVM ({}): {}", plan_.vncAddress, ec.message());
      closeBrowser();
      return;
    }
    setNoDelay(vnc_);
    logf("[VNC-PROXY] Tunnel avviato per la VM '{}' (KVM: {})", plan_.vmName, plan_.vncAddress);
    readVnc();
    readBrowser();
  }

  // VNC to browser: each read becomes one binary message at once.
  void readVnc() {
    vnc_.async_read_some(asio::buffer(toBrowser_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->vncEnded();
      self->ws_.async_write(asio::buffer(self->toBrowser_.data(), n),
                            [self](beast::error_code ec, size_t) {
                              if (ec) return self->vncEnded();
                              self->readVnc();
                            });
    });
  }

  // Browser to VNC: whatever part of a message (text or binary) has arrived is written
  // through, so a message of any size passes through one fixed buffer.
  void readBrowser() {
    ws_.async_read_some(asio::buffer(toVnc_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        // The browser is gone: closing the VNC side ends the other direction.
        beast::error_code ignored;
        self->vnc_.shutdown(Tcp::socket::shutdown_both, ignored);
        self->vnc_.close(ignored);
        return;
      }
      asio::async_write(self->vnc_, asio::buffer(self->toVnc_.data(), n), [self](beast::error_code, size_t) {
        // A failed write is not fatal here: the VNC read sees the end and closes both.
        self->readBrowser();
      });
    });
  }

  void vncEnded() {
    if (ended_) return;
    ended_ = true;
    logf("[VNC-PROXY] Tunnel chiuso per la VM '{}'", plan_.vmName);
    beast::error_code ignored;
    vnc_.close(ignored);
    closeBrowser();
  }

  // Ends the browser's connection without a close frame.
  void closeBrowser() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(Tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  websocket::stream<Stream> ws_;
  Tcp::socket vnc_;
  const ConsolePlan& plan_;
  bool ended_ = false;
  std::array<char, kVncReadBytes> toBrowser_;
  std::array<char, kVncReadBytes> toVnc_;
};

template <class Stream>
void runOn(asio::io_context& io, Stream stream, const http::RawRequest& raw, const ConsolePlan& plan) {
  auto t = std::make_shared<Tunnel<Stream>>(io, std::move(stream), plan);
  t->start(raw);
  t.reset();
  io.run();
}

}  // namespace

void runTunnel(http::Upgrade& up, const ConsolePlan& plan) {
  asio::io_context io(1);
  std::string early = beast::buffers_to_string(up.buffer.data());
  up.buffer.consume(up.buffer.size());
  if (up.plain) {
    runOn(io, Prefixed<Tcp::socket>(up.adoptPlain(io), std::move(early)), up.raw, plan);
  } else {
    runOn(io, Prefixed<http::TlsStream>(up.adoptTls(io), std::move(early)), up.raw, plan);
  }
}

void handleNoVNC(const ProxyContext& ctx, http::Upgrade& up) {
  ConsolePlan plan = planConsole(ctx, up.request, up.raw.version());
  if (!plan.ok()) {
    up.refusal = std::move(plan.refusal);
    return;
  }
  runTunnel(up, plan);
}

void handleNoVNCPlain(const ProxyContext& ctx, const http::Request& req, http::Response& res) {
  // Without an "Upgrade" header the handshake check always refuses, after the same
  // steps as a real attempt.
  ConsolePlan plan = planConsole(ctx, req, 11);
  res = std::move(plan.refusal);
}

}  // namespace tarvo::vncproxy
