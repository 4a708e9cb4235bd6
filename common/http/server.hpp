#pragma once
// The HTTP/1.1 server frame every service uses: a table of exact paths (plus optional
// prefix routes) to Handlers, plain or TLS, keep-alive. Connections are read and written
// asynchronously by a few I/O threads; handlers run on worker threads, so a slow handler
// holds no other connection up, and answers go out on the I/O threads again, so a client
// that does not read holds no thread. Every wait on a client is timed (ServerOptions), and
// a body is read only once the route's head check has passed. stop() closes the listener
// and every open connection at once; a stopped server never serves again. A handler may
// also answer later, from any thread (deferAnswer): a request that waits for an event
// then holds no thread while it waits.
//
//   http::Router r;
//   r.handle("/api/v1/x", handler);
//   http::Server srv(std::move(r), {.address = ":8080", .tls = ctx});
//   std::string err = srv.listenAndServe();   // "" after stop(), else the failure

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/http/message.hpp"
#include "common/http/router.hpp"
#include "common/http/tls.hpp"

namespace tarvo::http {

using Tcp = boost::asio::ip::tcp;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;
using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A request that asks to switch protocols (WebSocket) on an upgrade route. The handler
// takes the connection over on a worker thread and returns when it is done with it; the
// frame then closes it. Exactly one of plain/tls is set. buffer holds bytes already read
// past the request.
struct Upgrade {
  const Request& request;
  RawRequest& raw;
  Tcp::socket* plain = nullptr;
  TlsStream* tls = nullptr;
  boost::beast::flat_buffer& buffer;
  // Set instead of taking the connection over to refuse the request: the frame writes it
  // on its I/O threads (as HTTP/1.1, then closes), so a client that does not read holds
  // no thread.
  std::optional<Response> refusal;

  // The connection on the caller's own io_context, for reading and writing at once with
  // asynchronous operations: a second descriptor of the same socket (stop() still ends
  // it) and, over TLS, the same session. Call the one that matches plain/tls.
  Tcp::socket adoptPlain(boost::asio::io_context& io) const;
  TlsStream adoptTls(boost::asio::io_context& io) const;
};

// Splits "host:port", ":port", "[v6]:port"; false when the port is missing or bad.
bool splitHostPort(const std::string& address, std::string* host, uint16_t* port);

// What the per-address connection cap counts a client as: its IPv4 address, or the /64
// of its IPv6 address ("2001:db8:1:2::/64").
std::string peerGroup(const Tcp::endpoint& ep);

// "ip:port" as clients are logged ("[v6]:port" for IPv6, v4-mapped shown as IPv4).
std::string endpointText(const Tcp::endpoint& ep);

// What the frame makes of the bytes a request starts with, under its limits: the
// request (its body left empty) once the head is complete and acceptable; otherwise the
// status it answers (400 for a malformed or oversized head, 413 for a body announced
// over maxBodyBytes), or neither while the head is incomplete.
struct HeadReading {
  int status = 0;
  std::optional<Request> request;
};
HeadReading readHead(std::string_view bytes, uint64_t maxBodyBytes, const std::string& remote);

struct ServerOptions {
  std::string address;  // "host:port"; an empty host listens on every address
  std::shared_ptr<tls::ServerContext> tls;  // null: plain HTTP
  // Bodies are read whole before the handler runs; larger ones get 413. The largest
  // legitimate body (a heartbeat of a host with thousands of VMs, a whole state file)
  // is well under this.
  uint64_t maxBodyBytes = 8ull << 20;
  // Routes without a head check (unknown paths included) and OPTIONS take no more than
  // this: nobody has vouched for the client, so it may not make the server hold a large
  // body. Past it the answer comes from the head (404 for an unknown path, else 413) and
  // the connection closes.
  uint64_t uncheckedBodyBytes = 4096;
  // At either cap the longest-idle connection (one waiting for a request head) is closed
  // to make room; only when none is idle is the newcomer closed (logged once a minute).
  // IPv6 clients are counted per /64, which one client usually holds whole.
  size_t maxConnections = 4096;
  size_t maxConnectionsPerPeer = 512;
  // From accept to the first complete request head (TLS handshake included).
  std::chrono::milliseconds firstHeadDeadline{30000};
  // A kept-alive connection waiting for its next request closes after this; peers
  // reconnect cheaply.
  std::chrono::milliseconds idleTimeout{60000};
  // A body must keep arriving and an answer keep draining: each read of a body and each
  // write of an answer must make progress within these.
  std::chrono::milliseconds bodyProgressDeadline{30000};
  std::chrono::milliseconds sendDeadline{30000};
  // A handler thread left idle this long ends, so a burst leaves no threads behind.
  std::chrono::milliseconds workerIdleTime{20000};
  unsigned ioThreads = 2;
};

class Server {
 public:
  Server(Router router, ServerOptions opts);
  ~Server();  // stops, then gives open connections a short while to finish
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. "" on success (or when already stopped), else the error text,
  // e.g. "listen tcp :8080: bind: Address already in use".
  std::string listen();
  // Accepts until stop(). "" when stopped, else the error text.
  std::string serve();
  std::string listenAndServe();

  // Closes the listener and every open connection; safe from any thread, repeatable.
  void stop();
  bool stopped() const;
  // The bound port (useful with port 0 in tests); 0 before listen().
  uint16_t port() const;
  // Connections open now.
  size_t openConnections() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace tarvo::http
