#pragma once
// An in-memory hypervisor for tests: domains are plain values, every operation is
// recorded as "op name", and any operation can be made to fail.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/virt/hypervisor.hpp"

namespace tarvo::virt {

struct FakeDomain {
  std::string name;
  std::string uuid;
  int state = 5;
  int snapshots = 0;
  std::string xml;
};

class FakeHypervisor : public Hypervisor {
 public:
  // Domains in listing order.
  std::vector<FakeDomain> domains;
  // "connect-socket", "connect", "list", and "<op> <name>" for state, snapshots, xml,
  // create, destroy, undefine, lookup, define: the error text to fail with.
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;
  int openConnections = 0;

  HvConnect connect() override;

  FakeDomain* find(const std::string& name) {
    for (auto& d : domains)
      if (d.name == name) return &d;
    return nullptr;
  }
  // Records the call and returns its configured failure, if any.
  std::string record(const std::string& op, const std::string& name = "") {
    std::string key = name.empty() ? op : op + " " + name;
    calls.push_back(key);
    auto it = failures.find(key);
    return it == failures.end() ? "" : it->second;
  }
  bool called(const std::string& key) const {
    for (const auto& c : calls)
      if (c == key) return true;
    return false;
  }
};

// The name and UUID the fake's define takes from a definition: <name>…</name> and
// <uuid>…</uuid>.
std::string fakeXmlElement(const std::string& xml, const std::string& tag);

}  // namespace tarvo::virt
