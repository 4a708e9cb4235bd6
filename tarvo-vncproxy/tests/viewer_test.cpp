#include "tarvo-vncproxy/viewer_file.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "tarvo-vncproxy/relay.hpp"
#include "tarvo-vncproxy/routes.hpp"
#include "tarvo-vncproxy/tests/fixture.hpp"

namespace tarvo::vncproxy::test {
namespace {

using ::testing::Contains;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ViewerFileTest, HostLineFromTheHostValue) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"proxy.example:8081", "proxy.example"},
      {"proxy.example", "proxy.example"},
      {"10.0.0.5:8081", "10.0.0.5"},
      {"[fe80::1]:8081", "fe80::1"},
      {"[2001:db8::7]", "2001:db8::7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(viewerFileHost(c.host), c.want) << c.host;
}

TEST(ViewerFileTest, BodyAndFileName) {
  EXPECT_EQ(viewerFileBody("proxy.example", 8090, "web01"),
            "[virt-viewer]\ntype=vnc\nhost=proxy.example\nport=8090\ntitle=web01 - Tarvo-HV\ndelete-this-file=1\n");
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {
      {"web01", R"(attachment; filename="web01.vv")"},
      {R"(a"b)", R"(attachment; filename="a\"b.vv")"},
      {R"(x\"; filename=evil.sh)", R"(attachment; filename="x\\\"; filename=evil.sh.vv")"},
  };
  for (const auto& c : cases) EXPECT_EQ(viewerFileDisposition(c.name), c.header) << c.name;
}

// ------------------------------------------------------------ sockets for the relay

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

sockaddr_in addrOf(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listener on ip:port (0: any); -1 when the bind fails.
Fd listenOn(const std::string& ip, int port, bool reusePort = false) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(s.fd, SOL_SOCKET, reusePort ? SO_REUSEPORT : SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = addrOf(ip, port);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 16) != 0) return Fd();
  return s;
}

int boundPort(const Fd& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A connection from src to dst:port with a 10 s read limit; -1 when refused.
Fd connectFrom(const std::string& src, const std::string& dst, int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from = addrOf(src, 0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Fd();
  timeval tv{10, 0};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = addrOf(dst, port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd();
  return s;
}

// Reads until n bytes, the end of the stream or the read limit.
std::string readUpTo(const Fd& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = ::read(s.fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True once the peer has closed (end of stream or reset) within the read limit.
bool closedByPeer(const Fd& s) {
  char c;
  ssize_t got = ::read(s.fd, &c, 1);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

void sendAll(const Fd& s, std::string_view data) { ASSERT_EQ(::write(s.fd, data.data(), data.size()), ssize_t(data.size())); }

// Sockets of this process a program it starts would inherit.
int socketsWithoutCloseOnExec() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (target.starts_with("socket:") && flags >= 0 && !(flags & FD_CLOEXEC)) ++n;
  }
  return n;
}

// A stand-in VNC server on 127.0.0.1: greets every connection, then echoes what it
// gets until the relay hangs up (or hangs up at once after the greeting).
class FakeVnc {
 public:
  explicit FakeVnc(bool hangUp = false) : listener_(listenOn("127.0.0.1", 0)), hangUp_(hangUp) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeVnc() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return boundPort(listener_); }
  // Waits until a relay's connection has ended; returns the bytes it sent.
  std::string waitEnded() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ > 0; });
    return received_;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  void serve() {
    while (true) {
      Fd c(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (c.fd < 0) return;
      {
        std::lock_guard lock(mu_);
        ++accepted_;
      }
      (void)!::write(c.fd, "RFB 003.008\n", 12);
      std::string got;
      char buf[4096];
      ssize_t n;
      while (!hangUp_ && (n = ::read(c.fd, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<size_t>(n));
        (void)!::write(c.fd, buf, static_cast<size_t>(n));
      }
      std::lock_guard lock(mu_);
      received_ += got;
      ++ended_;
      cv_.notify_all();
    }
  }
  Fd listener_;
  bool hangUp_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  int accepted_ = 0;
  int ended_ = 0;
};

// A loopback address of this test alone, so the relay's real port range is free here
// whatever else on the machine listens on 8090-8099.
std::string ownLoopback() {
  std::mt19937 rng(std::random_device{}());
  return fmt::format("127.{}.{}.{}", 1 + rng() % 250, rng() % 250, 1 + rng() % 250);
}

// True when the relay's port can be bound again (waits up to 10 s for the relay thread).
bool portFreed(const std::string& ip, int port) {
  for (int i = 0; i < 200; ++i) {
    if (listenOn(ip, port).fd >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ViewerRouteTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    ctx_.relay.bindAddress = relayIp_;
    // Short, so relays no viewer comes for are gone by the end of each test.
    ctx_.relay.acceptWait = std::chrono::seconds(2);
    useVnc(vnc_.port());
    router_ = proxyRoutes(ctx_);
  }
  void TearDown() override {
    for (int port = kRelayPortFirst; port <= kRelayPortLast; ++port) EXPECT_TRUE(portFreed(relayIp_, port)) << port;
  }
  void useVnc(int port) {
    runner_.setScript([port](const Command&) { return RecordingRunner::ok(fmt::format("127.0.0.1:{}\n", port - 5900)); });
  }
  http::Response get(const std::string& query, const std::string& host = "proxy.example:8081") {
    http::Request r;
    r.method = "GET";
    r.path = "/api/v1/vm/viewer-file";
    r.target = r.path + query;
    r.remoteAddr = requester_ + ":40000";
    r.headers = {{"Host", host}, {"Authorization", "Bearer 7e57"}};
    http::Response res;
    router_.dispatch(r, res);
    return res;
  }
  // The port of a successful answer.
  int portOf(const http::Response& res) {
    size_t at = res.body.find("port=");
    return at == std::string::npos ? 0 : std::stoi(res.body.substr(at + 5));
  }

  std::string relayIp_ = ownLoopback();
  std::string requester_ = "127.0.0.1";
  std::string stranger_ = "127.0.0.2";
  FakeVnc vnc_;
  http::Router router_;
};

TEST_F(ViewerRouteTest, AnswerIsTheViewerFile) {
  http::Response res = get("?vmname=web01");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/x-virt-viewer");
  EXPECT_EQ(res.header("Content-Disposition"), R"(attachment; filename="web01.vv")");
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.body,
            "[virt-viewer]\ntype=vnc\nhost=proxy.example\nport=8090\ntitle=web01 - Tarvo-HV\ndelete-this-file=1\n");
  EXPECT_EQ(runner_.lines(), std::vector<std::string>{"virsh vncdisplay web01"});
  // Bound before the answer: the port is taken the moment the file is handed out.
  EXPECT_LT(listenOn(relayIp_, 8090).fd, 0);
  // Without SO_REUSEPORT on the relay's socket no second listener can share its port.
  EXPECT_LT(listenOn(relayIp_, 8090, true).fd, 0);
  http::Response v6 = get("?vmname=web01", "[fe80::1]:8081");
  EXPECT_THAT(v6.body, HasSubstr("\nhost=fe80::1\nport=8091\n"));
}

TEST_F(ViewerRouteTest, RefusalsOpenNoPort) {
  struct Case {
    const char* name;
    std::string query;
    std::optional<CommandResult> virsh;
    int status;
    std::string body;
  } cases[] = {
      {"no name", "", std::nullopt, 400, "{\"error\": \"parametro 'vmname' mancante\"}\n"},
      {"empty name", "?vmname=", std::nullopt, 400, "{\"error\": \"parametro 'vmname' mancante\"}\n"},
      {"line feed in the name", "?vmname=a%0Atitle=x", std::nullopt, 400,
       "{\"error\": \"parametro 'vmname' non valido\"}\n"},
      {"stopped VM", "?vmname=off", RecordingRunner::exited(1, ""), 404, "{\"error\": \"VM non trovata o spenta\"}\n"},
      {"virsh hung", "?vmname=slow", RecordingRunner::timedOut(), 404, "{\"error\": \"VM non trovata o spenta\"}\n"},
      {"odd display", "?vmname=odd", RecordingRunner::ok("none\n"), 404, "{\"error\": \"VM non trovata o spenta\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.clear();
    runner_.setScript([&](const Command&) { return c.virsh; });
    http::Response res = get(c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(runner_.calls().size(), c.virsh ? 1u : 0u);
    for (int port = kRelayPortFirst; port <= kRelayPortLast; ++port) EXPECT_GE(listenOn(relayIp_, port).fd, 0) << port;
  }
}

TEST_F(ViewerRouteTest, SessionServesTheRequesterOnlyThenReleasesThePort) {
  const int inheritable = socketsWithoutCloseOnExec();
  int port = portOf(get("?vmname=web01"));
  ASSERT_EQ(port, 8090);
  {
    // Another address is closed at once and does not use the session up.
    Fd stranger = connectFrom(stranger_, relayIp_, port);
    ASSERT_GE(stranger.fd, 0);
    EXPECT_TRUE(closedByPeer(stranger));
  }
  EXPECT_EQ(vnc_.connections(), 0);
  {
    Fd viewer = connectFrom(requester_, relayIp_, port);
    ASSERT_GE(viewer.fd, 0);
    EXPECT_EQ(readUpTo(viewer, 12), "RFB 003.008\n");
    sendAll(viewer, "RFB 003.008\n");
    EXPECT_EQ(readUpTo(viewer, 12), "RFB 003.008\n");  // echoed through both directions
    // The relay's listener and both ends of its session stay out of any child.
    EXPECT_EQ(socketsWithoutCloseOnExec(), inheritable);
    // While the session runs the port stays taken and a second viewer is not served.
    EXPECT_LT(listenOn(relayIp_, port).fd, 0);
    Fd second = connectFrom(requester_, relayIp_, port);
    sendAll(second, "x");
    EXPECT_EQ(vnc_.connections(), 1);
  }
  EXPECT_EQ(vnc_.waitEnded(), "RFB 003.008\n");
  ASSERT_TRUE(portFreed(relayIp_, port));
  EXPECT_EQ(portOf(get("?vmname=web01")), 8090);  // the same port again
  auto lines = logLines();
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("[SECURITY] Connessione al relay viewer della VM 'web01' (porta 8090) "
                                               "da " + stranger_ + ":"),
                                    EndsWith(" respinta: non proviene dall'indirizzo che ha chiesto il file."))));
  EXPECT_THAT(lines, Contains("[VIEWER] Sessione viewer nativo avviata per la VM 'web01' (porta esterna 8090 -> "
                              "127.0.0.1:" + std::to_string(vnc_.port()) + ")"));
  EXPECT_THAT(lines, Contains("[VIEWER] Sessione viewer nativo chiusa per la VM 'web01' (porta 8090)"));
}

TEST_F(ViewerRouteTest, AnyAddressSettingServesAnotherAddress) {
  ctx_.relay.anyAddress = true;
  int port = portOf(get("?vmname=web01"));
  Fd viewer = connectFrom(stranger_, relayIp_, port);
  ASSERT_GE(viewer.fd, 0);
  EXPECT_EQ(readUpTo(viewer, 12), "RFB 003.008\n");
}

TEST_F(ViewerRouteTest, WaitRunsOutThenTheViewerIsRefused) {
  ctx_.relay.acceptWait = std::chrono::seconds(1);
  int port = portOf(get("?vmname=web01"));
  ASSERT_EQ(port, 8090);
  {
    // A stranger's connection during the wait changes nothing.
    Fd stranger = connectFrom(stranger_, relayIp_, port);
    EXPECT_TRUE(closedByPeer(stranger));
  }
  ASSERT_TRUE(portFreed(relayIp_, port));
  EXPECT_EQ(connectFrom(requester_, relayIp_, port).fd, -1);  // the viewer that comes too late
  EXPECT_THAT(logLines(), Contains("[VIEWER] Nessuna connessione ricevuta entro 1s sulla porta 8090 (VM 'web01'): "
                                   "porta rilasciata."));
  EXPECT_EQ(vnc_.connections(), 0);
}

TEST_F(ViewerRouteTest, TenPortsThenBusyThenAllFreeAgain) {
  ctx_.relay.acceptWait = std::chrono::seconds(1);
  for (int want = kRelayPortFirst; want <= kRelayPortLast; ++want) EXPECT_EQ(portOf(get("?vmname=web01")), want);
  http::Response busy = get("?vmname=web01");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\": \"nessuna porta disponibile per il viewer nativo, riprovare tra poco\"}\n");
  EXPECT_EQ(busy.header("Content-Type"), "text/plain; charset=utf-8");
  for (int port = kRelayPortFirst; port <= kRelayPortLast; ++port) EXPECT_TRUE(portFreed(relayIp_, port)) << port;
  EXPECT_THAT(logLines(), Contains("[VIEWER] Impossibile avviare il relay per 'web01': nessuna porta libera nel range "
                                   "8090-8099 per il viewer nativo: listen tcp " + relayIp_ +
                                   ":8099: bind: Address already in use"));
}

TEST_F(ViewerRouteTest, VncRefusingClosesTheViewerAndThePort) {
  int closedPort = boundPort(listenOn("127.0.0.1", 0));  // bound, then let go at once
  useVnc(closedPort);
  int port = portOf(get("?vmname=web01"));
  Fd viewer = connectFrom(requester_, relayIp_, port);
  ASSERT_GE(viewer.fd, 0);
  EXPECT_TRUE(closedByPeer(viewer));
  EXPECT_TRUE(portFreed(relayIp_, port));
  EXPECT_THAT(logLines(), Contains(fmt::format("[VIEWER] Connessione al VNC locale (127.0.0.1:{}) per 'web01' fallita: "
                                               "Connection refused",
                                               closedPort)));
}

TEST_F(ViewerRouteTest, VncHangingUpEndsTheSessionAndThePortIsTakenAgainAtOnce) {
  FakeVnc quitter(true);
  useVnc(quitter.port());
  int port = portOf(get("?vmname=web01"));
  {
    Fd viewer = connectFrom(requester_, relayIp_, port);
    EXPECT_EQ(readUpTo(viewer, 12), "RFB 003.008\n");
    EXPECT_TRUE(closedByPeer(viewer));
  }
  // The relay closed the viewer's connection first, so that connection lingers in
  // TIME_WAIT on the relay's port; the next relay binds the port all the same.
  ASSERT_TRUE(portFreed(relayIp_, port));
  EXPECT_EQ(portOf(get("?vmname=web01")), port);
  EXPECT_THAT(logLines(), Contains("[VIEWER] Sessione viewer nativo chiusa per la VM 'web01' (porta 8090)"));
}

}  // namespace
}  // namespace tarvo::vncproxy::test
