#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/records.hpp"

using namespace tarvo;

namespace {

ClusterState sampleState() {
  ClusterState s;
  s.mode = "green";
  s.master_node = "node-a";
  s.master_ip = "10.0.0.1";
  NodeRecord n;
  n.host_ip = "10.0.0.1";
  n.last_heartbeat = 1700000000;
  n.power_state = "boost";
  n.resources = {100, 2048, -1};
  n.score = 0.5;
  s.nodes["node-a"] = n;
  VMRecord b;
  b.name = "web<&>";
  b.state = 1;
  b.host_id = "node-a";
  b.boot_priority = -2;
  s.vms["bbbb"] = b;
  VMRecord a;
  a.name = "db";
  a.state = 5;
  a.depends_on = {"bbbb"};
  a.last_migration_error = "exit status 1";
  a.dependency_wait_since = 7;
  s.vms["aaaa"] = a;
  return s;
}

}  // namespace

TEST(JsonWriter, IndentedStateHasExactBytes) {
  const char* want = R"({
  "mode": "green",
  "master_node": "node-a",
  "master_ip": "10.0.0.1",
  "nodes": {
    "node-a": {
      "host_ip": "10.0.0.1",
      "last_heartbeat": 1700000000,
      "power_state": "boost",
      "resources": {
        "cpu_usage_percent": 100,
        "ram_total_mb": 2048,
        "ram_used_mb": -1
      },
      "maintenance_mode": false,
      "has_snapshots": false,
      "score": 0.5
    }
  },
  "vms": {
    "aaaa": {
      "name": "db",
      "state": 5,
      "host_id": "",
      "target_host_id": "",
      "pending_action": "",
      "pending_action_since": 0,
      "has_passthrough": false,
      "has_snapshots": false,
      "migration_failure_count": 0,
      "migration_blacklisted_until": 0,
      "last_migration_error": "exit status 1",
      "depends_on": [
        "bbbb"
      ],
      "boot_priority": 0,
      "dependency_wait_since": 7
    },
    "bbbb": {
      "name": "web\u003c\u0026\u003e",
      "state": 1,
      "host_id": "node-a",
      "target_host_id": "",
      "pending_action": "",
      "pending_action_since": 0,
      "has_passthrough": false,
      "has_snapshots": false,
      "migration_failure_count": 0,
      "migration_blacklisted_until": 0,
      "boot_priority": -2
    }
  },
  "storage_pools": {},
  "cluster_maintenance_mode": false
})";
  EXPECT_EQ(json::toJson(sampleState(), true), want);
}

// Plain runs are copied whole; escapes at either end of a run and next to each other
// must come out as when every byte was looked at alone.
TEST(JsonWriter, QuoteRunsAroundEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text only", R"("plain text only")"},
      {"\nmiddle\n", R"("\nmiddle\n")"},
      {"a&<>b", R"("a\u0026\u003c\u003eb")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      {"\xE2\x82\xAC euro", "\"\xE2\x82\xAC euro\""},  // 0xE2 starting another character stays
      {"end\xE2\x80", "\"end\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {std::string(70000, 'a') + "\"" + std::string(3, 'b'), "\"" + std::string(70000, 'a') + "\\\"bbb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in.substr(0, 40);
}

TEST(JsonWriter, CompactNullListsAndEscapes) {
  HeartbeatPayload hb;
  hb.host_id = "h";
  hb.resources.cpu_usage_percent = 12.25;
  EXPECT_EQ(json::toJson(hb),
            R"({"host_id":"h","host_ip":"","timestamp":0,"power_state":"","resources":{"cpu_usage_percent":12.25,"ram_total_mb":0,"ram_used_mb":0},"vms":null})");
  EXPECT_EQ(json::quote("a\"\\\n\t\x01\xff<"), R"("a\"\\\n\t\u0001)" "\xEF\xBF\xBD" R"(\u003c")");
  EXPECT_EQ(json::toJsonArray(std::vector<std::string>{}), "[]");
  ClusterState st;
  st.storage_pools["iso"] = StoragePool{"iso", "/VMSTORE/iso", "dir", "iso", true, 100};
  EXPECT_EQ(json::toJson(st),
            R"({"mode":"","master_node":"","master_ip":"","nodes":{},"vms":{},"storage_pools":{"iso":{"name":"iso","path":"/VMSTORE/iso","type":"dir","content_type":"iso","shared":true,"capacity_gb":100}},"cluster_maintenance_mode":false})");
}

// A parsed document written as a value: it used to be taken for a list and recurse for ever.
TEST(JsonWriter, ParsedDocumentsAreWrittenAsThemselves) {
  std::map<std::string, nlohmann::json> m;
  m["inputs"] = nlohmann::json::parse(R"({"b":[1,"x"],"a":null})");
  m["name"] = nlohmann::json("web");
  EXPECT_EQ(json::toJson(m), R"({"inputs":{"a":null,"b":[1,"x"]},"name":"web"})");
}

TEST(JsonWriter, ShortestNumbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{100.0, "100"}, {0.5, "0.5"}, {-3.0, "-3"}, {0.1 + 0.2, "0.30000000000000004"},
               {1e21, "1e+21"}, {1.5e-7, "1.5e-7"}, {123456789.0, "123456789"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(json::formatNumber(c.in), c.out) << c.in;
}

TEST(JsonReader, CaseInsensitiveUnknownKeysAndTypeErrors) {
  NodeRecord n;
  auto r = json::fromJson(R"({"HOST_IP":"1.2.3.4","Score":7,"bogus":[1,2],"last_heartbeat":"x","power_state":"eco"})", n);
  EXPECT_TRUE(r.syntaxOk);
  EXPECT_NE(r.error.find("last_heartbeat"), std::string::npos);
  EXPECT_EQ(n.host_ip, "1.2.3.4");
  EXPECT_EQ(n.score, 7);
  EXPECT_EQ(n.power_state, "eco");  // applied despite the earlier type error
  EXPECT_EQ(n.last_heartbeat, 0);

  VMRecord v;
  EXPECT_FALSE(json::fromJson(R"({"state": 1.5})", v).ok());
  EXPECT_FALSE(json::fromJson(R"({"state": 99999999999})", v).ok());
  EXPECT_FALSE(json::fromJson(R"({"name": "x",)", v).syntaxOk);
  EXPECT_EQ(v.name, "");
}

namespace {
struct Cfg {
  std::optional<bool> flag;
  static void fields(auto& s, auto& v) { v("flag", s.flag); }
};
}  // namespace

TEST(JsonReader, NullableBooleans) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {{"{}", std::nullopt}, {R"({"flag":null})", std::nullopt}, {R"({"flag":false})", false},
               {R"({"flag":true})", true}};
  for (const auto& c : cases) {
    Cfg cfg;
    ASSERT_TRUE(json::fromJson(c.text, cfg).ok()) << c.text;
    EXPECT_EQ(cfg.flag, c.want) << c.text;
  }
  Cfg cfg;
  EXPECT_FALSE(json::fromJson(R"({"flag":"yes"})", cfg).ok());
}

TEST(JsonReader, MergesMapsLikeTheStateLoader) {
  ClusterState s = sampleState();
  s.storage_pools["p"] = StoragePool{"p", "/x", "dir", "iso", true, 5};
  auto r = json::fromJson(R"({"mode":"","vms":{"cccc":{"name":"new","state":"x"},"bbbb":{"name":"replaced"},"aaaa":7},"storage_pools":null,"nodes":5})", s);
  EXPECT_TRUE(r.syntaxOk);
  EXPECT_FALSE(r.error.empty());  // "nodes" had the wrong type and was skipped
  EXPECT_EQ(s.mode, "");
  EXPECT_EQ(s.vms.size(), 3u);
  EXPECT_EQ(s.vms["bbbb"].name, "replaced");
  EXPECT_EQ(s.vms["bbbb"].state, 0);  // replaced whole, not merged field by field
  EXPECT_EQ(s.vms["cccc"].name, "new");  // the bad "state" is skipped, the rest applied
  EXPECT_EQ(s.vms["aaaa"].name, "db");     // not an object: the old entry stays
  EXPECT_TRUE(s.storage_pools.empty());
  EXPECT_EQ(s.nodes.size(), 1u);
}

TEST(JsonRoundTrip, StateSurvivesWriteAndRead) {
  ClusterState s = sampleState();
  ClusterState back;
  ASSERT_TRUE(json::fromJson(json::toJson(s, true), back).ok());
  EXPECT_EQ(back, s);
}

// The cached writer of a large map gives the plain writer's bytes whatever changed since
// the last write: values, keys added before, between and after, keys dropped, all gone.
TEST(JsonMapCache, WritesWhatThePlainWriterWrites) {
  auto vm = [](const std::string& name, int state) {
    VMRecord r;
    r.name = name;
    r.state = state;
    return r;
  };
  using Vms = std::map<std::string, VMRecord>;
  const Vms steps[] = {
      {{"b", vm("b", 1)}, {"d", vm("d", 1)}},
      {{"b", vm("b", 1)}, {"d", vm("d", 5)}},                                        // a value
      {{"b", vm("b", 1)}, {"d", vm("d", 5)}},                                        // nothing
      {{"a", vm("a", 1)}, {"b", vm("b", 1)}, {"c", vm("c", 1)}, {"d", vm("d", 5)}},  // before, between
      {{"a", vm("a", 1)}, {"c", vm("c", 1)}, {"d", vm("d", 5)}, {"e", vm("e", 1)}},  // dropped, after
      {{"a", vm("a", 1)}, {"c", vm("c", 1)}},                                        // the tail dropped
      {{"e", vm("e", 2)}},
      {},
      {{"a", vm("a<&>", 1)}},
  };
  json::MapCache<VMRecord> cache;
  for (bool indent : {true, false}) {
    for (const Vms& vms : steps) {
      json::Writer w(indent);
      w.beginObject();
      w.key("vms");
      cache.write(w, vms);
      w.endObject();
      json::Writer plain(indent);
      plain.beginObject();
      json::FieldWriter{plain}("vms", vms);
      plain.endObject();
      EXPECT_EQ(w.str(), plain.str());
    }
  }
}
