// Test-only driver of the worker against the real libvirt of a test host: one heartbeat,
// one task pass, or one migration, with the default paths of the host it runs in and a
// plain-HTTP client for the master.
//
//   worker-probe [--node NAME] [--ip IP] [--timeout SECONDS] heartbeat
//   worker-probe ... tasks
//   worker-probe ... migrate UUID NAME TARGET_IP TARGET_HOST

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/http/client.hpp"
#include "common/layout.hpp"
#include "common/log.hpp"
#include "tarvo-guard/worker/worker.hpp"

using namespace tarvo;
using namespace tarvo::guard;

namespace {

class PlainHttpPeers : public PeerClient {
 public:
  HttpResult bootAgentRequest(const std::string&, const std::string&) override { return Error{Code::kUnavailable, "not supported"}; }
  HttpResult apiPostToNodeBoot(const std::string&, const std::string&, const std::string&) override {
    return Error{Code::kUnavailable, "not supported"};
  }
  HttpResult apiPost(const std::string& host, const std::string& path, const std::string& body) override {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + http::urlHost(host) + ":" + std::to_string(kApiPort) + path;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    auto a = client_.send(req);
    if (!a) return Error{Code::kUnavailable, a.error()};
    return HttpAnswer{a->status, a->body};
  }

 private:
  http::CurlHttpClient client_;
};

int usage() {
  fprintf(stderr, "usage: worker-probe [--node NAME] [--ip IP] [--timeout S] heartbeat|tasks|migrate ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  GuardContext ctx;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  ctx.nodeName = host;
  ctx.config.migration_command_timeout_seconds = 600;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--node" || a == "--ip" || a == "--timeout") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--node") ctx.nodeName = v;
      else if (a == "--ip") ctx.config.management_ip = v;
      else ctx.config.migration_command_timeout_seconds = std::stoll(v);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return usage();
  PlainHttpPeers peers;
  ctx.peers = &peers;
  Worker worker(ctx);
  if (args[0] == "heartbeat" && args.size() == 1) {
    worker.reportToMaster();
    return worker.heartbeatFailing() ? 1 : 0;
  }
  if (args[0] == "tasks" && args.size() == 1) {
    worker.fetchAndExecuteTasks();
    worker.waitForMigrations();
    return 0;
  }
  if (args[0] == "migrate" && args.size() == 5) {
    worker.migrations().begin(args[2]);
    worker.migrateAssignedVM(args[1], args[2], args[3], args[4]);
    return 0;
  }
  return usage();
}
