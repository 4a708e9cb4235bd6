#include "common/testing/fake_hypervisor.hpp"

namespace tarvo::virt {

namespace {

class FakeHvDomain : public HvDomain {
 public:
  FakeHvDomain(FakeHypervisor& hv, std::string name) : hv_(hv), name_(std::move(name)) {}

  std::string name() override { return name_; }
  std::string uuid() override {
    auto* d = hv_.find(name_);
    return d ? d->uuid : "";
  }
  Result<int> state() override {
    if (auto e = hv_.record("state", name_); !e.empty()) return Error{e};
    auto* d = hv_.find(name_);
    if (!d) return Error{"Domain not found"};
    return d->state;
  }
  Result<int> snapshotCount() override {
    if (auto e = hv_.record("snapshots", name_); !e.empty()) return Error{e};
    auto* d = hv_.find(name_);
    if (!d) return Error{"Domain not found"};
    return d->snapshots;
  }
  Result<std::string> inactiveXml() override {
    if (auto e = hv_.record("xml", name_); !e.empty()) return Error{e};
    auto* d = hv_.find(name_);
    if (!d) return Error{"Domain not found"};
    return d->xml;
  }
  Result<void> create() override {
    if (auto e = hv_.record("create", name_); !e.empty()) return Error{e};
    auto* d = hv_.find(name_);
    if (!d) return Error{"Domain not found"};
    if (d->state == 1) return Error{"Requested operation is not valid: domain is already running"};
    d->state = 1;
    return {};
  }
  Result<void> destroy() override {
    if (auto e = hv_.record("destroy", name_); !e.empty()) return Error{e};
    auto* d = hv_.find(name_);
    if (!d) return Error{"Domain not found"};
    if (d->state != 1 && d->state != 3) return Error{"Requested operation is not valid: domain is not running"};
    d->state = 5;
    return {};
  }
  Result<void> undefine() override {
    if (auto e = hv_.record("undefine", name_); !e.empty()) return Error{e};
    for (auto it = hv_.domains.begin(); it != hv_.domains.end(); ++it)
      if (it->name == name_) {
        hv_.domains.erase(it);
        return {};
      }
    return Error{"Domain not found"};
  }

 private:
  FakeHypervisor& hv_;
  std::string name_;
};

class FakeHvConnection : public HvConnection {
 public:
  explicit FakeHvConnection(FakeHypervisor& hv) : hv_(hv) { ++hv_.openConnections; }
  ~FakeHvConnection() override { --hv_.openConnections; }

  Result<std::vector<std::unique_ptr<HvDomain>>> listAllDomains() override {
    if (auto e = hv_.record("list"); !e.empty()) return Error{e};
    std::vector<std::unique_ptr<HvDomain>> out;
    for (const auto& d : hv_.domains) out.push_back(std::make_unique<FakeHvDomain>(hv_, d.name));
    return out;
  }
  Result<std::unique_ptr<HvDomain>> lookupByName(const std::string& name) override {
    if (auto e = hv_.record("lookup", name); !e.empty()) return Error{e};
    if (!hv_.find(name)) return Error{"Domain not found: no domain with matching name '" + name + "'"};
    return std::unique_ptr<HvDomain>(std::make_unique<FakeHvDomain>(hv_, name));
  }
  Result<std::unique_ptr<HvDomain>> defineXml(const std::string& xml) override {
    std::string name = fakeXmlElement(xml, "name");
    if (auto e = hv_.record("define", name); !e.empty()) return Error{e};
    if (name.empty()) return Error{"XML error: missing name"};
    if (auto* d = hv_.find(name)) {
      d->xml = xml;
    } else {
      hv_.domains.push_back({name, fakeXmlElement(xml, "uuid"), 5, 0, xml});
    }
    return std::unique_ptr<HvDomain>(std::make_unique<FakeHvDomain>(hv_, name));
  }

 private:
  FakeHypervisor& hv_;
};

}  // namespace

std::string fakeXmlElement(const std::string& xml, const std::string& tag) {
  auto b = xml.find("<" + tag + ">");
  if (b == std::string::npos) return "";
  b += tag.size() + 2;
  auto e = xml.find("</" + tag + ">", b);
  return e == std::string::npos ? "" : xml.substr(b, e - b);
}

HvConnect FakeHypervisor::connect() {
  if (auto e = record("connect-socket"); !e.empty()) return HvConnect::unreachable(e);
  if (auto e = record("connect"); !e.empty()) return Error{e};
  return std::unique_ptr<HvConnection>(std::make_unique<FakeHvConnection>(*this));
}

}  // namespace tarvo::virt
