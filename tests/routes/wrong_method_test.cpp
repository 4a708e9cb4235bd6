// What every route of every service answers to a method it does not act on, as a client
// with the right token sees it through the service's own router: the master API (its
// control routes, provisioning and the inventory lists), the boot agent and the console
// proxy (with its inventory lists). Routes that act on any method show the answer they
// serve instead, so a method rule added by mistake shows up too.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/fileutil.hpp"
#include "common/http/router.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/recording_runner.hpp"
#include "common/testing/temp_dir.hpp"
#include "tarvo-boot/routes.hpp"
#include "tarvo-guard/core/api_routes.hpp"
#include "tarvo-guard/master/observe_api.hpp"
#include "tarvo-guard/master/routes.hpp"
#include "tarvo-guard/provisioning/provisioning.hpp"
#include "tarvo-vncproxy/routes.hpp"

namespace tarvo {
namespace {

constexpr const char* kApiCors = "POST, GET, OPTIONS";
constexpr const char* kProxyCors = "GET, OPTIONS";
constexpr const char* kNotAllowed = "Method Not Allowed\n";
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";
constexpr const char* kUnchecked = nullptr;

enum class Service { Master, Boot, Proxy };

struct Answer {
  int status;
  const char* body;         // kUnchecked: any body
  const char* contentType;  // "" for none
  const char* cors;         // Access-Control-Allow-Methods, "" for none
  bool nosniff;
};

// An error reply, a bare answer and a CORS preflight, in each service's dress.
constexpr Answer kApi405{405, kNotAllowed, kPlain, kApiCors, true};
constexpr Answer kApiEmpty200{200, "", "", kApiCors, false};
constexpr Answer kApiPreflight{200, "", "", kApiCors, false};
constexpr Answer kBoot405{405, kNotAllowed, kPlain, "", true};
constexpr Answer kProxyPreflight{200, "", "", kProxyCors, false};

struct Row {
  Service service;
  const char* path;  // with a query where the route needs one
  const char* methods;  // blank-separated; each gets the same answer
  Answer answer;
};

const Row kRows[] = {
    // The master: POST routes answer 405, but for the action route's empty 200; the lists
    // take GET alone. OPTIONS is CORS's, before any method rule.
    {Service::Master, "/api/v1/heartbeat", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/vm/action", "GET PUT DELETE PATCH HEAD", kApiEmpty200},
    {Service::Master, "/api/v1/vm/dependencies", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/vm/affinity", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/vm/start-all", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/vm/migration-failed", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/vm/migration-succeeded", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/node/maintenance", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/cluster/maintenance", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/cluster/shutdown-all", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/cluster/mode", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/cluster/exec", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/cluster/users", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/vm/create", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/storage/register", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/storage/list", "POST PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/iso/list", "POST PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/network/list", "POST PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/orders/wait", "GET PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/events", "POST PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/status", "POST PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/metrics", "POST PUT DELETE PATCH HEAD", kApi405},
    {Service::Master, "/api/v1/heartbeat", "OPTIONS", kApiPreflight},
    {Service::Master, "/api/v1/vm/action", "OPTIONS", kApiPreflight},
    {Service::Master, "/api/v1/iso/list", "OPTIONS", kApiPreflight},

    // The boot agent: no CORS, so OPTIONS is a method like any other.
    {Service::Boot, "/users/sync", "GET PUT DELETE PATCH HEAD OPTIONS", kBoot405},
    {Service::Boot, "/cluster/exec", "GET PUT DELETE PATCH HEAD OPTIONS", kBoot405},
    {Service::Boot, "/metrics", "POST PUT DELETE PATCH HEAD OPTIONS", kBoot405},
    {Service::Boot, "/log/vm", "POST DELETE OPTIONS",
     {400, "{\"error\": \"parametro 'name' mancante\"}\n", kPlain, "", true}},
    {Service::Boot, "/log/vm/list", "POST DELETE OPTIONS", {200, "{\"vms\":[]}", kJson, "", false}},
    {Service::Boot, "/log/guard", "POST DELETE", {500, kUnchecked, kPlain, "", true}},
    {Service::Boot, "/local/state", "POST DELETE",
     {500, "{\"error\": \"Storage unavailable and no local cache\"}\n", kPlain, "", true}},
    {Service::Boot, "/power/eco", "DELETE", {500, kUnchecked, kPlain, "", true}},
    {Service::Boot, "/power/boost", "DELETE", {500, kUnchecked, kPlain, "", true}},

    // The console proxy serves every method; OPTIONS is CORS's on the routes behind it.
    {Service::Proxy, "/api/v1/vm/console-ticket", "POST PUT DELETE",
     {400, "{\"error\": \"parametro 'vmname' mancante\"}\n", kPlain, kProxyCors, true}},
    {Service::Proxy, "/api/v1/vm/viewer-file", "POST PUT DELETE",
     {400, "{\"error\": \"parametro 'vmname' mancante\"}\n", kPlain, kProxyCors, true}},
    {Service::Proxy, "/api/v1/hardware/usb", "POST DELETE", {200, "null\n", kJson, kProxyCors, false}},
    {Service::Proxy, "/api/v1/hardware/pci", "POST DELETE", {200, "null\n", kJson, kProxyCors, false}},
    {Service::Proxy, "/api/v1/storage/list", "POST DELETE", {200, "{\"storage_pools\":null}\n", kJson, kProxyCors, false}},
    {Service::Proxy, "/api/v1/iso/list", "POST DELETE", {200, "{\"isos\":null}\n", kJson, kProxyCors, false}},
    {Service::Proxy, "/api/v1/network/list", "POST DELETE", {200, "{\"networks\":null}\n", kJson, kProxyCors, false}},
    {Service::Proxy, "/api/v1/vm/console-ticket", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/vm/viewer-file", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/hardware/usb", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/hardware/pci", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/storage/list", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/iso/list", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/network/list", "OPTIONS", kProxyPreflight},
    {Service::Proxy, "/api/v1/vm/novnc", "POST DELETE OPTIONS", {400, "Missing vmname parameter\n", kPlain, "", true}},
    {Service::Proxy, "/novnc", "POST DELETE OPTIONS",
     {301, "<a href=\"/novnc/\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8", "", false}},
    {Service::Proxy, "/novnc/", "POST DELETE OPTIONS", {404, "404 page not found\n", kPlain, "", true}},
};

std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class WrongMethodTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "0123abcd";

  WrongMethodTest() : master_(dir_.layout) {
    master_.apiToken = kToken;
    master_.runner = &runner_;
    master_.store.holdTerm(1);
    master_.store.adoptTerm(1);
    guard::ApiRoutes api = guard::masterRoutes();
    const guard::ApiRoutes& provisioning = guard::provisioningRoutes();
    api.insert(api.end(), provisioning.begin(), provisioning.end());
    const guard::ApiRoutes& observe = guard::observeRoutes();
    api.insert(api.end(), observe.begin(), observe.end());
    for (const auto& r : api) masterPaths_.insert(r.path);
    routers_[0] = guard::buildApiRouter(master_, api);

    boot_.layout = dir_.layout;
    boot_.runner = &runner_;
    boot_.token = kToken;
    routers_[1] = boot::bootRoutes(boot_);

    proxy_.layout = dir_.layout;
    proxy_.runner = &runner_;
    proxy_.token = kToken;
    proxy_.config.requireTls = false;
    proxy_.tickets = std::make_shared<vncproxy::TicketStore>(realClock(), proxy_.config.ticketTtlSeconds());
    routers_[2] = vncproxy::proxyRoutes(proxy_);
  }

  http::Response call(Service s, const std::string& method, const std::string& target) {
    http::Request req;
    req.method = method;
    req.target = target;
    req.path = target.substr(0, target.find('?'));
    req.remoteAddr = "127.0.0.1:5555";
    req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    http::Response res;
    routers_[static_cast<int>(s)].dispatch(req, res);
    return res;
  }

  testing::TempLayout dir_{"wrong-method"};
  testing::RecordingRunner runner_;  // every command succeeds and prints nothing
  testing::LogCapture log_;
  guard::GuardContext master_;
  boot::BootContext boot_;
  vncproxy::ProxyContext proxy_;
  http::Router routers_[3];
  std::set<std::string> masterPaths_;
};

TEST_F(WrongMethodTest, EveryRouteOfEveryService) {
  for (const Row& row : kRows) {
    for (const std::string& method : words(row.methods)) {
      SCOPED_TRACE(method + " " + row.path);
      http::Response res = call(row.service, method, row.path);
      const Answer& want = row.answer;
      EXPECT_EQ(res.status, want.status);
      if (want.body) {
        EXPECT_EQ(res.body, want.body);
      }
      EXPECT_EQ(res.header("Content-Type"), want.contentType);
      EXPECT_EQ(res.header("Access-Control-Allow-Methods"), want.cors);
      EXPECT_EQ(res.header("X-Content-Type-Options"), want.nosniff ? "nosniff" : "");
    }
  }
  // A wrong method changes nothing on the master.
  EXPECT_FALSE(readFile(master_.layout.stateFile()).ok());
}

TEST_F(WrongMethodTest, TheTableCoversEveryRoute) {
  std::set<std::string> covered[3];
  for (const Row& row : kRows) covered[static_cast<int>(row.service)].insert(row.path);
  EXPECT_EQ(covered[0], masterPaths_);
  for (const char* path : {"/local/state", "/power/eco", "/power/boost", "/log/guard", "/log/vm", "/log/vm/list",
                           "/users/sync", "/cluster/exec", "/metrics"})
    EXPECT_TRUE(covered[1].contains(path)) << path;
  for (const char* path : {"/api/v1/vm/novnc", "/api/v1/vm/console-ticket", "/api/v1/vm/viewer-file",
                           "/api/v1/hardware/usb", "/api/v1/hardware/pci", "/api/v1/storage/list", "/api/v1/iso/list",
                           "/api/v1/network/list", "/novnc", "/novnc/"})
    EXPECT_TRUE(covered[2].contains(path)) << path;
}

// The token comes before the method: a client without one learns nothing of the rules.
TEST_F(WrongMethodTest, TheTokenIsCheckedFirst) {
  for (auto [service, path] : {std::pair{Service::Master, "/api/v1/heartbeat"}, {Service::Master, "/api/v1/vm/action"},
                               {Service::Master, "/api/v1/iso/list"}, {Service::Boot, "/users/sync"}}) {
    SCOPED_TRACE(path);
    http::Request req;
    req.method = "DELETE";
    req.target = req.path = path;
    req.remoteAddr = "127.0.0.1:5555";
    http::Response res;
    routers_[static_cast<int>(service)].dispatch(req, res);
    EXPECT_EQ(res.status, 401);
  }
}

}  // namespace
}  // namespace tarvo
