#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/fileutil.hpp"
#include "common/layout.hpp"
#include "common/records.hpp"
#include "common/virt/hypervisor.hpp"

namespace tarvo::virt {

namespace {

constexpr int kSocketConnectLimitMs = 2000;

// libvirt prints every error to standard error unless told otherwise; we report them
// ourselves.
void quietLibvirt() {
  static std::once_flag once;
  std::call_once(once, [] {
    virInitialize();
    virSetErrorFunc(nullptr, [](void*, virErrorPtr) {});
  });
}

std::string lastError() {
  const char* m = virGetLastErrorMessage();
  std::string s = m ? m : "unknown libvirt error";
  virResetLastError();
  return s;
}

// libvirt's 0-or-minus-one status.
Result<void> done(int status) {
  if (status == 0) return {};
  return Error{lastError()};
}

// Connects to the UNIX socket within the limit.
Result<void> probeSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error{Code::kInvalid, fmt::format("dial unix {}: path too long", path)};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return errnoError(errno, fmt::format("socket: {}", errnoText(errno)));
  const int fd = sock.fd;
  std::string err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINPROGRESS || errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, kSocketConnectLimitMs);
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (r == 0)
        err = fmt::format("dial unix {}: i/o timeout", path);
      else if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
        err = fmt::format("dial unix {}: connect: {}", path, errnoText(soErr ? soErr : errno));
    } else {
      err = fmt::format("dial unix {}: connect: {}", path, errnoText(errno));
    }
  }
  if (!err.empty()) return Error{Code::kUnavailable, std::move(err)};
  return {};
}

class LibvirtDomain : public HvDomain {
 public:
  explicit LibvirtDomain(virDomainPtr d) : d_(d) {}
  ~LibvirtDomain() override { virDomainFree(d_); }

  std::string name() override {
    const char* n = virDomainGetName(d_);
    return n ? n : "";
  }
  std::string uuid() override {
    unsigned char raw[VIR_UUID_BUFLEN];
    if (virDomainGetUUID(d_, raw) != 0) return "";
    return formatUuid(raw);
  }
  Result<int> state() override {
    int st = 0, reason = 0;
    if (virDomainGetState(d_, &st, &reason, 0) != 0) return Error{lastError()};
    return st;
  }
  Result<int> snapshotCount() override {
    int n = virDomainSnapshotNum(d_, 0);
    if (n < 0) return Error{lastError()};
    return n;
  }
  Result<std::string> inactiveXml() override {
    char* x = virDomainGetXMLDesc(d_, VIR_DOMAIN_XML_INACTIVE);
    if (!x) return Error{lastError()};
    std::string s(x);
    free(x);
    return s;
  }
  Result<void> create() override { return done(virDomainCreate(d_)); }
  Result<void> destroy() override { return done(virDomainDestroy(d_)); }
  Result<void> undefine() override { return done(virDomainUndefine(d_)); }

 private:
  virDomainPtr d_;
};

class LibvirtConnection : public HvConnection {
 public:
  explicit LibvirtConnection(virConnectPtr c) : c_(c) {}
  ~LibvirtConnection() override { virConnectClose(c_); }

  Result<std::vector<std::unique_ptr<HvDomain>>> listAllDomains() override {
    virDomainPtr* doms = nullptr;
    int n = virConnectListAllDomains(
        c_, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_INACTIVE);
    if (n < 0) return Error{lastError()};
    std::vector<std::unique_ptr<HvDomain>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<LibvirtDomain>(doms[i]));
    free(doms);
    return out;
  }
  Result<std::unique_ptr<HvDomain>> lookupByName(const std::string& name) override {
    virDomainPtr d = virDomainLookupByName(c_, name.c_str());
    if (!d) return Error{lastError()};
    return std::unique_ptr<HvDomain>(std::make_unique<LibvirtDomain>(d));
  }
  Result<std::unique_ptr<HvDomain>> defineXml(const std::string& xml) override {
    virDomainPtr d = virDomainDefineXML(c_, xml.c_str());
    if (!d) return Error{lastError()};
    return std::unique_ptr<HvDomain>(std::make_unique<LibvirtDomain>(d));
  }

 private:
  virConnectPtr c_;
};

class LibvirtHypervisor : public Hypervisor {
 public:
  explicit LibvirtHypervisor(std::string socket) : socket_(std::move(socket)) {}

  HvConnect connect() override {
    quietLibvirt();
    if (auto probed = probeSocket(socket_); !probed) return HvConnect::unreachable(probed.error());
    // The default socket is libvirt's own default; any other (tests) is named in the URI.
    std::string uri = "qemu:///system";
    if (socket_ != Layout{}.libvirtSocket) uri += "?socket=" + socket_;
    virConnectPtr c = virConnectOpen(uri.c_str());
    if (!c) return Error{lastError()};
    return std::unique_ptr<HvConnection>(std::make_unique<LibvirtConnection>(c));
  }

 private:
  std::string socket_;
};

}  // namespace

std::unique_ptr<Hypervisor> makeLibvirtHypervisor(const std::string& socketPath) {
  return std::make_unique<LibvirtHypervisor>(socketPath);
}

}  // namespace tarvo::virt
