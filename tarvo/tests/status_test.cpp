#include "tarvo/status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/testing/fake_http.hpp"
#include "common/testing/temp_dir.hpp"

namespace tarvo::admin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr int64_t kNow = 1'800'000'000;

StatusView cluster() {
  StatusView v;
  v.fromMaster = true;
  v.now = kNow;
  v.state.master_node = "a";
  v.state.master_ip = "10.0.0.1";
  v.state.mode = "boost";
  for (const char* h : {"a", "b"}) {
    NodeRecord n;
    n.last_heartbeat = kNow - 3;
    n.power_state = "boost";
    n.resources = {12.5, 1000, 400};
    v.state.nodes[h] = n;
  }
  VMRecord web;
  web.name = "web";
  web.state = kStateRunning;
  web.host_id = "a";
  web.depends_on = {"u2"};
  web.anti_affinity_with = {"u2"};
  v.state.vms["u1"] = web;
  VMRecord db = web;
  db.name = "db";
  db.host_id = "b";
  db.depends_on.clear();
  db.anti_affinity_with.clear();
  v.state.vms["u2"] = db;
  return v;
}

TEST(Status, AssessNamesEveryProblem) {
  const struct {
    const char* what;
    std::function<void(StatusView&)> change;
    std::vector<std::string> problems;
  } cases[] = {
      {"healthy", [](StatusView&) {}, {}},
      {"dead host and its VM",
       [](StatusView& v) { v.state.nodes["b"].last_heartbeat = kNow - 46; },
       {"host b is dead (no heartbeat for 46s)", "VM db should run but its host b is dead"}},
      {"dead host in its grace: alive at the threshold",
       [](StatusView& v) { v.state.nodes["b"].last_heartbeat = kNow - 45; }, {}},
      {"stuck order",
       [](StatusView& v) {
         v.state.vms["u1"].pending_action = "MIGRATE";
         v.state.vms["u1"].pending_action_since = kNow - 301;
       },
       {"VM web: order MIGRATE pending for 5m"}},
      {"young order", [](StatusView& v) {
         v.state.vms["u1"].pending_action = "START";
         v.state.vms["u1"].pending_action_since = kNow - 300;
       }, {}},
      {"dependency wait counts from its own start",
       [](StatusView& v) {
         v.state.vms["u1"].pending_action = "START_PENDING_DEPS";
         v.state.vms["u1"].dependency_wait_since = kNow - 400;
       },
       {"VM web: order START_PENDING_DEPS pending for 6m"}},
      {"crashed", [](StatusView& v) { v.state.vms["u2"].state = kStateCrashed; }, {"VM db crashed on b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatusView v = cluster();
    c.change(v);
    EXPECT_EQ(assess(v).problems, c.problems);
  }
}

TEST(Status, ScreenShowsHostsVmsDecisionsAndHealth) {
  StatusView v = cluster();
  v.state.nodes["b"].last_heartbeat = kNow - 100;
  v.state.nodes["b"].maintenance_mode = true;
  v.state.vms["u2"].pending_action = "START";
  v.state.vms["u2"].target_host_id = "a";
  v.state.vms["u2"].pending_action_since = kNow - 20;
  JournalRecord r;
  r.time = kNow - 60;
  r.kind = "failover";
  r.vm = "db";
  r.hosts = {"b", "a"};
  r.reason = "owner dead";
  v.events.push_back(r);
  std::string screen = renderStatus(v, assess(v));
  EXPECT_EQ(screen,
            "Tarvo cluster at 2027-01-15 08:00:00 UTC\n"
            "Master: a (10.0.0.1)   mode: boost\n"
            "\n"
            "Hosts\n"
            "  HOST  STATE  HEARTBEAT  MAINT  POWER  CPU  RAM  VMS\n"
            "  a     alive  3s ago     -      boost  12%  40%  1\n"
            "  b     DEAD   100s ago   yes    boost  12%  40%  1\n"
            "\n"
            "VMs\n"
            "  VM   STATE    HOST  ORDER       AGE  RULES\n"
            "  web  running  a     -           -    after db; apart from db\n"
            "  db   running  b     START -> a  20s  -\n"
            "\n"
            "Last decisions\n"
            "  2027-01-15 07:59:00  failover  db  b -> a  owner dead\n"
            "\n"
            "DEGRADED:\n"
            "  - host b is dead (no heartbeat for 100s)\n"
            "  - VM db should run but its host b is dead\n");
}

TEST(Status, JsonAndTheFallbackNote) {
  StatusView v = cluster();
  v.fromMaster = false;
  v.note = "no master answered at https://10.0.0.1:8080 (refused)";
  std::string screen = renderStatus(v, assess(v));
  EXPECT_THAT(screen, HasSubstr("Read from the state file: no master answered at https://10.0.0.1:8080 (refused)\n"));
  EXPECT_THAT(screen, HasSubstr("Cluster healthy.\n"));
  auto j = nlohmann::json::parse(renderStatusJson(v, assess(v)));
  EXPECT_EQ(j["source"], "state_file");
  EXPECT_EQ(j["degraded"], false);
  EXPECT_EQ(j["hosts"]["a"]["heartbeat_age_seconds"], 3);
  EXPECT_EQ(j["vms"]["u1"]["depends_on"][0], "u2");
  EXPECT_EQ(j["vms"]["u1"]["order_age_seconds"], nullptr);
}

// A host name with control characters cannot move the cursor of the operator's terminal.
TEST(Status, ControlCharactersAreShownEscaped) {
  StatusView v = cluster();
  v.state.nodes["evil\033[2J"] = v.state.nodes["a"];
  EXPECT_THAT(renderStatus(v, assess(v)), ::testing::Not(HasSubstr("\033")));
}

}  // namespace
}  // namespace tarvo::admin

namespace tarvo::admin {
namespace {

struct LoadFixture {
  tarvo::testing::TempDir dir{"tarvo-status"};
  Layout layout;
  std::ostringstream out, err;
  std::shared_ptr<tarvo::testing::FakeHttpClient> client = std::make_shared<tarvo::testing::FakeHttpClient>();
  TarvoEnv env{layout, out, err, {}, {}, {}};

  LoadFixture() {
    layout.vmstore = dir.path();
    layout.etcTarvo = dir.mkdir("etc");
    dir.write("etc/guard-api.token", "tok\n");
    dir.write("etc/guard.json", R"({"api_require_tls": false})");
    dir.write("tarvo-state.json", R"({"master_node":"a","master_ip":"10.0.0.1","nodes":{"a":{"last_heartbeat":100}}})");
    env.makeClient = [this](const http::ClientOptions&) { return client; };
    env.now = [] { return int64_t{400}; };
    env.sleep = [](int) {};
  }
};

TEST(StatusLoad, FromTheMasterWithTheToken) {
  LoadFixture f;
  f.client->setScript([](const http::ClientRequest& req) -> Result<http::ClientAnswer> {
    if (req.url.find("/api/v1/status") != std::string::npos)
      return http::ClientAnswer{200, R"({"now":130,"heartbeat_dead_threshold_seconds":45,"state":{"master_node":"a","nodes":{"a":{"last_heartbeat":120}}}})"};
    return http::ClientAnswer{200, R"({"events":[{"seq":7,"kind":"eco"}],"next_cursor":7})"};
  });
  int rc = runTarvo({"status"}, f.env);
  EXPECT_EQ(rc, 0) << f.out.str();
  auto reqs = f.client->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].url, "http://10.0.0.1:8080/api/v1/status");
  EXPECT_EQ(reqs[1].url, "http://10.0.0.1:8080/api/v1/events?limit=10");
  EXPECT_THAT(reqs[0].headers, ElementsAre(std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
  EXPECT_THAT(f.out.str(), HasSubstr("  a     alive  10s ago "));
  EXPECT_THAT(f.out.str(), HasSubstr("  eco  -\n"));
  EXPECT_THAT(f.out.str(), ::testing::Not(HasSubstr("Read from the state file")));
}

TEST(StatusLoad, FallsBackToTheSharedStorageAndSaysSo) {
  LoadFixture f;
  f.client->setScript([](const http::ClientRequest&) -> Result<http::ClientAnswer> { return Error{"connection refused"}; });
  f.dir.write("tarvo-journal.jsonl", R"({"seq":1,"time":300,"kind":"host_dead","hosts":["a"],"reason":"silent"})" "\n");
  int rc = runTarvo({"status", "--json"}, f.env);
  EXPECT_EQ(rc, 1);  // a's last heartbeat is 300 s old
  auto j = nlohmann::json::parse(f.out.str());
  EXPECT_EQ(j["source"], "state_file");
  EXPECT_EQ(j["note"], "no master answered at http://10.0.0.1:8080 (connection refused)");
  EXPECT_EQ(j["events"][0]["kind"], "host_dead");
  EXPECT_EQ(j["problems"][0], "host a is dead (no heartbeat for 5m)");
}

TEST(StatusLoad, WatchRedrawsAndUsageErrors) {
  LoadFixture f;
  f.client->setScript([](const http::ClientRequest&) -> Result<http::ClientAnswer> { return Error{"down"}; });
  f.env.watchRounds = 3;
  EXPECT_EQ(runTarvo({"status", "--watch"}, f.env), 1);
  std::string s = f.out.str();
  size_t clears = 0;
  for (size_t p = s.find("\033[H\033[2J"); p != std::string::npos; p = s.find("\033[H\033[2J", p + 1)) ++clears;
  EXPECT_EQ(clears, 3u);
  EXPECT_EQ(runTarvo({}, f.env), 2);
  EXPECT_EQ(runTarvo({"stat"}, f.env), 2);
  EXPECT_EQ(runTarvo({"status", "--nope"}, f.env), 2);
  EXPECT_THAT(f.err.str(), HasSubstr("Usage: tarvo status"));
}

}  // namespace
}  // namespace tarvo::admin
