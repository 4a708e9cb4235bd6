// The journal and the metrics as the master serves them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fileutil.hpp"
#include "common/prom.hpp"
#include "tarvo-guard/journal/decisions.hpp"
#include "tarvo-guard/master/observe_api.hpp"
#include "tarvo-guard/master/tests/api_fixture.hpp"

namespace tarvo::guard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tarvo::testing::curlRequest;

TEST(EventsQuery, Values) {
  const struct {
    std::string cursor, limit;
    std::optional<uint64_t> wantCursor;
    size_t wantLimit;
    bool ok;
  } cases[] = {
      {"", "", std::nullopt, kDefaultEventsLimit, true},
      {"0", "1", 0, 1, true},
      {"42", "1000", 42, 1000, true},
      {"18446744073709551615", "5", UINT64_MAX, 5, true},
      {"-1", "", std::nullopt, 0, false},
      {"1x", "", std::nullopt, 0, false},
      {"99999999999999999999", "", std::nullopt, 0, false},
      {"", "0", std::nullopt, 0, false},
      {"", "1001", std::nullopt, 0, false},
      {"", " 5", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor + "/" + c.limit);
    auto q = parseEventsQuery(c.cursor, c.limit);
    ASSERT_EQ(q.ok(), c.ok) << q.error();
    if (!c.ok) continue;
    EXPECT_EQ(q->cursor, c.wantCursor);
    EXPECT_EQ(q->limit, c.wantLimit);
  }
}

// A state with a dead host, a stuck order and a finished failover in the journal.
struct MetricsCase {
  ClusterState state;
  JournalTotals totals;
  MetricsCase() {
    NodeRecord a;
    a.last_heartbeat = 1000;
    a.resources = {10, 1000, 250};
    NodeRecord b;
    b.last_heartbeat = 900;
    b.maintenance_mode = true;
    state.nodes["a"] = a;
    state.nodes["b\"x"] = b;
    VMRecord v;
    v.name = "web";
    v.state = kStateRunning;
    v.host_id = "a";
    state.vms["u1"] = v;
    v.state = kStateShutOff;
    v.pending_action = action::kStart;
    v.pending_action_since = 900;
    state.vms["u2"] = v;
    for (const char* k : {"failover", "failover", "migration_done", "role_gained"}) {
      JournalRecord r;
      r.kind = k;
      totals.add(r);
    }
    JournalRecord done;
    done.kind = "failover_done";
    done.inputs = {{"duration_seconds", 50}};
    totals.add(done);
  }
};

TEST(MasterMetrics, ShowTheClusterAndTheJournalTotals) {
  MetricsCase c;
  ProcessFigures f;
  f.schedulerPasses = 3;
  f.schedulerPassSecondsSum = 0.25;
  std::string text = renderMasterMetrics(c.state, 1010, 45, c.totals, f);
  for (const char* line : {
           "tarvo_hosts{state=\"alive\"} 1\n",
           "tarvo_hosts{state=\"dead\"} 1\n",
           "tarvo_hosts{state=\"maintenance\"} 1\n",
           "tarvo_host_heartbeat_age_seconds{host=\"b\\\"x\"} 110\n",
           "tarvo_host_up{host=\"a\"} 1\n",
           "tarvo_host_ram_used_ratio{host=\"a\"} 0.25\n",
           "tarvo_vms{state=\"running\"} 1\n",
           "tarvo_host_vms{host=\"a\",state=\"shut_off\"} 1\n",
           "tarvo_orders_pending{action=\"START\"} 1\n",
           "tarvo_order_oldest_age_seconds{action=\"START\"} 110\n",
           "tarvo_failovers_total 2\n",
           "tarvo_failover_duration_seconds_bucket{le=\"30\"} 0\n",
           "tarvo_failover_duration_seconds_bucket{le=\"60\"} 1\n",
           "tarvo_failover_duration_seconds_bucket{le=\"+Inf\"} 1\n",
           "tarvo_failover_duration_seconds_sum 50\n",
           "tarvo_migrations_total{outcome=\"done\"} 1\n",
           "tarvo_role_changes_total 1\n",
           "tarvo_scheduler_pass_duration_seconds_count 3\n",
           "# TYPE tarvo_failover_duration_seconds histogram\n",
       })
    EXPECT_THAT(text, HasSubstr(line));
}

// The format's own checker, when the machine has it (scripts/install-deps.sh installs it).
TEST(MasterMetrics, PassPromtool) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  MetricsCase c;
  tarvo::testing::TempDir dir;
  std::string file = dir.write("metrics.txt", renderMasterMetrics(c.state, 1010, 45, c.totals, {}));
  std::string out = dir.path("out.txt");
  int rc = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << readFile(out).valueOr("");
  EXPECT_EQ(readFile(out).valueOr("?"), "");
}

// Both routes behind the API's token, over HTTP, reading what the journal wrote.
TEST(ObserveRoutes, EventsAndMetricsOverHttp) {
  tarvo::testing::TempDir dir{"tarvo-observe"};
  GuardContext ctx(testing::layoutIn(dir));
  FakeClock clock{1'700'000'000};
  ctx.clock = &clock;
  ctx.store.holdTerm(1);
  ctx.store.adoptTerm(1);
  ctx.config.api_require_tls = false;
  ctx.config.heartbeat_dead_threshold_seconds = 45;
  ctx.apiToken = "tok";
  ctx.journalPath = journalFile(ctx.layout);
  Journal journal({.path = ctx.journalPath});
  ctx.journal = &journal;
  for (int i = 0; i < 5; ++i) journal.record(decision::make(i, decision::kEco, {"h" + std::to_string(i)}, "idle"));
  journal.drain();

  RestServer server(ctx, observeRoutes(), "127.0.0.1:0");
  std::thread t([&] { server.run(); });
  for (int i = 0; i < 2000 && server.port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> auth = {"Authorization: Bearer tok"};

  auto page = curlRequest(base + "/api/v1/events?cursor=2&limit=2", "GET", auth);
  EXPECT_EQ(page.status, 200);
  nlohmann::json j = nlohmann::json::parse(page.body);
  ASSERT_EQ(j["events"].size(), 2u);
  EXPECT_EQ(j["events"][0]["seq"], 3);
  EXPECT_EQ(j["events"][1]["hosts"][0], "h3");
  EXPECT_EQ(j["next_cursor"], 4);
  auto last = nlohmann::json::parse(curlRequest(base + "/api/v1/events?limit=1", "GET", auth).body);
  EXPECT_EQ(last["events"][0]["seq"], 5);
  EXPECT_EQ(curlRequest(base + "/api/v1/events?limit=x", "GET", auth).status, 400);
  EXPECT_EQ(curlRequest(base + "/api/v1/events", "GET").status, 401);

  auto metrics = curlRequest(base + "/metrics", "GET", auth);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_THAT(metrics.headers, HasSubstr(std::string("Content-Type: ") + prom::kContentType));
  EXPECT_THAT(metrics.body, HasSubstr("tarvo_decisions_total{kind=\"eco\"} 5\n"));
  EXPECT_EQ(curlRequest(base + "/metrics", "GET", {"Authorization: Bearer nope"}).status, 401);

  server.close();
  t.join();
}

}  // namespace
}  // namespace tarvo::guard
