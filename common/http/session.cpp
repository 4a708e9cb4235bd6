#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "common/http/server_shared.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"

// A connection's life: heads, bodies, answers and their deadlines, and the accept loop.

namespace tarvo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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

}  // namespace

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;

// The limits of a parser about to read a head. The body's size is judged once the head
// is in, after the route's head check.
template <class Parser>
void limitHead(Parser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(std::numeric_limits<uint64_t>::max());
}

// A complete head's announced body over the limit.
template <class Parser>
bool bodyTooLarge(const Parser& p, uint64_t maxBodyBytes) {
  auto len = p.content_length();
  return len && *len > maxBodyBytes;
}

// Errors of the parser itself (a malformed head) get 400; a connection that ended does not.
bool malformed(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more;
}
constexpr size_t kFileChunk = 64 * 1024;
// After a refusal sent before the body, what the client still sends is read and dropped
// for a moment, so our close does not reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);

// What deferAnswer() finds while the frame runs a handler on this thread.
struct DeferSlot {
  std::function<std::shared_ptr<Reply>(std::chrono::milliseconds, Response)> make;
  std::shared_ptr<Reply> reply;
};
thread_local DeferSlot* deferSlot = nullptr;

// One connection: heads, bodies and answers in turn, each step an asynchronous operation
// on the connection's strand; handlers run on the worker pool in between, and their
// answers are written back here. One timer bounds whatever the connection waits on.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Shared> s, Tcp::socket sock, std::string peer, std::string remote)
      : s_(std::move(s)),
        timer_(sock.get_executor()),
        fd_(sock.native_handle()),
        peer_(std::move(peer)),
        remote_(std::move(remote)) {
    plain_.emplace(std::move(sock));
  }

  ~Session() {
    close();
    if (idleSsl_) SSL_free(idleSsl_);
  }

  void start() {
    idleSeq_ = s_->markIdle(fd_, peer_);
    armTimer(s_->opts.firstHeadDeadline);
    if (!s_->opts.tls) return readHead();
    // The TLS session is made only once the client sends something, so idle connections
    // cost no TLS state.
    lowest().async_wait(Tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->tls_.emplace(std::move(*self->plain_), *self->s_->opts.tls);
      self->plain_.reset();
      self->tls_->async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) {
          if (!self->s_->isStopped() && !self->closed_)
            refusalLogf("[HTTP] TLS handshake error from {}: {}", self->remote_, ec.message());
          return self->close();
        }
        self->readHead();
      });
    });
  }

 private:
  Tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  template <class Fn>
  void withStream(Fn&& fn) {
    if (tls_) {
      fn(*tls_);
    } else {
      fn(*plain_);
    }
  }

  // Closes the connection unless something else re-arms or stops the timer first. The
  // generation tells a stale expiry (already queued when the timer was re-armed) apart.
  void armTimer(std::chrono::milliseconds d) {
    uint64_t gen = ++timerGen_;
    timer_.expires_after(d);
    timer_.async_wait([weak = weak_from_this(), gen](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->timerGen_ == gen) self->close();
    });
  }

  void stopTimer() {
    ++timerGen_;
    timer_.cancel();
  }

  void readHead() {
    parser_.emplace();
    limitHead(*parser_);
    if (sawHead_) {
      armTimer(s_->opts.idleTimeout);
      idleSeq_ = s_->markIdle(fd_, peer_);
    }
    // An idle TLS connection keeps only its session: the stream and its buffers are made
    // again when the client next sends.
    if (tls_ && buffer_.size() == 0 && tlsQuiet()) return waitIdleTls();
    readHeader();
  }

  // Nothing received and not yet read, in the TLS session or below it.
  bool tlsQuiet() {
    SSL* ssl = tls_->native_handle();
    return SSL_has_pending(ssl) == 0 && BIO_ctrl_pending(SSL_get_rbio(ssl)) == 0;
  }

  void waitIdleTls() {
    SSL* ssl = tls_->native_handle();
    SSL_up_ref(ssl);
    idleSsl_ = ssl;
    Tcp::socket sock(std::move(tls_->next_layer()));
    tls_.reset();
    // The stream joined the session to a pair of BIOs with a 17 KB buffer each; the
    // stream's half went with it, the session's half goes here. The next stream makes
    // its own pair.
    SSL_set_bio(ssl, nullptr, nullptr);
    SSL_free_buffers(ssl);  // the record buffers, when OpenSSL kept them
    plain_.emplace(std::move(sock));
    plain_->async_wait(Tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      SSL* ssl = std::exchange(self->idleSsl_, nullptr);
      self->tls_.emplace(std::move(*self->plain_), ssl);
      self->plain_.reset();
      self->readHeader();
    });
  }

  void readHeader() {
    withStream([&](auto& stream) {
      bhttp::async_read_header(stream, buffer_, *parser_,
                               [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
    });
  }

  void onHead(beast::error_code ec) {
    s_->markBusy(idleSeq_);
    if (ec) {
      if (malformed(ec) && !s_->isStopped() && !closed_) return refuse(400, false);
      return close();
    }
    sawHead_ = true;
    stopTimer();
    const auto& hdr = parser_->get();
    Request head = toRequest(hdr, remote_);
    Response res;
    if (s_->router.refuseHead(head, res)) return answerAndLinger(std::move(res));
    // OPTIONS passes every head check, so nobody has vouched for its client either.
    bool vouched = s_->router.checksHead(head.path) && hdr.method() != bhttp::verb::options;
    uint64_t limit = vouched ? s_->opts.maxBodyBytes : std::min(s_->opts.maxBodyBytes, s_->opts.uncheckedBodyBytes);
    if (bodyTooLarge(*parser_, limit)) {
      if (!vouched && !s_->router.serves(head.path)) {
        Response missing;
        s_->router.dispatch(head, missing);
        return answerAndLinger(std::move(missing));
      }
      return refuse(413, true);
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) return onBody({});
    if (hdr.version() >= 11 && headerHasToken(hdr[bhttp::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      armTimer(s_->opts.sendDeadline);
      return withStream([&](auto& stream) {
        asio::async_write(stream, asio::buffer(kContinue, sizeof kContinue - 1),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->close();
                            self->readBody();
                          });
      });
    }
    readBody();
  }

  // A piece at a time, so that the deadline is on progress, not on the whole body.
  void readBody() {
    armTimer(s_->opts.bodyProgressDeadline);
    withStream([&](auto& stream) {
      bhttp::async_read_some(stream, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec || self->parser_->is_done()) return self->onBody(ec);
        self->readBody();
      });
    });
  }

  void onBody(beast::error_code ec) {
    stopTimer();
    if (ec == bhttp::error::body_limit) return refuse(413, true);
    if (ec) return close();
    auto raw = std::make_shared<RawRequest>(parser_->release());
    parser_.reset();
    auto req = std::make_shared<Request>(toRequest(*raw, remote_));
    if (const UpgradeHandler* up = s_->router.upgradeFor(*req)) return runUpgrade(up, std::move(req), std::move(raw));
    if (!s_->router.serves(req->path)) {
      // Nothing to run: answered here, without a worker.
      Response res;
      s_->router.dispatch(*req, res);
      return answer(res, *raw);
    }
    auto self = shared_from_this();
    bool started = s_->workers->run([self, req, raw] {
      auto res = std::make_shared<Response>();
      std::shared_ptr<Later> later;
      DeferSlot slot{[&](std::chrono::milliseconds within, Response otherwise) {
        later = std::make_shared<Later>(self, raw, std::move(otherwise), within);
        return std::static_pointer_cast<Reply>(later);
      }, nullptr};
      deferSlot = &slot;
      try {
        self->s_->router.dispatch(*req, *res);
      } catch (const std::exception& e) {
        logf("[HTTP] errore non gestito servendo {} a {}: {}", logValue(req->path), self->remote_, e.what());
        *res = Response{};
        errorReply(*res, 500, "Internal Server Error");
        later = nullptr;
      } catch (...) {
        logf("[HTTP] errore non gestito servendo {} a {}", logValue(req->path), self->remote_);
        *res = Response{};
        errorReply(*res, 500, "Internal Server Error");
        later = nullptr;
      }
      deferSlot = nullptr;
      if (later) return later->arm(std::move(*res));
      // Written by the I/O threads: a client that does not read holds no worker.
      self->s_->postUnlessStopped(self->timer_.get_executor(), [self, res, raw] { self->answer(*res, *raw); });
    });
    if (!started) refuse(503, false);
  }

  // A deferred answer: sent once, by the handler's send() or by the deadline, whichever
  // comes first. Its timer holds it weakly, so whoever keeps the Reply decides how long
  // the connection waits.
  class Later : public Reply, public std::enable_shared_from_this<Later> {
   public:
    Later(std::shared_ptr<Session> s, std::shared_ptr<RawRequest> raw, Response otherwise,
          std::chrono::milliseconds within)
        : keep_(s->s_),
          session_(std::move(s)),
          raw_(std::move(raw)),
          otherwise_(std::move(otherwise)),
          within_(within),
          timer_(session_->timer_.get_executor()) {}

    void send(Response res) override {
      std::lock_guard g(mu_);
      if (sent_) return;
      sent_ = true;
      if (!armed_) {
        early_ = std::move(res);  // sent before the handler returned
        return;
      }
      go(std::move(res));
    }

    bool done() const override {
      std::lock_guard g(mu_);
      return sent_;
    }

    // The handler returned; base holds the headers it set.
    void arm(Response base) {
      std::lock_guard g(mu_);
      armed_ = true;
      base_ = std::move(base);
      if (early_) return go(std::move(*std::exchange(early_, std::nullopt)));
      timer_.expires_after(within_);
      timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->send(self->otherwise_);
      });
    }

   private:
    // Under mu_.
    void go(Response res) {
      timer_.cancel();
      for (const auto& [k, v] : base_.headers)
        if (res.header(k).empty()) res.headers.emplace_back(k, v);
      if (!res.body.empty() && res.header("Content-Type").empty())
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
      auto s = std::exchange(session_, nullptr);
      auto out = std::make_shared<Response>(std::move(res));
      s->s_->postUnlessStopped(s->timer_.get_executor(), [s, out, raw = raw_] { s->answer(*out, *raw); });
    }

    std::shared_ptr<Server::Shared> keep_;  // first: its io_context outlives the timer
    mutable std::mutex mu_;
    std::shared_ptr<Session> session_;  // until the answer is handed to it
    std::shared_ptr<RawRequest> raw_;
    Response otherwise_;
    std::chrono::milliseconds within_;
    asio::steady_timer timer_;
    Response base_;
    std::optional<Response> early_;
    bool armed_ = false;
    bool sent_ = false;
  };

  void answer(const Response& res, const RawRequest& raw) {
    bool keepAlive = raw.keep_alive() && !headerHasToken(res.header("Connection"), "close");
    write(res, raw.version(), raw.method() == bhttp::verb::head, keepAlive);
  }

  void runUpgrade(const UpgradeHandler* up, std::shared_ptr<Request> req, std::shared_ptr<RawRequest> raw) {
    auto self = shared_from_this();
    bool started = s_->workers->run([self, up, req, raw] {
      auto refusal = std::make_shared<std::optional<Response>>();
      try {
        Upgrade u{*req, *raw, self->tls_ ? nullptr : &*self->plain_, self->tls_ ? &*self->tls_ : nullptr,
                  self->buffer_, std::nullopt};
        (*up)(u);
        *refusal = std::move(u.refusal);
      } catch (const std::exception& e) {
        logf("[HTTP] errore non gestito servendo {} a {}: {}", logValue(req->path), self->remote_, e.what());
      } catch (...) {
        logf("[HTTP] errore non gestito servendo {} a {}", logValue(req->path), self->remote_);
      }
      self->s_->postUnlessStopped(self->timer_.get_executor(), [self, refusal] {
        if (!*refusal) return self->close();
        // Refusals of upgrade routes have always gone out as HTTP/1.1, whatever the request.
        self->write(**refusal, 11, false, false);
      });
    });
    if (!started) close();
  }

  // A plain error answer, then the connection ends. linger when the client may still be
  // sending a body we will not read.
  void refuse(int status, bool linger) {
    Response res;
    errorReply(res, status, std::to_string(status) + " " + statusText(status));
    if (linger) return answerAndLinger(std::move(res));
    write(res, 11, false, false);
  }

  void answerAndLinger(Response res) {
    lingerAfterWrite_ = true;
    unsigned version = parser_ ? parser_->get().version() : 11;
    write(res, version ? version : 11, false, false);
  }

  // The answer as a message and its serializer; a file body is sent after the head, by
  // sendFile.
  void prepare(const Response& res, unsigned version, bool head, bool keepAlive) {
    out_ = std::make_unique<bhttp::response<bhttp::string_body>>();
    auto& out = *out_;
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
    keepAlive_ = keepAlive;
    serializer_ = std::make_unique<bhttp::response_serializer<bhttp::string_body>>(out);
    if (res.file && bodyAllowed && !head) {
      file_ = res.file;
      fileOffset_ = file_->offset;
      fileLeft_ = file_->length;
    }
    if (head || !bodyAllowed || file_) serializer_->split(true);
  }

  void write(const Response& res, unsigned version, bool head, bool keepAlive) {
    prepare(res, version, head, keepAlive);
    sendSome();
  }

  // The head and an in-memory body, a piece at a time under the send deadline.
  void sendSome() {
    if (serializer_->is_done() || (serializer_->split() && serializer_->is_header_done())) return sendFile();
    armTimer(s_->opts.sendDeadline);
    withStream([&](auto& stream) {
      bhttp::async_write_some(stream, *serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->sendSome();
      });
    });
  }

  void sendFile() {
    if (!file_ || fileLeft_ == 0) return written();
    ssize_t n = readFileChunk();
    if (n <= 0) return close();  // the file ended early: the client sees a short body
    armTimer(s_->opts.sendDeadline);
    withStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(chunk_.data(), static_cast<size_t>(n)),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->sendFile();
                        });
    });
  }

  // The next piece of the file body into chunk_; 0 or less when the file ended early
  // (the client then sees a short body, never a wrong one).
  ssize_t readFileChunk() {
    chunk_.resize(kFileChunk);
    ssize_t n;
    do {
      n = ::pread(file_->fd.fd, chunk_.data(), std::min<uint64_t>(fileLeft_, chunk_.size()),
                  static_cast<off_t>(fileOffset_));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      fileOffset_ += static_cast<uint64_t>(n);
      fileLeft_ -= static_cast<uint64_t>(n);
    }
    return n;
  }

  void written() {
    stopTimer();
    serializer_.reset();
    out_.reset();
    file_.reset();
    chunk_ = {};
    if (lingerAfterWrite_) return linger();
    if (!keepAlive_ || s_->isStopped()) return close();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    readHead();
  }

  void linger() {
    beast::error_code ignored;
    lowest().shutdown(Tcp::socket::shutdown_send, ignored);
    armTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    drain();
  }

  void drain() {
    chunk_.resize(16 * 1024);
    lowest().async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    // Released before the descriptor closes, so stop() and eviction never shut down a
    // reused number.
    s_->release(fd_, peer_, std::exchange(idleSeq_, 0));
    beast::error_code ignored;
    ++timerGen_;
    timer_.cancel();
    lowest().shutdown(Tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  std::shared_ptr<Server::Shared> s_;  // first: outlives the sockets of its io_context
  std::optional<Tcp::socket> plain_;   // also the socket of an idle TLS connection
  std::optional<TlsStream> tls_;
  SSL* idleSsl_ = nullptr;  // the session of an idle TLS connection (one reference)
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  int fd_;
  std::string peer_;
  std::string remote_;
  uint64_t idleSeq_ = 0;  // in the server's idle list while waiting for a head
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> out_;
  std::unique_ptr<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::shared_ptr<const FileBody> file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileLeft_ = 0;
  std::vector<char> chunk_;
  bool sawHead_ = false;
  bool keepAlive_ = false;
  bool lingerAfterWrite_ = false;
  bool closed_ = false;
};

bool temporaryAcceptError(const beast::error_code& ec) {
  int v = ec.value();
  return ec.category() == asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
          v == EINTR || v == EPROTO || v == EPERM);
}

void onAccept(const std::shared_ptr<Server::Shared>& s, beast::error_code ec, Tcp::socket sock) {
  if (s->isStopped()) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      // Out of descriptors, say: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(s->ioc, std::chrono::milliseconds(50));
      timer->async_wait([s, timer](beast::error_code) { detail::acceptNext(s); });
      return;
    }
    {
      std::lock_guard lock(s->mu);
      s->serveError = "accept tcp " + s->opts.address + ": " + ec.message();
    }
    s->ioc.stop();
    return;
  }
  detail::acceptNext(s);
  detail::setCloseOnExec(sock.native_handle());
  beast::error_code epErr;
  auto ep = sock.remote_endpoint(epErr);
  std::string remote = epErr ? std::string("unknown") : endpointText(ep);
  std::string peer = epErr ? std::string("unknown") : peerGroup(ep);
  if (!s->admit(sock.native_handle(), peer, remote)) {
    beast::error_code ignored;
    sock.close(ignored);
    return;
  }
  std::make_shared<Session>(s, std::move(sock), std::move(peer), std::move(remote))->start();
}

}  // namespace

void detail::acceptNext(const std::shared_ptr<Server::Shared>& s) {
  std::lock_guard lock(s->mu);
  if (s->stopped || !s->acceptor) return;
  s->acceptor->async_accept(asio::make_strand(s->ioc),
                            [s](beast::error_code ec, Tcp::socket sock) { onAccept(s, ec, std::move(sock)); });
}

// Runs the io_context until it has no more work. A throwing completion handler ends only
// its own connection (its state is released as the handler unwinds); the loop goes on.
void detail::runIo(Server::Shared& s) {
  for (;;) {
    try {
      s.ioc.run();
      return;
    } catch (const std::exception& e) {
      logf("[HTTP] {}: errore su una connessione, chiusa: {}", s.opts.address, e.what());
    } catch (...) {
      logf("[HTTP] {}: errore su una connessione, chiusa", s.opts.address);
    }
  }
}

HeadReading readHead(std::string_view bytes, uint64_t maxBodyBytes, const std::string& remote) {
  HeadReading out;
  bhttp::request_parser<bhttp::string_body> p;
  limitHead(p);
  p.eager(false);
  beast::error_code ec;
  size_t used = 0;
  while (!p.is_header_done() && used < bytes.size()) {
    size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bhttp::error::need_more) return out;
    if (ec) {
      if (malformed(ec)) out.status = 400;
      return out;
    }
    if (n == 0) return out;
    used += n;
  }
  if (!p.is_header_done()) return out;
  if (bodyTooLarge(p, maxBodyBytes)) {
    out.status = 413;
    return out;
  }
  out.request = toRequest(p.get(), remote);
  return out;
}

std::shared_ptr<Reply> deferAnswer(std::chrono::milliseconds within, Response otherwise) {
  if (!deferSlot) return nullptr;
  if (!deferSlot->reply) deferSlot->reply = deferSlot->make(within, std::move(otherwise));
  return deferSlot->reply;
}

}  // namespace tarvo::http
