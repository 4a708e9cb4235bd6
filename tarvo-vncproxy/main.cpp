// tarvo-vncproxy: browser consoles of the host's VMs behind console tickets, single-use
// relays for native viewers, the browser client's files, and the host's inventory lists.

#include <signal.h>

#include <memory>
#include <thread>

#include "common/cli.hpp"
#include "common/http/server.hpp"
#include "common/http/tls.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "tarvo-vncproxy/context.hpp"
#include "tarvo-vncproxy/routes.hpp"

using namespace tarvo;
using namespace tarvo::vncproxy;

int main(int argc, char** argv) {
  // A browser that vanishes mid-write must not take the process down.
  ignoreSigpipe();
  if (int rc = daemonArguments(argc, argv, "tarvo-vncproxy",
                               "The Tarvo console proxy: browser consoles of the host's VMs behind console\n"
                               "tickets, single-use relays for native viewers, the browser client's files\n"
                               "and the host's inventory lists.\n"
                               "Reads /etc/tarvo/vncproxy.json.");
      rc >= 0)
    return rc;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so only the signal task ever receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ProxyContext ctx;
  ctx.runner = &processRunner();
  ctx.clock = &realClock();

  logLine("--- TARVO-VNCPROXY: Starting Lightweight VNC WebSocket Proxy ---");
  if (auto limit = raiseOpenFileLimit(); !limit) logf("[WARNING] Limite dei file aperti invariato: {}", limit.error());
  if (auto loaded = loadVNCProxyConfig(ctx.layout, &ctx.config); !loaded) fatal(loaded.error());
  if (auto loaded = loadAuthToken(ctx.config, &ctx.token); !loaded) fatal(loaded.error());

  ctx.relay.acceptWait = std::chrono::seconds(ctx.config.viewerWaitSeconds());
  ctx.relay.anyAddress = ctx.config.viewerAcceptAnyAddress;
  ctx.tickets = std::make_shared<TicketStore>(*ctx.clock, ctx.config.ticketTtlSeconds());
  std::thread([tickets = ctx.tickets] { tickets->cleanupLoop(); }).detach();

  http::Router routes = proxyRoutes(ctx);

  std::thread([stopSignals] {
    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    logLine("[SHUTDOWN] VNC Proxy shutting down cleanly.");
    std::_Exit(0);
  }).detach();

  http::ServerOptions opts;
  opts.address = ctx.config.listenAddress;
  if (ctx.config.tlsOn()) {
    auto built = http::tls::buildServerTls(ctx.config.tlsCertFile, ctx.config.tlsKeyFile, ctx.config.tlsClientCaFile);
    if (!built) fatalf("[FATAL] require_tls e' attivo ma la configurazione TLS non e' valida: {}", built.error());
    opts.tls = std::move(*built);
    logf("[HTTP] VNC Proxy in ascolto su {} in HTTPS (TLS 1.2, suite FIPS-approved)...", opts.address);
  } else {
    logLine("[SECURITY-WARNING] TLS DISATTIVATO (require_tls=false). Non adatto a produzione/NATO/Common Criteria.");
    logf("[HTTP] VNC Proxy in ascolto su {} in HTTP semplice...", opts.address);
  }

  http::Server server(std::move(routes), opts);
  std::string err = server.listenAndServe();
  fatalf("[FATAL] VNC Proxy server error: {}", err);
}
