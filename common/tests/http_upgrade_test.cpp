// An upgraded connection carrying WebSocket traffic both ways at once: one read and one
// write in flight on the same stream, over plain TCP and over TLS.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/http/server.hpp"
#include "common/http/tls.hpp"
#include "common/testing/http_test_util.hpp"
#include "common/testing/test_pki.hpp"

namespace tarvo::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using testing::RunningServer;

constexpr int kMessages = 400;

std::string message(int i) {
  size_t size = static_cast<size_t>(i) * 7919 % 40000 + 1;
  return std::string(size, static_cast<char>('a' + i % 26));
}

// Echoes every message as it arrives; reading never waits for the writes to drain.
template <class Stream>
class Echo : public std::enable_shared_from_this<Echo<Stream>> {
 public:
  explicit Echo(Stream s) : ws_(std::move(s)) {}

  void start(const RawRequest& req) {
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->queue_.push_back(beast::buffers_to_string(self->in_.data()));
      self->in_.consume(self->in_.size());
      if (self->queue_.size() == 1) self->write();
      self->read();
    });
  }
  void write() {
    ws_.async_write(asio::buffer(queue_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer in_;
  std::deque<std::string> queue_;
};

Router echoRouter() {
  Router r;
  r.handleUpgrade(
      "/echo",
      [](Upgrade& up) {
        asio::io_context io(1);
        if (up.plain) {
          std::make_shared<Echo<Tcp::socket>>(up.adoptPlain(io))->start(up.raw);
        } else {
          std::make_shared<Echo<TlsStream>>(up.adoptTls(io))->start(up.raw);
        }
        io.run();
      },
      [](const Request&, Response& res) { plainError(res, 400); });
  return r;
}

// The client side, just as full-duplex: all messages go out while answers come in.
template <class Stream>
class Client : public std::enable_shared_from_this<Client<Stream>> {
 public:
  explicit Client(Stream s) : ws_(std::move(s)) {}

  void start() {
    ws_.async_handshake("127.0.0.1", "/echo", [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->send();
      self->read();
    });
  }
  std::vector<std::string> received;

 private:
  void send() {
    if (sent_ == kMessages) return;
    out_ = message(sent_++);
    ws_.async_write(asio::buffer(out_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->send();
    });
  }
  void read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->received.push_back(beast::buffers_to_string(self->in_.data()));
      self->in_.consume(self->in_.size());
      if (self->received.size() == static_cast<size_t>(kMessages)) {
        self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        return;
      }
      self->read();
    });
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer in_;
  std::string out_;
  int sent_ = 0;
};

template <class Stream>
std::vector<std::string> runClient(asio::io_context& io, Stream stream) {
  auto c = std::make_shared<Client<Stream>>(std::move(stream));
  c->start();
  io.run();
  return c->received;
}

TEST(Upgrade, EchoesBothWaysAtOnceOverPlainAndTls) {
  testing::TestPki pki;
  tls::KeyPair pair;
  ASSERT_EQ(tls::loadKeyPair(pki.crt("server"), pki.key("server"), pair).error(), "");
  auto serverTlsMade = tls::newServerContext(pair, nullptr);
  ASSERT_EQ(serverTlsMade.error(), "");
  auto serverTls = serverTlsMade.valueOr(nullptr);

  for (bool useTls : {false, true}) {
    SCOPED_TRACE(useTls ? "tls" : "plain");
    RunningServer srv(echoRouter(), useTls ? serverTls : nullptr);
    ASSERT_EQ(srv.listenError, "");
    asio::io_context io;
    Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv.server.port());
    std::vector<std::string> got;
    if (useTls) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      TlsStream s(io, ctx);
      s.next_layer().connect(ep);
      s.handshake(asio::ssl::stream_base::client);
      got = runClient(io, std::move(s));
    } else {
      Tcp::socket s(io);
      s.connect(ep);
      got = runClient(io, std::move(s));
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], message(i)) << "message " << i;
  }
}

}  // namespace
}  // namespace tarvo::http
