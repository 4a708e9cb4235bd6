#include "tarvo-guard/placement/placement.hpp"

#include <gtest/gtest.h>

namespace tarvo::guard {
namespace {

VMRecord vm(std::string name, std::string host, std::string target = "", int state = kStateRunning) {
  VMRecord r;
  r.name = std::move(name);
  r.host_id = std::move(host);
  r.target_host_id = std::move(target);
  r.state = state;
  return r;
}

TEST(DependenciesSatisfied, Cases) {
  VMMap vms;
  vms["db"] = vm("db-vm", "a");
  vms["cache"] = vm("cache-vm", "a", "", kStateShutOff);
  vms["starting"] = vm("start-vm", "a", "b", kStateShutOff);
  vms["starting"].pending_action = action::kStart;

  struct Case {
    std::vector<std::string> deps;
    bool ok;
    std::string reason;
  };
  const Case cases[] = {
      {{}, true, ""},
      {{"db"}, true, ""},
      {{"db", "cache"}, false, "in attesa che 'cache-vm' sia in esecuzione"},
      // The first failing entry in list order gives the reason.
      {{"gone", "cache"}, false, "dipendenza 'gone' non trovata (forse cancellata)"},
      {{"cache", "gone"}, false, "in attesa che 'cache-vm' sia in esecuzione"},
      // A pending start that is not yet running does not count.
      {{"starting"}, false, "in attesa che 'start-vm' sia in esecuzione"},
  };
  for (const auto& c : cases) {
    VMRecord r = vm("app", "a", "", kStateShutOff);
    r.depends_on = c.deps;
    auto got = dependenciesSatisfied(vms, r);
    EXPECT_EQ(got.satisfied, c.ok) << ::testing::PrintToString(c.deps);
    EXPECT_EQ(got.reason, c.reason) << ::testing::PrintToString(c.deps);
  }
}

TEST(AntiAffinity, BindsBothWaysAndCountsTargets) {
  struct Case {
    const char* what;
    VMRecord other;            // stored under key "o"
    std::vector<std::string> mine;  // anti_affinity_with of the placed VM "x"
    std::string host;
    bool conflict;
  };
  auto withAnti = [](VMRecord r, std::vector<std::string> a) {
    r.anti_affinity_with = std::move(a);
    return r;
  };
  const Case cases[] = {
      {"own list, other on host", vm("o", "h1"), {"o"}, "h1", true},
      {"own list, other heading to host", vm("o", "h2", "h1"), {"o"}, "h1", true},
      {"own list, other elsewhere", vm("o", "h2"), {"o"}, "h1", false},
      {"other's list names me", withAnti(vm("o", "h1"), {"x"}), {}, "h1", true},
      {"other's list names me, heading", withAnti(vm("o", "h3", "h1"), {"x"}), {}, "h1", true},
      {"other's list names me, elsewhere", withAnti(vm("o", "h2"), {"x"}), {}, "h1", false},
      {"no rules", vm("o", "h1"), {}, "h1", false},
      {"unrelated rule", withAnti(vm("o", "h1"), {"y"}), {"z"}, "h1", false},
  };
  for (const auto& c : cases) {
    VMMap vms;
    vms["o"] = c.other;
    VMRecord x = withAnti(vm("x", "h9"), c.mine);
    vms["x"] = x;
    EXPECT_EQ(hasAntiAffinityConflict(vms, "x", x, c.host), c.conflict) << c.what;
  }
}

TEST(AntiAffinity, IgnoresTheVmItself) {
  VMMap vms;
  VMRecord x = vm("x", "h1");
  x.anti_affinity_with = {"x"};
  vms["x"] = x;
  EXPECT_FALSE(hasAntiAffinityConflict(vms, "x", x, "h1"));
}

TEST(AffinityPartner, Cases) {
  VMMap vms;
  vms["p1"] = vm("p1", "h1");
  vms["p2"] = vm("p2", "h2", "h3");
  vms["fan"] = vm("fan", "h4");
  vms["fan"].affinity_with = {"mover"};  // one way: the other side's list is not read

  struct Case {
    std::vector<std::string> affinity;
    std::string host;
    bool partner;
  };
  const Case cases[] = {
      {{}, "anywhere", true},
      {{"p1"}, "h1", true},
      {{"p1"}, "h2", false},
      {{"p2"}, "h3", true},   // heading there counts
      {{"p2"}, "h2", true},
      {{"p1", "p2"}, "h3", true},
      {{"missing"}, "h1", false},
      {{"p1"}, "h4", false},
  };
  for (const auto& c : cases) {
    VMRecord mover = vm("mover", "h0");
    mover.affinity_with = c.affinity;
    EXPECT_EQ(hasAffinityPartner(vms, mover, c.host), c.partner)
        << ::testing::PrintToString(c.affinity) << " on " << c.host;
  }
}

}  // namespace
}  // namespace tarvo::guard
