#include "tarvo-guard/journal/decisions.hpp"

#include <gtest/gtest.h>

namespace tarvo::guard {
namespace {

TEST(Decisions, FailoverCarriesEveryCandidateAndTheOutcome) {
  VMRecord vm;
  vm.name = "web";
  PlacementCandidates cands = {{"a", "dead"}, {"b", "", 0.2}, {"c", "", 0.6}, {"d", "anti-affinity conflict"}};
  settleCandidates(cands, "b", "higher RAM use");
  JournalRecord r = decision::failover(100, "u1", vm, "a", "b", cands, "");
  EXPECT_EQ(r.kind, decision::kFailover);
  EXPECT_EQ(r.hosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.vm, "web");
  EXPECT_EQ(r.inputs["candidates"].dump(),
            R"([{"host":"a","value":0.0,"verdict":"dead"},{"host":"b","value":0.2,"verdict":"chosen"},)"
            R"({"host":"c","value":0.6,"verdict":"higher RAM use"},{"host":"d","value":0.0,"verdict":"anti-affinity conflict"}])");

  JournalRecord none = decision::failover(100, "u1", vm, "a", "", {{"a", "dead"}}, "");
  EXPECT_EQ(none.kind, decision::kFailoverImpossible);
  EXPECT_EQ(none.reason, "no host can take the VM");
  EXPECT_EQ(none.hosts, (std::vector<std::string>{"a"}));
}

TEST(Decisions, HostDeadSaysHowLongItWasSilent) {
  NodeRecord n;
  n.last_heartbeat = 40;
  JournalRecord r = decision::hostDead(100, "a", n, 45);
  EXPECT_EQ(r.reason, "no heartbeat for 60 s (threshold 45 s)");
  EXPECT_EQ(r.inputs["last_heartbeat"], 40);
}

}  // namespace
}  // namespace tarvo::guard
